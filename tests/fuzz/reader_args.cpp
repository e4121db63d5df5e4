// Fuzz target: the argument text of bordexpm, read by the helper's own
// ParseExchange (the helper's source is compiled in, its main renamed).
// Whatever the text, the address it yields is got as a shared object only
// when it is one this process may get: here only the object made at the
// start.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define main BordexpmMain
#include "bordexPM.cpp"
#undef main

namespace {

PVOID pOwn;   // the one gettable object of this process

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (DosAllocSharedMem(&pOwn, nullptr, 65536, OBJ_GETTABLE | PAG_READ | PAG_WRITE) !=
        NO_ERROR)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb)
{
    // As the helper's argv[1] would hold it: the text up to a NUL.
    std::string strArg((const char *) pb, cb);
    PVOID pBase = nullptr;
    HFILE hpipe = 0;

    if (!ParseExchange(strArg.c_str(), &pBase, &hpipe))
        return 0;
    if ((uintptr_t) pBase > 0xFFFFFFFFu)
        abort();                      // a rebuilt 32-bit value
    APIRET rc = DosGetSharedMem(pBase, PAG_READ | PAG_WRITE);
    if ((rc == NO_ERROR) != (pBase == pOwn)) {
        fprintf(stderr, "reader_args: DosGetSharedMem(%p) = %lu\n", pBase, (unsigned long) rc);
        abort();
    }
    return 0;
}
