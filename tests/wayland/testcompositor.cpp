// testcompositor - the smallest Wayland compositor the bridge's tests need
// for what no compositor of this system offers: ext_data_control_v1.  sway
// (wlroots 0.15) has only wlroots' own data-control protocol, so the
// preferred protocol's road through the bridge (binding it, serving and
// receiving the selection through it) is tested here.  It offers seats
// named "seat0", "seat1", ... and, unless told otherwise, the data-control
// manager, and passes each seat's selection between clients as a
// compositor does: every device of the seat hears of each new selection
// through a new offer, a receive on an offer becomes a send to the source,
// and a source that is replaced (or whose client leaves) is cancelled.
//
//   testcompositor [--no-data-control] [--seats N]
//
// It listens on a socket of its own under XDG_RUNTIME_DIR and prints the
// socket's name once it does; it ends on SIGTERM.
#include <wayland-server.h>

#include "ext-data-control-v1-server-protocol.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Source {
    wl_resource *resource;
    std::vector<std::string> types;
    bool used = false;           // given to set_selection once
};

struct Offer {
    wl_resource *resource;
    Source *source;              // nullptr once the source is gone
};

// A seat: its name, its selection (or none) and the devices for it.
struct Seat {
    std::string name;
    Source *selection = nullptr;
    std::vector<wl_resource *> devices;
};

wl_display *display;
std::vector<Seat> seats;
std::vector<Offer *> offers;

Seat *SeatOfDevice(wl_resource *device)
{
    return static_cast<Seat *>(wl_resource_get_user_data(device));
}

// ================================================================ offers

void OfferReceive(wl_client *, wl_resource *resource, const char *type, int32_t fd)
{
    auto *offer = static_cast<Offer *>(wl_resource_get_user_data(resource));
    bool current = false;
    for (const Seat &seat : seats)
        current = current || (offer->source != nullptr && offer->source == seat.selection);
    if (current)
        ext_data_control_source_v1_send_send(offer->source->resource, type, fd);
    close(fd);
}

void DestroyResource(wl_client *, wl_resource *resource)
{
    wl_resource_destroy(resource);
}

const struct ext_data_control_offer_v1_interface offerImplementation = {
    OfferReceive,
    DestroyResource,
};

void OfferGone(wl_resource *resource)
{
    auto *offer = static_cast<Offer *>(wl_resource_get_user_data(resource));
    std::erase(offers, offer);
    delete offer;
}

// Tells one device of its seat's current selection.
void SendSelection(wl_resource *device)
{
    Source *selection = SeatOfDevice(device)->selection;
    if (selection == nullptr) {
        ext_data_control_device_v1_send_selection(device, nullptr);
        return;
    }
    wl_resource *resource = wl_resource_create(wl_resource_get_client(device),
                                               &ext_data_control_offer_v1_interface,
                                               wl_resource_get_version(device), 0);
    auto *offer = new Offer{resource, selection};
    offers.push_back(offer);
    wl_resource_set_implementation(resource, &offerImplementation, offer, OfferGone);
    ext_data_control_device_v1_send_data_offer(device, resource);
    for (const std::string &type : selection->types)
        ext_data_control_offer_v1_send_offer(resource, type.c_str());
    ext_data_control_device_v1_send_selection(device, resource);
}

void SetSelection(Seat *seat, Source *source)
{
    if (seat->selection != nullptr && seat->selection != source)
        ext_data_control_source_v1_send_cancelled(seat->selection->resource);
    seat->selection = source;
    for (wl_resource *device : seat->devices)
        SendSelection(device);
}

// =============================================================== sources

void SourceOffer(wl_client *, wl_resource *resource, const char *type)
{
    auto *source = static_cast<Source *>(wl_resource_get_user_data(resource));
    if (source->used) {
        wl_resource_post_error(resource, EXT_DATA_CONTROL_SOURCE_V1_ERROR_INVALID_OFFER,
                               "offer after set_selection");
        return;
    }
    source->types.emplace_back(type);
}

const struct ext_data_control_source_v1_interface sourceImplementation = {
    SourceOffer,
    DestroyResource,
};

void SourceGone(wl_resource *resource)
{
    auto *source = static_cast<Source *>(wl_resource_get_user_data(resource));
    for (Offer *offer : offers)
        if (offer->source == source)
            offer->source = nullptr;
    for (Seat &seat : seats) {
        if (seat.selection == source) {
            seat.selection = nullptr;
            for (wl_resource *device : seat.devices)
                SendSelection(device);
        }
    }
    delete source;
}

