/*
 * Forks a child that runs setUp, sends its result as one byte over a pipe, then pauses until
 * killed. The constructor blocks on that byte, so the step has finished when it returns.
 */
#include "Support/PausedChild.h"

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

PausedChild::PausedChild(const std::function<bool()>& setUp)
{
    int ready[2];
    if (pipe(ready) != 0) return;
    Pid = fork();
    if (Pid == 0) {
        close(ready[0]);
        char byte = setUp() ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    SetUpDone = Pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
}

PausedChild::~PausedChild()
{
    Kill();
}

void PausedChild::Kill()
{
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
}
