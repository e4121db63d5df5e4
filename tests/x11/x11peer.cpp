// x11peer - other clients of the display as the bridge's tests need them:
// owners of the CLIPBOARD selection that misbehave, requestors that stall,
// a client that forges events, and a proxy in front of the display that
// can leave a connection unanswered.  Each mode says on standard output
// when it has done its part, so a test waits for that line instead of a
// guess of time.
//
//   x11peer owner BEHAVIOUR TEXT
//       owns CLIPBOARD ("owning"), says "asked TARGET" for each request
//       and answers by BEHAVIOUR (TARGETS lists UTF8_STRING; the text is
//       given as UTF8_STRING and STRING):
//         plain            the text at once
//         trickle          the text incrementally (INCR), one byte every
//                          1.5 s
//         trickle-targets  TARGETS (32 atoms) incrementally, one atom
//                          every 1.5 s; the text at once
//         slow-steps       every answer 1.2 s late; the text by INCR, 4
//                          bytes a piece, each 1.2 s after the last was
//                          taken
//         string-only      TARGETS lists STRING alone, the only target
//                          answered
//         type-atom        the text as a property of type ATOM
//         atom8, integer8  the text as type ATOM or INTEGER, in 8-bit units
//         format16         the text in 16-bit units
//         vanishing-piece  INCR, and its first piece deleted as soon as
//                          it is announced
//         sized            TEXT is a count: that many bytes by INCR in
//                          pieces of 256 KiB, as fast as they are taken;
//                          says "ended K" when the requestor took the end,
//                          "stopped K" when it gave up (its window gone),
//                          K the bytes of the pieces it took
//         endless          the same, with pieces for ever
//         silent           nothing at all
//       BEHAVIOUR/no-targets refuses TARGETS besides.
//   x11peer stall N [SECONDS]
//       N requestors each start an incremental transfer of UTF8_STRING
//       and take no piece ("stalled K": K of them got their first piece
//       within 5 s of the last answer); with SECONDS, the first requestor
//       asks for its next piece after that long and says "served" when
//       the piece comes within 3 s, "dropped" when it does not
//   x11peer take-during request|piece
//       converts CLIPBOARD to UTF8_STRING and takes the selection for
//       itself: in the same breath as it asks, or once the first piece of
//       an incremental answer came; reads the whole answer and says
//       "got N" (its bytes), "refused", "unanswered" (no answer within 5 s)
//       or "cut after N" (the next piece did not come within 5 s)
//   x11peer forge-clear
//       sends CLIPBOARD's owner a SelectionClear of its own ("sent")
//   x11peer proxy DISPLAY RULE...
//       listens on a free display of its own (":M") and passes the
//       connections it accepts to DISPLAY, the n-th by the n-th rule
//       (the last rule for the rest):
//         pass             every byte both ways
//         deaf             accepted, never answered
//         stall-on=OP      passed until the client sends a request with
//                          major opcode OP, then nothing more either way
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

xcb_connection_t *conn;
xcb_window_t root;

[[noreturn]] void Die(const char *what)
{
    fprintf(stderr, "x11peer: %s\n", what);
    exit(2);
}

void Say(const char *line)
{
    printf("%s\n", line);
    fflush(stdout);
}

xcb_atom_t Atom(const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    if (reply == nullptr)
        Die("cannot intern an atom");
    xcb_atom_t atom = reply->atom;
    free(reply);
    return atom;
}

void Connect()
{
    int screen = 0;
    conn = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn))
        Die("cannot connect to the display");
    root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
}

xcb_window_t NewWindow(uint32_t eventMask)
{
    xcb_window_t window = xcb_generate_id(conn);
    xcb_create_window(conn, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
    return window;
}

// The next event, or nullptr when none came within ms.
xcb_generic_event_t *NextEvent(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    xcb_flush(conn);
    for (;;) {
        if (xcb_generic_event_t *event = xcb_poll_for_event(conn))
            return event;
        if (xcb_connection_has_error(conn))
            Die("the display went away");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return nullptr;
        struct pollfd pfd = {xcb_get_file_descriptor(conn), POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left));
    }
}

// =================================================================== owner

