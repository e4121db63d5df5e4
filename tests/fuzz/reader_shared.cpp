// Fuzz target: the inherited-object variable OS2API_SHARED, read by the
// layer's own ParseInheritedObjects and checked by IsObjectFile, as the
// helper does at its first service call.  Every entry kept must lie wholly
// within the arena on its boundary and name a descriptor of 3 or more; of
// the descriptors this process holds, only the layer's own object file
// passes as an object.
//
// An input beginning with "P:" stands for this process's parent, so the
// fuzzer reaches the entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "os2_internal.h"

namespace {

int fdLayer = -1;        // the file of a gettable object of the layer
size_t cbLayer;

[[noreturn]] void Fail(const char *pszWhat)
{
    fprintf(stderr, "reader_shared: %s\n", pszWhat);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    PVOID p = nullptr;
    off_t off;

    // Descriptors a forged variable could name: the layer's object file,
    // a plain memfd and a regular file.
    cbLayer = 0x20000;
    if (DosAllocSharedMem(&p, nullptr, (ULONG) cbLayer, OBJ_GETTABLE | PAG_READ | PAG_WRITE) !=
            NO_ERROR ||
        !os2::FindObjectFile(p, 1, &fdLayer, &off))
        Fail("no object");
    int fdMem = memfd_create("plain", 0);
    char szFile[] = "/tmp/reader-shared-XXXXXX";
    int fdFile = mkstemp(szFile);
    if (fdMem < 0 || fdFile < 0 || ftruncate(fdMem, 1 << 20) != 0 ||
        ftruncate(fdFile, 1 << 20) != 0)
        Fail("no descriptors");
    unlink(szFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb)
{
    std::string strVar((const char *) pb, cb);
    os2::InheritedObject aObj[8];

    if (strVar.compare(0, 2, "P:") == 0) {
        char szParent[32];
        snprintf(szParent, sizeof szParent, "%lx", (unsigned long) getppid());
        strVar.replace(0, 1, szParent);
    }
    int cObj = os2::ParseInheritedObjects(strVar.c_str(), getppid(), aObj, 8);
    if (cObj < 0 || cObj > 8)
        Fail("count out of range");
    for (int i = 0; i < cObj; i++) {
        const os2::InheritedObject &obj = aObj[i];
        uint64_t ullEnd = (uint64_t) obj.ulBase + os2::RoundUp(obj.cbObject, os2::PAGE_SIZE_4K);
        if (obj.ulBase < os2::ARENA_BASE || obj.ulBase % os2::ARENA_ALIGN != 0 ||
            obj.cbObject == 0 || ullEnd > os2::ARENA_END || obj.fd < 3)
            Fail("an entry outside the arena kept");
        size_t cbMap = os2::RoundUp(obj.cbObject, os2::PAGE_SIZE_4K);
        if (os2::IsObjectFile(obj.fd, cbMap) && (obj.fd != fdLayer || cbMap > cbLayer))
            Fail("a file taken for the layer's object");
    }
    return 0;
}
