/*
 * crt.h - the pieces of the C runtime that the programs expect from their
 * original platform and that Linux's C library does not have: text-mode
 * streams, the "is this handle a device" test, file names that ignore
 * letter case, and the search for programs.
 *
 * Text-mode rules (one implementation each, in crt_stream.cpp):
 *   output  every LF written goes out as CR LF.
 *   input   CR LF arrives as LF; a lone CR stays (also one at the very end).
 *           The kind of the source is decided with fstat:
 *             disk    (regular file or block device) a Ctrl-Z (0x1A) is data,
 *                     except as the very last byte of the input, which is
 *                     dropped;
 *             stream  (pipe, socket, character device, or a handle fstat
 *                     cannot describe) the first Ctrl-Z ends the input; the
 *                     bytes after it are never read.
 *
 * The start-up object (crt0.cpp, CMake target os2crt0) makes stdin, stdout
 * and stderr text streams on descriptors 0, 1 and 2 before main runs; see
 * InitStdStreams.  Streams made here are ordinary FILE objects (glibc
 * fopencookie), so printf, fgets, fread, fwrite, fflush and fclose work on
 * them, fileno gives their descriptor, and exit flushes them after the
 * atexit handlers have run, as for any stream.
 */
#ifndef CRT_H
#define CRT_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <csignal>
#include <sys/types.h>

/* The runtime's failure status is 8, as on the original platform, not the
 * C library's 1. */
#undef EXIT_FAILURE
#define EXIT_FAILURE 8

namespace crt {

/* ------------------------------------------------------------ handle kind */

/* True exactly when fd is open and fstat reports a character device (a
 * terminal, /dev/null, ...); false for files, pipes, sockets and when fstat
 * fails.  This is the platform's notion of "not redirected". */
bool isatty(int fd);

/* -------------------------------------------------------------- text input */

/* Decodes a descriptor by the input rules above.  Holds at most one byte of
 * look-ahead (a CR that may start CR LF, or a Ctrl-Z that may be the last
 * byte of a disk file).  Does not own the descriptor. */
class TextReader {
public:
    explicit TextReader(int fd);

    /* Fills buf with up to cap decoded bytes (cap >= 1).  Returns the count,
     * 0 at the end of the input, or -1 with errno set after a read error (the
     * bytes decoded before the error have been returned by earlier calls).
     * Retries reads interrupted by a signal. */
    ssize_t Read(char *buf, size_t cap);

    bool IsDisk() const { return fDisk; }

private:
    ssize_t ReadRaw(char *buf, size_t cap);

    int fd;
    bool fDisk;
    bool fEnded;     /* no further raw byte will be read */
    int chHeld;      /* undecided raw byte kept back, or -1 */
    int chSpare;     /* decoded byte not yet delivered (only when cap is 1), or -1 */
};

/* ------------------------------------------------------------- text output */

/* What each LF written to a text stream becomes. */
inline constexpr char LINE_END[] = "\r\n";
inline constexpr size_t CB_LINE_END = sizeof LINE_END - 1;

/* Writes the n bytes at p to fd, each LF as LINE_END.  Retries partial writes
 * and interrupted calls.  Returns the number of input bytes whose output was
 * written completely: n on success, less after a write error (errno set). */
size_t WriteText(int fd, const char *p, size_t n);

/* Writes n bytes that are in the output form already (lines ending in
 * LINE_END) to the stream pf as they are: first what pf holds, then the
 * bytes straight to its descriptor, in large writes and with no copy; a
 * stream without a descriptor takes them through fwrite.  For writers that
 * build whole lines themselves.  Retries partial writes and interrupted
 * calls.  False after a write error (errno set). */
bool WriteEncoded(FILE *pf, const char *p, size_t n);

/* ----------------------------------------------------------------- streams */

/* A text stream on fd, mode "r" (reading by the input rules) or "w" (writing
 * by the output rule).  fclose closes fd.  Returns null with errno set when
 * the stream cannot be made (fd itself is left open then). */
FILE *OpenTextStream(int fd, const char *mode);

/* Opens the file path for reading as a text stream, the way the original
 * platform's file system finds names: the path as given if it exists,
 * otherwise with each component matched regardless of letter case (see
 * OpenCaseless).  A directory cannot be opened (EISDIR).  Returns null with
 * errno set on failure. */
FILE *OpenTextFile(const char *path);

/* open(2) with letter case ignored in the names: tries path as it is; when
 * that fails with ENOENT, resolves each component in turn within its
 * directory, where a name that matches exactly wins and otherwise, among the
 * names that match regardless of ASCII letter case, the first in byte order
 * is taken.  Returns the descriptor, or -1 with errno set. */
int OpenCaseless(const char *path, int flags);

/* The existing spelling of strName by the same rules as OpenCaseless: true
 * and strFound set when the path names something that exists. */
bool FindPathCaseless(const std::string &strName, std::string &strFound);

/* Replaces stdin, stdout and stderr with text streams on descriptors 0, 1 and
 * 2.  stdout is fully buffered in 4096-byte blocks, or line-buffered when fd 1
 * is a character device (isatty above); stderr is line-buffered.  Called once
 * by the start-up object before main; calling it again does nothing. */
void InitStdStreams();

/* --------------------------------------------------------- program search */

/* The directories of PATH in order, an empty entry standing for the
 * current directory (as POSIX reads it); none when PATH is unset. */
std::vector<std::string> PathDirs();

/* Finds a program the way child sessions and the desktop's helpers are
 * found: in the directory of the running executable, then along PATH; a
 * name with a '/' is taken as it is.  "x.exe" is tried as "x" as well,
 * after the name as given.  True and strFound set to its path when a
 * runnable regular file is found. */
bool FindProgram(const char *pszName, std::string &strFound);

/* ------------------------------------------------------ command facility */

/* Runs a command text through the command processor (crt_system.cpp). */
int system(const char *pszCommand);

/* -------------------------------------------------------- children's ends */

/* A parent learns how a child ended with waitpid, which finds nothing when
 * SIGCHLD is ignored or set with SA_NOCLDWAIT (a shell's `trap '' CHLD`
 * leaves it ignored for the programs it starts): the kernel then collects
 * the child itself.  KeepChildStatus gives SIGCHLD its default action
 * (keeping a handler, without SA_NOCLDWAIT) and returns true with the
 * caller's setting in *psaCaller when it had to change it;
 * RestoreChildSignal puts that setting back. */
bool KeepChildStatus(struct sigaction *psaCaller);
void RestoreChildSignal(const struct sigaction *psaCaller);

} // namespace crt

#endif