void Notify(const xcb_selection_request_event_t *request, xcb_atom_t property)
{
    xcb_selection_notify_event_t notify;
    memset(&notify, 0, sizeof notify);
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request->time;
    notify.requestor = request->requestor;
    notify.selection = request->selection;
    notify.target = request->target;
    notify.property = property;
    xcb_send_event(conn, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char *>(&notify));
}

// One incremental transfer, a piece at a time.
struct Trickle {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    uint8_t format;
    std::string data;
    size_t generated = 0;   // or that many bytes of 'x' (sized, endless)
    size_t next = 0;
    size_t unit;            // bytes a piece
    bool reports = false;   // says how far the requestor took the text
    bool waiting = false;   // the last piece has been taken
    bool sentEnd = false;   // the empty piece has gone out
    bool done = false;
    size_t last = 0;        // bytes of the last piece sent
    std::chrono::steady_clock::time_point due;   // of the next piece
    size_t taken = 0;       // bytes of the pieces the requestor took
};

// How an owner behaves (see the usage at the top).
struct Behaviour {
    std::string name;
    bool targets = true;            // answers TARGETS
    bool incremental = false;       // sends the text by INCR
    size_t unit = 1;                // bytes a piece
    int pieceMs = 1500;             // between a piece taken and the next
    int answerMs = 0;               // before each answer
};

Behaviour ParseBehaviour(const std::string &spec)
{
    Behaviour b;
    b.name = spec;
    const std::string suffix = "/no-targets";
    if (spec.size() > suffix.size() && spec.compare(spec.size() - suffix.size(), suffix.size(),
                                                    suffix) == 0) {
        b.targets = false;
        b.name = spec.substr(0, spec.size() - suffix.size());
    }
    if (b.name == "trickle") {
        b.incremental = true;
    } else if (b.name == "slow-steps") {
        b.incremental = true;
        b.unit = 4;
        b.pieceMs = 1200;
        b.answerMs = 1200;
    } else if (b.name == "sized" || b.name == "endless") {
        b.incremental = true;
        b.unit = 256 * 1024;
        b.pieceMs = 0;
    }
    return b;
}

