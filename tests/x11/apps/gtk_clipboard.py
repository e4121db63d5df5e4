"""GTK 3 as an application on the display (through PyGObject).

    gtk_clipboard.py paste       pastes the clipboard into a TextView the
                                 way a user does (paste-clipboard) and
                                 writes what the view got to standard
                                 output, as UTF-8; status 1 when no paste
                                 came within 60 s
    gtk_clipboard.py copy FILE   copies the text of FILE (UTF-8) to the
                                 clipboard, says "owner" once GTK owns it
                                 and serves it until ended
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


def say_owner():
    print("owner", flush=True)
    return False


def main():
    mode = sys.argv[1]
    if mode == "paste":
        window = Gtk.Window()
        view = Gtk.TextView()
        window.add(view)
        window.show_all()
        view.get_buffer().connect("paste-done", pasted)
        view.emit("paste-clipboard")
        GLib.timeout_add_seconds(PASTE_SECONDS, no_paste)
    elif mode == "copy":
        with open(sys.argv[2], "rb") as source:
            text = source.read().decode("utf-8")
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
        GLib.idle_add(say_owner)
    else:
        sys.exit("gtk_clipboard.py: unknown mode " + mode)
    Gtk.main()


main()
