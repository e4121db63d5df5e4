/*
 * runstat - runs a command and reports its wall time and peak memory.
 *
 *   runstat OUTFILE COMMAND [ARG...]
 *
 * Forks and executes COMMAND with this process's standard handles, waits
 * for it, and writes "SECONDS PEAK_KIB STATUS" to OUTFILE, where STATUS
 * is the exit status, or 128 + the signal that ended it.  Its own exit
 * status is 0 when the report was written.
 *
 * The peak comes from wait4 on the command: a process forked from this
 * small program starts with a resident size of a few hundred KiB, so the
 * figure is the command's own (a child forked from Python would start
 * with the interpreter's size already on its account).
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

int main(int argc, char **argv)
{
    struct timespec t0, t1;
    struct rusage ru;
    FILE *report;
    pid_t pid;
    int status;

    if (argc < 3) {
        fprintf(stderr, "usage: runstat OUTFILE COMMAND [ARG...]\n");
        return 2;
    }
    report = fopen(argv[1], "w");
    if (report == NULL) {
        perror(argv[1]);
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    if (wait4(pid, &status, 0, &ru) < 0) {
        perror("wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    fprintf(report, "%.6f %ld %d\n",
            (double) (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9,
            ru.ru_maxrss,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return fclose(report) == 0 ? 0 : 2;
}