int Owner(const std::string &spec, const std::string &textArg)
{
    Connect();
    const Behaviour behaviour = ParseBehaviour(spec);
    const std::string &name = behaviour.name;
    const xcb_atom_t clipboard = Atom("CLIPBOARD"), targets = Atom("TARGETS"),
                     utf8 = Atom("UTF8_STRING"), incr = Atom("INCR");
    // sized and endless make their text as it goes, 'x' after 'x': sized
    // that many bytes, endless without end.
    const std::string &text = textArg;
    const size_t generated = name == "sized"     ? strtoull(textArg.c_str(), nullptr, 10)
                             : name == "endless" ? SIZE_MAX
                                                 : 0;
    const std::string piece(behaviour.unit, 'x');
    xcb_window_t window = NewWindow(XCB_EVENT_MASK_PROPERTY_CHANGE);
    xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        conn, xcb_get_selection_owner(conn, clipboard), nullptr);
    if (owner == nullptr || owner->owner != window)
        Die("cannot own the selection");
    free(owner);
    Say("owning");

    auto atomName = [&](xcb_atom_t atom) {
        std::string result = std::to_string(atom);
        xcb_get_atom_name_reply_t *reply =
            xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr);
        if (reply != nullptr) {
            result.assign(xcb_get_atom_name_name(reply),
                          static_cast<size_t>(xcb_get_atom_name_name_length(reply)));
            free(reply);
        }
        return result;
    };

    std::vector<Trickle> trickles;
    auto answer = [&](const xcb_selection_request_event_t *request) {
        xcb_atom_t property = request->property;
        const uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        const bool isTargets = request->target == targets;
        const bool textTarget = name == "string-only" ? request->target == XCB_ATOM_STRING
                                                      : request->target == utf8 ||
                                                            request->target == XCB_ATOM_STRING;
        if (isTargets && behaviour.targets && name != "trickle-targets") {
            xcb_atom_t list[] = {targets, name == "string-only" ? static_cast<xcb_atom_t>(XCB_ATOM_STRING) : utf8};
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                XCB_ATOM_ATOM, 32, 2, list);
        } else if ((isTargets && name == "trickle-targets") || textTarget) {
            if (name == "type-atom") {
                std::string padded = text + std::string((4 - text.size() % 4) % 4, '\0');
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                    XCB_ATOM_ATOM, 32, static_cast<uint32_t>(padded.size() / 4),
                                    padded.data());
            } else if (name == "atom8" || name == "integer8") {
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                    name == "atom8" ? XCB_ATOM_ATOM : XCB_ATOM_INTEGER, 8,
                                    static_cast<uint32_t>(text.size()), text.data());
            } else if (name == "format16") {
                std::string padded = text + std::string(text.size() % 2, '\0');
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                    request->target, 16, static_cast<uint32_t>(padded.size() / 2),
                                    padded.data());
            } else if (behaviour.incremental || isTargets || name == "vanishing-piece") {
                Trickle t;
                t.requestor = request->requestor;
                t.property = property;
                t.type = isTargets ? static_cast<xcb_atom_t>(XCB_ATOM_ATOM) : request->target;
                t.format = isTargets ? 32 : 8;
                t.unit = isTargets ? 4 : behaviour.unit;
                t.reports = generated > 0;
                if (isTargets) {
                    // A long list, so that it takes long to come.
                    std::vector<xcb_atom_t> list(32, utf8);
                    list[0] = targets;
                    t.data.assign(reinterpret_cast<const char *>(list.data()),
                                  list.size() * sizeof list[0]);
                } else if (generated > 0) {
                    t.generated = generated;
                } else {
                    t.data = text;
                }
                // The size announced is a lower bound: announce one piece.
                uint32_t size = static_cast<uint32_t>(
                    std::min(t.generated > 0 ? t.generated : t.data.size(), t.unit));
                xcb_change_window_attributes(conn, t.requestor, XCB_CW_EVENT_MASK, &watch);
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, t.requestor, property, incr, 32,
                                    1, &size);
                trickles.push_back(t);
            } else {
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                    request->target, 8, static_cast<uint32_t>(text.size()),
                                    text.data());
            }
        } else {
            property = XCB_NONE;
        }
        Notify(request, property);
    };

    // Requests waiting for their answer (answerMs), oldest first.
    std::vector<std::pair<std::chrono::steady_clock::time_point, xcb_selection_request_event_t>>
        delayed;
    for (;;) {
        xcb_generic_event_t *event = NextEvent(behaviour.pieceMs == 0 ? 1 : 50);
        if (event != nullptr) {
            uint8_t type = event->response_type & 0x7F;
            if (type == XCB_SELECTION_REQUEST && name != "silent") {
                auto *request = reinterpret_cast<xcb_selection_request_event_t *>(event);
                std::string line = "asked " + atomName(request->target);
                Say(line.c_str());
                delayed.emplace_back(std::chrono::steady_clock::now() +
                                         std::chrono::milliseconds(behaviour.answerMs),
                                     *request);
            } else if (type == XCB_PROPERTY_NOTIFY) {
                auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
                for (Trickle &t : trickles) {
                    if (notify->state != XCB_PROPERTY_DELETE || notify->window != t.requestor ||
                        notify->atom != t.property || t.done)
                        continue;
                    t.taken += t.last;
                    t.last = 0;
                    t.waiting = true;
                    t.due = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(behaviour.pieceMs);
                    if (t.sentEnd) {
                        t.done = true;
                        if (t.reports)
                            Say(("ended " + std::to_string(t.taken)).c_str());
                    }
                }
            } else if (type == XCB_DESTROY_NOTIFY || type == 0) {
                // A requestor that gave up (its window gone, or found gone
                // by an error): how far it took the text.
                xcb_window_t gone =
                    type == 0 ? reinterpret_cast<xcb_generic_error_t *>(event)->resource_id
                              : reinterpret_cast<xcb_destroy_notify_event_t *>(event)->window;
                for (Trickle &t : trickles)
                    if (gone == t.requestor && !t.done) {
                        t.done = true;
                        if (t.reports)
                            Say(("stopped " + std::to_string(t.taken)).c_str());
                    }
            }
            free(event);
        }
        while (!delayed.empty() && delayed.front().first <= std::chrono::steady_clock::now()) {
            answer(&delayed.front().second);
            delayed.erase(delayed.begin());
        }
        // The next piece of each transfer whose last piece was taken, when
        // it is due.
        for (Trickle &t : trickles) {
            if (!t.waiting || t.done || t.sentEnd || std::chrono::steady_clock::now() < t.due)
                continue;
            t.waiting = false;
            size_t total = t.generated > 0 ? t.generated : t.data.size();
            size_t cb = std::min(t.unit, total - t.next);
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type,
                                t.format, static_cast<uint32_t>(cb * 8 / t.format),
                                t.generated > 0 ? piece.data() : t.data.data() + t.next);
            t.next += cb;
            t.last = cb;
            t.sentEnd = cb == 0;
            // The piece is announced and gone before the requestor can
            // take it; nothing follows.
            if (name == "vanishing-piece") {
                xcb_delete_property(conn, t.requestor, t.property);
                t.done = true;
            }
        }
    }
}

