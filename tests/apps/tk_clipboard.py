"""Tk as an application on the display (through tkinter).

    tk_clipboard.py paste       pastes the clipboard into a Text widget the
                                way a user does (<<Paste>>) and writes what
                                the widget got to standard output, as UTF-8
    tk_clipboard.py copy FILE   copies the text of FILE (UTF-8) to the
                                clipboard, says "owner" once Tk owns it and
                                serves it until ended
"""
import sys
import tkinter


def main():
    mode = sys.argv[1]
    root = tkinter.Tk()
    if mode == "paste":
        widget = tkinter.Text(root)
        widget.pack()
        root.update()
        widget.event_generate("<<Paste>>")
        pasted = widget.get("1.0", "end-1c")
        if not pasted:
            # The widget's paste swallows Tk's error: ask again to say why.
            try:
                root.clipboard_get()
            except tkinter.TclError as error:
                print("the paste inserted nothing:", error, file=sys.stderr)
        # Tk may hand back halves of characters it could not decode; they
        # are written as they are, for the test to see the difference.
        sys.stdout.buffer.write(pasted.encode("utf-8", "surrogatepass"))
    elif mode == "copy":
        with open(sys.argv[2], "rb") as source:
            text = source.read().decode("utf-8")
        root.clipboard_clear()
        root.clipboard_append(text)
        root.update()
        print("owner", flush=True)
        root.mainloop()
    else:
        sys.exit("tk_clipboard.py: unknown mode " + mode)


main()