// =============================================================== devices

void DeviceSetSelection(wl_client *, wl_resource *resource, wl_resource *sourceResource)
{
    Source *source = sourceResource != nullptr
                         ? static_cast<Source *>(wl_resource_get_user_data(sourceResource))
                         : nullptr;
    if (source != nullptr && source->used) {
        wl_resource_post_error(resource, EXT_DATA_CONTROL_DEVICE_V1_ERROR_USED_SOURCE,
                               "source used before");
        return;
    }
    if (source != nullptr)
        source->used = true;
    SetSelection(SeatOfDevice(resource), source);
}

void DeviceSetPrimarySelection(wl_client *, wl_resource *, wl_resource *) {}

const struct ext_data_control_device_v1_interface deviceImplementation = {
    DeviceSetSelection,
    DestroyResource,
    DeviceSetPrimarySelection,
};

void DeviceGone(wl_resource *resource)
{
    std::erase(SeatOfDevice(resource)->devices, resource);
}

// =============================================================== manager

void ManagerCreateSource(wl_client *client, wl_resource *resource, uint32_t id)
{
    wl_resource *sourceResource = wl_resource_create(
        client, &ext_data_control_source_v1_interface, wl_resource_get_version(resource), id);
    auto *source = new Source{sourceResource, {}};
    wl_resource_set_implementation(sourceResource, &sourceImplementation, source, SourceGone);
}

void ManagerGetDevice(wl_client *client, wl_resource *resource, uint32_t id,
                      wl_resource *seatResource)
{
    Seat *seat = static_cast<Seat *>(wl_resource_get_user_data(seatResource));
    wl_resource *device = wl_resource_create(client, &ext_data_control_device_v1_interface,
                                             wl_resource_get_version(resource), id);
    wl_resource_set_implementation(device, &deviceImplementation, seat, DeviceGone);
    seat->devices.push_back(device);
    SendSelection(device);
}

const struct ext_data_control_manager_v1_interface managerImplementation = {
    ManagerCreateSource,
    ManagerGetDevice,
    DestroyResource,
};

void BindManager(wl_client *client, void *, uint32_t version, uint32_t id)
{
    wl_resource *resource =
        wl_resource_create(client, &ext_data_control_manager_v1_interface, version, id);
    wl_resource_set_implementation(resource, &managerImplementation, nullptr, nullptr);
}

// ================================================================== seat

void SeatGetNothing(wl_client *client, wl_resource *resource, uint32_t)
{
    wl_resource_post_error(resource, WL_DISPLAY_ERROR_INVALID_METHOD, "no input here");
    (void) client;
}

const struct wl_seat_interface seatImplementation = {
    SeatGetNothing,
    SeatGetNothing,
    SeatGetNothing,
    DestroyResource,
};

void BindSeat(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    auto *seat = static_cast<Seat *>(data);
    wl_resource *resource = wl_resource_create(client, &wl_seat_interface, version, id);
    wl_resource_set_implementation(resource, &seatImplementation, seat, nullptr);
    wl_seat_send_capabilities(resource, 0);
    if (version >= WL_SEAT_NAME_SINCE_VERSION)
        wl_seat_send_name(resource, seat->name.c_str());
}

int Quit(int, void *)
{
    wl_display_terminate(display);
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    bool dataControl = true;
    int seatCount = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--no-data-control") == 0)
            dataControl = false;
        else if (strcmp(argv[i], "--seats") == 0 && i + 1 < argc)
            seatCount = atoi(argv[++i]);
    }
    seats.resize(seatCount > 0 ? static_cast<size_t>(seatCount) : 1);
    display = wl_display_create();
    const char *socket = display != nullptr ? wl_display_add_socket_auto(display) : nullptr;
    if (socket == nullptr) {
        fprintf(stderr, "testcompositor: cannot listen (is XDG_RUNTIME_DIR set?)\n");
        return 1;
    }
    for (size_t i = 0; i < seats.size(); i++) {
        seats[i].name = "seat" + std::to_string(i);
        wl_global_create(display, &wl_seat_interface, 7, &seats[i], BindSeat);
    }
    if (dataControl)
        wl_global_create(display, &ext_data_control_manager_v1_interface, 1, nullptr,
                         BindManager);
    wl_event_loop_add_signal(wl_display_get_event_loop(display), SIGTERM, Quit, nullptr);
    printf("%s\n", socket);
    fflush(stdout);
    wl_display_run(display);
    wl_display_destroy_clients(display);
    wl_display_destroy(display);
    return 0;
}