// ============================================================== requestors

int Stall(int count, int resumeAfter)
{
    Connect();
    const xcb_atom_t clipboard = Atom("CLIPBOARD"), utf8 = Atom("UTF8_STRING"),
                     incr = Atom("INCR"), property = Atom("X11PEER_STALLED");
    std::vector<xcb_window_t> windows;
    for (int i = 0; i < count; i++) {
        windows.push_back(NewWindow(XCB_EVENT_MASK_PROPERTY_CHANGE));
        xcb_convert_selection(conn, windows.back(), clipboard, utf8, property,
                              XCB_CURRENT_TIME);
    }
    // Each answer is the start (INCR), which is taken; then the first piece
    // comes, which is left where it is.  A refusal, or a first piece that
    // does not come within 5 s, leaves that requestor out of the count.
    std::vector<xcb_window_t> notified;
    int answered = 0, stalled = 0, started = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < count || stalled < started) {
        if (answered == count)
            end = std::min(end, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        xcb_generic_event_t *event = left.count() > 0 ? NextEvent(static_cast<int>(left.count()))
                                                      : nullptr;
        if (event == nullptr)
            break;
        uint8_t type = event->response_type & 0x7F;
        if (type == XCB_SELECTION_NOTIFY) {
            auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event);
            answered++;
            xcb_get_property_reply_t *start = xcb_get_property_reply(
                conn, xcb_get_property(conn, 1, notify->requestor, property,
                                       XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
                nullptr);
            if (notify->property != XCB_NONE && start != nullptr && start->type == incr) {
                notified.push_back(notify->requestor);
                started++;
            }
            free(start);
        } else if (type == XCB_PROPERTY_NOTIFY) {
            // A new value after the start was taken is the first piece.
            auto *change = reinterpret_cast<xcb_property_notify_event_t *>(event);
            for (xcb_window_t &window : notified)
                if (change->window == window && change->state == XCB_PROPERTY_NEW_VALUE) {
                    stalled++;
                    window = XCB_NONE;
                }
        }
        free(event);
    }
    std::string line = "stalled " + std::to_string(stalled);
    Say(line.c_str());
    if (resumeAfter < 0) {
        for (;;)
            pause();
    }
    std::this_thread::sleep_for(std::chrono::seconds(resumeAfter));
    xcb_delete_property(conn, windows[0], property);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        xcb_generic_event_t *event = NextEvent(100);
        if (event == nullptr)
            continue;
        bool piece = (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                     reinterpret_cast<xcb_property_notify_event_t *>(event)->state ==
                         XCB_PROPERTY_NEW_VALUE;
        free(event);
        if (piece) {
            Say("served");
            return 0;
        }
    }
    Say("dropped");
    return 0;
}

