#!/bin/sh
# Removes what the kit's installs put under an install root, as the root's
# own manifest lists it (share/bordex-kit/install-manifest.txt, kept by
# scripts/install-manifest.cmake at every install): the files, then the
# manifest, then the kit's own directories where they are empty.  Shared
# directories (bin, share/man/man1) stay.  Needs no build tree, so it works
# after `make clean` too.
#
#   scripts/uninstall.sh ROOT        ROOT is $DESTDIR$PREFIX
#
# Entries that are absolute or climb out of ROOT, files and directories
# alike, are refused.  Exits 0 when everything listed is gone; 1 when
# nothing is recorded under ROOT, or an entry was refused, or something
# listed could not be removed (the manifest then stays, so a second run can
# finish the job).
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 ROOT" >&2
    exit 2
fi
root=${1%/}
manifest=$root/share/bordex-kit/install-manifest.txt
if [ ! -f "$manifest" ]; then
    echo "uninstall: nothing of the kit recorded under $root/ (no $manifest)" >&2
    exit 1
fi

# usable ENTRY: a path inside the root
usable() {
    case $1 in
    /* | .. | ../* | */.. | */../*)
        echo "uninstall: refused, outside $root/: $1" >&2
        return 1 ;;
    esac
}

status=0
while IFS= read -r entry; do
    case $entry in
    '' | '#'*) continue ;;
    esac
    usable "$entry" || { status=1; continue; }
    # Directories go last, below, once every file is gone.
    case $entry in
    */) continue ;;
    esac
    path=$root/$entry
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        echo "uninstall: refused, a directory: $path" >&2
        status=1
    elif [ -e "$path" ] || [ -L "$path" ]; then
        if rm -f "$path"; then
            echo "removed $path"
        else
            status=1
        fi
    fi
done < "$manifest"

if [ "$status" -ne 0 ]; then
    echo "uninstall: kept $manifest for what is left" >&2
    exit 1
fi
dirs=$(grep '/$' "$manifest" | sort -r) || true
rm -f "$manifest"
echo "removed $manifest"

# Deepest first, so a directory's own kit directories go before it.
printf '%s\n' "$dirs" | while IFS= read -r entry; do
    [ -n "$entry" ] && usable "$entry" || continue
    path=$root/${entry%/}
    [ -d "$path" ] || continue
    if rmdir "$path" 2>/dev/null; then
        echo "removed $path/"
    else
        echo "uninstall: kept $path/: not empty"
    fi
done
exit 0
