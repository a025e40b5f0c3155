#pragma once
// A process on an older kernel, or in a container whose profile refuses calls it does not know:
// chosen system calls fail with an error number.
#include <initializer_list>
#include <string>

namespace TestPeers {

// From now on each of calls (SYS_ numbers) fails with error in every thread of this process and
// in every process it starts (a seccomp filter, which no process can lift). Empty when in place,
// else why not. Call it in a forked child or a program about to exec.
std::string RefuseCalls(std::initializer_list<long> calls, int error);

// pidfd_open and pidfd_send_signal, which kernels before 5.3 lack.
std::string RefusePidfds(int error);

}  // namespace TestPeers
