/*
 * no_client_library.c - preloaded into the programs (LD_PRELOAD) so that
 * their dlopen of libwayland-client.so.0 loads NO_CLIENT_LIBRARY_AS
 * instead: a path where nothing lies (the library is not installed), or
 * another library (this one, which has none of the functions the programs
 * look up).
 * Every other dlopen goes on to the C library's.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

void *dlopen(const char *pszFile, int fl)
{
    void *(*pfnDlopen)(const char *, int) =
        (void *(*)(const char *, int)) dlsym(RTLD_NEXT, "dlopen");
    const char *pszInstead = getenv("NO_CLIENT_LIBRARY_AS");

    if (pszFile != NULL && pszInstead != NULL && strcmp(pszFile, "libwayland-client.so.0") == 0)
        pszFile = pszInstead;
    return pfnDlopen(pszFile, fl);
}
