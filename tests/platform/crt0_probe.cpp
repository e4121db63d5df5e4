// A program built with the start-up object, for crt_test: shows what the
// standard streams do.  The first argument picks what it does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void WriteMarkDirectly()
{
    // Runs before the streams are flushed at exit.
    ssize_t cb = write(1, "X", 1);
    (void)cb;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *pszMode = argc > 1 ? argv[1] : "";
    if (strcmp(pszMode, "fileno") == 0) {
        printf("%d %d %d\n", fileno(stdin), fileno(stdout), fileno(stderr));
    } else if (strcmp(pszMode, "echo") == 0) {
        char ach[64];
        while (fgets(ach, sizeof ach, stdin) != nullptr)
            printf("[%s]", ach);
    } else if (strcmp(pszMode, "order") == 0) {
        printf("out\n");
        fprintf(stderr, "err\n");
    } else if (strcmp(pszMode, "exit") == 0) {
        atexit(WriteMarkDirectly);
        printf("main\n");
    } else if (strcmp(pszMode, "pipe") == 0) {
        for (int i = 0; i < 1000000; i++) {
            printf("line %d\n", i);
            if (ferror(stdout))
                return 7;
        }
        return 8;
    }
    return 0;
}
