// without_pidfds ERRNO PROGRAM [ARGUMENT...]: runs PROGRAM on a system that gives it no pidfd,
// pidfd_open and pidfd_send_signal failing with the error number ERRNO.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "Support/RefusedCalls.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s ERRNO PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    std::string why = TestPeers::RefusePidfds(atoi(argv[1]));
    if (!why.empty()) {
        fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 2;
    }
    execv(argv[2], argv + 2);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[2], strerror(errno));
    return 127;
}
