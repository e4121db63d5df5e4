// clipctl - puts the clipboard into a chosen state, or shows it, for the
// tests of bordex; it works through the platform layer alone, like any
// other program on the desktop.
//
//   clipctl set FMT INFO     standard input, byte for byte, becomes the data
//                            of format FMT with information word INFO
//   clipctl handle FMT INFO VALUE
//                            format FMT holds the 32-bit word VALUE
//   clipctl get FMT          the information word in hex on one line, then
//                            the data up to its first NUL (CFI_POINTER) or
//                            the handle word in hex; status 1 when FMT is
//                            not in the clipboard
//   clipctl empty            empties the clipboard
//   clipctl hold             opens the clipboard, writes "open" on standard
//                            output and keeps it open until standard input
//                            ends
//
// Numbers may be decimal or 0x-hexadecimal.  Status 2 on any failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "os2.h"

namespace {

[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "clipctl: %s\n", what);
    std::exit(2);
}

ULONG Number(const char *text)
{
    return static_cast<ULONG>(std::strtoul(text, nullptr, 0));
}

std::string ReadAll(int fd)
{
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    if (n < 0)
        Die("cannot read standard input");
    return data;
}

HAB Open()
{
    HAB hab = WinInitialize(0);
    if (hab == NULLHANDLE)
        Die("no desktop");
    if (!WinOpenClipbrd(hab))
        Die("cannot open the clipboard");
    return hab;
}

}  // namespace

int main(int argc, char *argv[])
{
    std::string cmd = argc > 1 ? argv[1] : "";

    if (cmd == "set" && argc == 4) {
        std::string data = ReadAll(0);
        PVOID pObject = nullptr;
        if (data.empty())
            Die("no data");
        if (DosAllocSharedMem(&pObject, nullptr, static_cast<ULONG>(data.size()),
                              PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GIVEABLE) != NO_ERROR)
            Die("cannot allocate the object");
        std::memcpy(pObject, data.data(), data.size());
        HAB hab = Open();
        if (!WinSetClipbrdData(hab, static_cast<ULONG>(reinterpret_cast<uintptr_t>(pObject)),
                               Number(argv[2]), Number(argv[3])))
            Die("cannot set the data");
        WinCloseClipbrd(hab);
        return 0;
    }
    if (cmd == "handle" && argc == 5) {
        HAB hab = Open();
        if (!WinSetClipbrdData(hab, Number(argv[4]), Number(argv[2]), Number(argv[3])))
            Die("cannot set the data");
        WinCloseClipbrd(hab);
        return 0;
    }
    if (cmd == "get" && argc == 3) {
        ULONG fmt = Number(argv[2]), info = 0;
        HAB hab = Open();
        if (!WinQueryClipbrdFmtInfo(hab, fmt, &info))
            return 1;
        ULONG data = WinQueryClipbrdData(hab, fmt);
        std::printf("%#lx\n", static_cast<unsigned long>(info));
        if (info & CFI_POINTER) {
            const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(data));
            if (text == nullptr)
                Die("no data for the format");
            std::fwrite(text, 1, std::strlen(text), stdout);
        } else {
            std::printf("%#lx", static_cast<unsigned long>(data));
        }
        WinCloseClipbrd(hab);
        return 0;
    }
    if (cmd == "empty" && argc == 2) {
        HAB hab = Open();
        if (!WinEmptyClipbrd(hab))
            Die("cannot empty the clipboard");
        WinCloseClipbrd(hab);
        return 0;
    }
    if (cmd == "hold" && argc == 2) {
        HAB hab = Open();
        std::printf("open\n");
        std::fflush(stdout);
        ReadAll(0);
        WinCloseClipbrd(hab);
        return 0;
    }
    Die("usage: clipctl set FMT INFO | handle FMT INFO VALUE | get FMT | empty | hold");
}
