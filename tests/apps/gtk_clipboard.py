"""GTK 3 as an application on the display or compositor (through PyGObject).

    gtk_clipboard.py paste       pastes the clipboard into a TextView the
                                 way a user does (paste-clipboard) and
                                 writes what the view got to standard
                                 output, as UTF-8; status 1 when no paste
                                 came within 60 s
    gtk_clipboard.py copy FILE   copies the text of FILE (UTF-8) to the
                                 clipboard, says "owner" once GTK owns it
                                 and serves it until ended

With --on-key after the mode, it first shows its window and waits for the
keyboard's focus, says "ready", and does its part at the first key press
in the window.  That is how it works on Wayland, where a client learns the
selection only with the keyboard's focus and may set it only for an input
event.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

PASTE_SECONDS = 60


def pasted(buffer, _clipboard):
    text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
    sys.stdout.buffer.write(text.encode("utf-8"))
    sys.stdout.flush()
    Gtk.main_quit()


def no_paste():
    print("no paste within %d s" % PASTE_SECONDS, file=sys.stderr)
    sys.exit(1)


def say(line):
    print(line, flush=True)
    return False


def main():
    mode = sys.argv[1]
    on_key = "--on-key" in sys.argv[2:]
    args = [a for a in sys.argv[2:] if a != "--on-key"]
    window = Gtk.Window()
    view = Gtk.TextView()
    window.add(view)

    def act():
        if mode == "paste":
            view.get_buffer().connect("paste-done", pasted)
            view.emit("paste-clipboard")
            GLib.timeout_add_seconds(PASTE_SECONDS, no_paste)
        elif mode == "copy":
            with open(args[0], "rb") as source:
                text = source.read().decode("utf-8")
            Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
            GLib.idle_add(say, "owner")
        else:
            sys.exit("gtk_clipboard.py: unknown mode " + mode)

    if on_key:
        acted, readied = [], []

        def on_focus(*_):
            if not readied:
                readied.append(True)
                say("ready")
            return False

        def on_key_press(*_):
            if not acted:
                acted.append(True)
                act()
            return True

        window.connect("focus-in-event", on_focus)
        window.connect("key-press-event", on_key_press)
        window.show_all()
    else:
        window.show_all()
        act()
    Gtk.main()


main()
