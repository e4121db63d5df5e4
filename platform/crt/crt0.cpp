/*
 * crt0.cpp - process start-up, linked into every program (CMake target
 * os2crt0): before main runs, the standard streams become text streams and a
 * write to a broken pipe fails with EPIPE instead of ending the process.
 *
 * At exit the C library runs the atexit handlers first and then flushes every
 * stream, these included, so an exit routine still finds its output buffered
 * and written afterwards.
 */
#include "crt.h"

#include <csignal>

namespace {

/* A handler rather than SIG_IGN: a caught signal goes back to its default in
 * programs started later, an ignored one would stay ignored. */
void OnBrokenPipe(int)
{
}

__attribute__((constructor(101))) void StartRuntime()
{
    struct sigaction sa = {};
    sa.sa_handler = OnBrokenPipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
    crt::InitStdStreams();
}

} // namespace