int TakeDuring(const std::string &when)
{
    Connect();
    const xcb_atom_t clipboard = Atom("CLIPBOARD"), utf8 = Atom("UTF8_STRING"),
                     incr = Atom("INCR"), property = Atom("X11PEER_TAKEN");
    xcb_window_t window = NewWindow(XCB_EVENT_MASK_PROPERTY_CHANGE);
    xcb_convert_selection(conn, window, clipboard, utf8, property, XCB_CURRENT_TIME);
    if (when == "request")
        xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
    auto take = [&] {
        return xcb_get_property_reply(conn,
                                      xcb_get_property(conn, 1, window, property,
                                                       XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24),
                                      nullptr);
    };
    // The answer.
    xcb_selection_notify_event_t notify;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        xcb_generic_event_t *event = left.count() > 0 ? NextEvent(static_cast<int>(left.count()))
                                                      : nullptr;
        if (event == nullptr) {
            Say("unanswered");
            return 0;
        }
        bool answer = (event->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
        if (answer)
            memcpy(&notify, event, sizeof notify);
        free(event);
        if (answer)
            break;
    }
    if (notify.property == XCB_NONE) {
        Say("refused");
        return 0;
    }
    xcb_get_property_reply_t *reply = take();
    if (reply == nullptr)
        Die("no property");
    size_t got = 0;
    if (reply->type != incr) {
        got = static_cast<size_t>(xcb_get_property_value_length(reply));
        free(reply);
        Say(("got " + std::to_string(got)).c_str());
        return 0;
    }
    free(reply);
    // The pieces, each a new value of the property, up to the empty one.
    for (bool first = true;; first = false) {
        xcb_generic_event_t *event = nullptr;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            event = left.count() > 0 ? NextEvent(static_cast<int>(left.count())) : nullptr;
            if (event == nullptr)
                break;
            auto *change = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                change->atom == property && change->state == XCB_PROPERTY_NEW_VALUE)
                break;
            free(event);
        }
        if (event == nullptr) {
            Say(("cut after " + std::to_string(got)).c_str());
            return 0;
        }
        free(event);
        if (first && when == "piece")
            xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
        reply = take();
        if (reply == nullptr)
            Die("no piece");
        size_t cb = static_cast<size_t>(xcb_get_property_value_length(reply));
        free(reply);
        if (cb == 0)
            break;
        got += cb;
    }
    Say(("got " + std::to_string(got)).c_str());
    return 0;
}

int ForgeClear()
{
    Connect();
    const xcb_atom_t clipboard = Atom("CLIPBOARD");
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        conn, xcb_get_selection_owner(conn, clipboard), nullptr);
    if (owner == nullptr || owner->owner == XCB_NONE)
        Die("nobody owns the selection");
    xcb_selection_clear_event_t clear;
    memset(&clear, 0, sizeof clear);
    clear.response_type = XCB_SELECTION_CLEAR;
    clear.time = XCB_CURRENT_TIME;
    clear.owner = owner->owner;
    clear.selection = clipboard;
    xcb_send_event(conn, 0, owner->owner, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char *>(&clear));
    free(owner);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    Say("sent");
    return 0;
}

// =================================================================== proxy

// Watches the requests of one client: the set-up (12 bytes, then the
// authorization's name and data, each padded to 4), then requests of
// LENGTH 32-bit units (a length of 0: BIG-REQUESTS, the real one follows).
struct RequestScanner {
    std::string pending;
    bool setUp = false;

    // Whether the bytes hold the start of a request with opcode.
    bool Sees(const char *bytes, size_t cb, int opcode)
    {
        pending.append(bytes, cb);
        for (;;) {
            auto u16 = [&](size_t at) {
                return static_cast<size_t>(static_cast<uint8_t>(pending[at]) |
                                           static_cast<uint8_t>(pending[at + 1]) << 8);
            };
            if (!setUp) {
                if (pending.size() < 12)
                    return false;
                size_t total = 12 + (u16(6) + 3) / 4 * 4 + (u16(8) + 3) / 4 * 4;
                if (pending.size() < total)
                    return false;
                pending.erase(0, total);
                setUp = true;
                continue;
            }
            if (pending.size() < 4)
                return false;
            if (static_cast<uint8_t>(pending[0]) == opcode)
                return true;
            size_t units = u16(2);
            if (units == 0) {
                if (pending.size() < 8)
                    return false;
                units = u16(4) | u16(6) << 16;
            }
            if (units == 0 || pending.size() < units * 4)
                return false;
            pending.erase(0, units * 4);
        }
    }
};

