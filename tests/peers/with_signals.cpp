// with_signals [-ignore SIGNAL]... [-block SIGNAL]... PROGRAM [ARGUMENT...]: runs PROGRAM with
// these signals (by number) ignored or blocked, as a parent leaves them: both survive exec.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        int sig = atoi(argv[i + 1]);
        if (strcmp(argv[i], "-ignore") == 0)
            signal(sig, SIG_IGN);
        else if (strcmp(argv[i], "-block") == 0)
            sigaddset(&blocked, sig);
        else
            break;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: %s [-ignore SIGNAL]... [-block SIGNAL]... PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    execv(argv[i], argv + i);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[i], strerror(errno));
    return 127;
}
