/*
 * os2_faults.h - test controls of the fault-injecting build of the layer
 * (library os2api_faults).  Only tests include this; the normal library
 * has none of these functions.
 *
 * Service rules, as in the environment variable OS2_FAULTS, which the layer
 * reads at the first service call: a comma-separated list of
 *
 *     [Program:]Name[@N]=VALUE
 *
 * Name is a service of os2.h.  With @N only the N-th call of that service
 * in this process fails (1-based; every call counts), without it every
 * call fails.  VALUE is the decimal return code for Dos... services; for
 * Win... services any VALUE makes the call return FALSE, NULLHANDLE or 0.
 * For DosRead and DosWrite the VALUE "short" transfers half of the count
 * (rounded down) and returns NO_ERROR.  A failed call changes nothing.
 * With "Program:" the rule applies only in the program of that name
 * (argv[0] without directory; a trailing ".exe" in either is ignored).
 *
 * With the environment variable OS2_TRACE naming a file, each service call
 * is appended to that file as a line "program Service" (EXLST_EXIT calls
 * of DosExitList are not listed).
 * DosExitList with EXLST_EXIT is never failed, so process exit stays whole.
 *
 * POSIX calls: each entry of the layer's system-call table (openat, close,
 * read, write, pread, pwrite, fstat, fstatat, ftruncate, fallocate, mmap,
 * munmap, mprotect, memfd_create, pipe2, fcntl, flock, mkdirat, unlinkat,
 * renameat2, sendfile, copy_file_range, clone, waitpid) can be replaced by
 * a function of the same signature, e.g. one that sets errno and returns
 * -1.
 */
#ifndef OS2_FAULTS_H
#define OS2_FAULTS_H

/* Replaces the service rules (and restarts the call counts); 0 on success,
 * -1 when a rule cannot be used, in which case nothing changed. */
int  os2_fault_set(const char *pszRules);
/* Removes every service rule. */
void os2_fault_clear();

/* Replaces one system call of the layer; pfn NULL restores the original.
 * 0 on success, -1 for an unknown name. */
int  os2_syscall_set(const char *pszName, void *pfn);
/* The original of a system call, for a replacement that passes calls on. */
void *os2_syscall_original(const char *pszName);
/* Restores every system call. */
void os2_syscall_reset();

#endif /* OS2_FAULTS_H */