void Pass(int client, std::string target, std::string rule)
{
    if (rule == "deaf") {
        char byte;
        while (read(client, &byte, 1) > 0)
            ;
        close(client);
        return;
    }
    int opcode = rule.rfind("stall-on=", 0) == 0 ? atoi(rule.c_str() + 9) : -1;
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", target.c_str());
    if (connect(server, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(client);
        close(server);
        return;
    }
    RequestScanner scanner;
    bool stalled = false;
    char buffer[65536];
    for (;;) {
        struct pollfd pfd[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(pfd, stalled ? 1 : 2, -1) < 0 && errno != EINTR)
            break;
        if (pfd[0].revents) {
            ssize_t cb = read(client, buffer, sizeof buffer);
            if (cb <= 0)
                break;
            if (!stalled && opcode >= 0 && scanner.Sees(buffer, static_cast<size_t>(cb), opcode))
                stalled = true;
            if (!stalled && write(server, buffer, static_cast<size_t>(cb)) != cb)
                break;
        }
        if (!stalled && pfd[1].revents) {
            ssize_t cb = read(server, buffer, sizeof buffer);
            if (cb <= 0 || write(client, buffer, static_cast<size_t>(cb)) != cb)
                break;
        }
    }
    close(client);
    close(server);
}

// Whether the X lock file at path was left by a process that has ended: it
// names no live process, or it is empty (a proxy killed between taking it
// and writing its pid) and older than that moment could last.
bool LockIsStale(const std::string &path)
{
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid)
        return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size == 0 && time(nullptr) - st.st_mtime > 10;
}

int Proxy(const std::string &display, std::vector<std::string> rules)
{
    std::string target = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int number = -1;
    std::string path, lock;
    // A display number nobody uses, its lock file taken so that no X server
    // started meanwhile picks it; the lock holds our pid as an X server's
    // does, so that one left by a proxy that was killed is known as stale
    // and taken over with its socket.
    for (int n = 900; n < 1000 && number < 0; n++) {
        lock = "/tmp/.X" + std::to_string(n) + "-lock";
        path = "/tmp/.X11-unix/X" + std::to_string(n);
        int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && LockIsStale(lock)) {
            unlink(path.c_str());
            unlink(lock.c_str());
            fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        }
        if (fd < 0)
            continue;
        char szPid[16];
        int cch = snprintf(szPid, sizeof szPid, "%10d\n", static_cast<int>(getpid()));
        bool written = write(fd, szPid, cch) == cch;
        close(fd);
        if (!written) {
            unlink(lock.c_str());
            continue;
        }
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
            listen(listener, 16) == 0)
            number = n;
        else
            unlink(lock.c_str());
    }
    if (number < 0)
        Die("no free display number");
    // The socket and the lock go with the proxy, however it is ended.
    static std::string paths[2];
    paths[0] = path;
    paths[1] = lock;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {
        unlink(paths[0].c_str());
        unlink(paths[1].c_str());
        _exit(0);
    };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::string line = ":" + std::to_string(number);
    Say(line.c_str());
    for (size_t n = 0;; n++) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::thread(Pass, client, target, rules[std::min(n, rules.size() - 1)]).detach();
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    std::vector<std::string> args(argv + 1, argv + argc);
    signal(SIGPIPE, SIG_IGN);
    if (args.size() == 3 && args[0] == "owner")
        return Owner(args[1], args[2]);
    if ((args.size() == 2 || args.size() == 3) && args[0] == "stall")
        return Stall(atoi(args[1].c_str()), args.size() == 3 ? atoi(args[2].c_str()) : -1);
    if (args.size() == 2 && args[0] == "take-during")
        return TakeDuring(args[1]);
    if (args.size() == 1 && args[0] == "forge-clear")
        return ForgeClear();
    if (args.size() >= 3 && args[0] == "proxy")
        return Proxy(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    Die("usage: x11peer owner BEHAVIOUR TEXT | stall N [SECONDS] | forge-clear | "
        "take-during request|piece | proxy DISPLAY RULE...");
}
