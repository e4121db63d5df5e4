// Fuzz target: a clipboard store file of arbitrary bytes, read through the
// services the programs use (WinQueryClipbrdFmtInfo, WinOpenClipbrd,
// WinQueryClipbrdData).  Whatever the file holds, nothing may crash, text
// may only ever be an address of the arena, and the data handed out is
// exactly what the file holds up to the size its header declares.
//
// Input: one byte of choices, then the rest.
//   bit 0    the format: CF_TEXT, else a private one (0x5001)
//   bit 1    the rest is the whole file, else it is a header's words
//            (information, size, handle: 12 bytes) and the data after
//            the header page
//   bit 2    a wrong magic;  bit 3  another format's header
//   bit 4    the file is then made longer by a hole (a sparse tail of
//            up to 1 MiB)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "os2.h"
#include "process.h"

namespace {

const ULONG CF_PRIVATE = 0x5001;
const uintptr_t ARENA_BASE = 0x08000000, ARENA_END = 0x20000000;
const size_t HEADER_PAGE = 4096;

std::string strStore;   // the desktop's clipboard/ directory
HAB hab;

uint32_t Word(const uint8_t *pb)
{
    return (uint32_t) pb[0] | (uint32_t) pb[1] << 8 | (uint32_t) pb[2] << 16 |
           (uint32_t) pb[3] << 24;
}

void Put(std::string &str, size_t at, uint32_t ul)
{
    for (int i = 0; i < 4; i++)
        str[at + i] = (char) (ul >> (8 * i));
}

[[noreturn]] void Fail(const char *pszWhat)
{
    fprintf(stderr, "store_format: %s\n", pszWhat);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* The desktop of the run, removed with everything in it at its end. */
    static testsupport::TempDir desktop;
    setenv("BORDEX_DESKTOP", desktop.path().c_str(), 1);
    hab = WinInitialize(0);
    if (hab == NULLHANDLE)
        Fail("no desktop");
    strStore = desktop.file("clipboard/");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb)
{
    if (cb < 1)
        return 0;
    const uint8_t bChoice = pb[0];
    const ULONG fmt = (bChoice & 1) ? CF_PRIVATE : CF_TEXT;
    std::string strFile;
    uint32_t cbDeclared = 0, ulInfo = 0;
    bool fBuilt = !(bChoice & 2);

    if (fBuilt) {
        if (cb < 13)
            return 0;
        ulInfo = Word(pb + 1);
        cbDeclared = Word(pb + 5);
        strFile.assign(HEADER_PAGE, '\0');
        memcpy(&strFile[0], (bChoice & 4) ? "OS2CLIPX" : "OS2CLIP1", 8);
        Put(strFile, 8, (bChoice & 8) ? fmt + 1 : fmt);
        Put(strFile, 12, ulInfo);
        Put(strFile, 16, cbDeclared);
        Put(strFile, 20, Word(pb + 9));
        strFile.append((const char *) pb + 13, cb - 13);
    } else {
        strFile.assign((const char *) pb + 1, cb - 1);
    }

    // A new file each time: rewriting one in place would make some file
    // systems (ext4) write it out to disk at once.
    std::string strPath = strStore + "fmt-" + std::to_string(fmt);
    unlink(strPath.c_str());
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, strFile.data(), strFile.size()) != (ssize_t) strFile.size())
        Fail("cannot write the store file");
    if ((bChoice & 16) && fBuilt)
        ftruncate(fd, (off_t) (HEADER_PAGE + (cbDeclared & 0xFFFFF)));
    off_t cbFile = lseek(fd, 0, SEEK_END);
    close(fd);

    ULONG ulFmtInfo = 0;
    BOOL fHas = WinQueryClipbrdFmtInfo(hab, fmt, &ulFmtInfo);
    ULONG ulError = ERRORIDERROR(WinGetLastError(hab));
    if (fHas && ulError != NO_ERROR)
        Fail("format present, yet an error");

    if (!WinOpenClipbrd(hab))
        Fail("cannot open the clipboard");
    ULONG ulData = WinQueryClipbrdData(hab, fmt);
    bool fPointer = fHas && (ulFmtInfo & CFI_POINTER);

    if (fmt == CF_TEXT && ulData != 0 && (ulData < ARENA_BASE || ulData >= ARENA_END))
        Fail("text outside the arena");
    if (fPointer != (ulData != 0 && (fmt == CF_TEXT || (ulFmtInfo & CFI_POINTER))))
        Fail("the format query and the data disagree");
    if (fPointer) {
        // The header's size is what the data is, and a zero byte follows.
        uint32_t cbData;
        memcpy(&cbData, &strFile[16], 4);
        if ((uint64_t) cbFile < HEADER_PAGE + (uint64_t) cbData)
            Fail("data beyond the file accepted");
        const char *pch = (const char *) (uintptr_t) ulData;
        if (pch[cbData] != '\0')
            Fail("no zero byte after the data");
        size_t cbHeld = strFile.size() > HEADER_PAGE ? strFile.size() - HEADER_PAGE : 0;
        size_t cbCompare = cbData < cbHeld ? cbData : cbHeld;
        if (memcmp(pch, strFile.data() + HEADER_PAGE, cbCompare) != 0)
            Fail("data differs from the file");
        for (size_t i = cbCompare; i < cbData; i++)
            if (pch[i] != '\0')
                Fail("a hole is not zeros");
    }
    WinCloseClipbrd(hab);
    return 0;
}
