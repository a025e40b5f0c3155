/*
 * Builds a classic BPF seccomp program that makes the chosen system calls of this process's
 * architecture return an error number, and installs it for every thread. RefusePidfds applies it
 * to the two pidfd calls. An empty result means the filter is in place; any other result names the
 * step that failed.
 */
#include "Support/RefusedCalls.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace TestPeers {

namespace {

#if defined(__x86_64__)
constexpr unsigned FilteredArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned FilteredArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned FilteredArch = 0;
#endif

}  // namespace

std::string RefuseCalls(std::initializer_list<long> calls, int error)
{
    if (FilteredArch == 0) return "no seccomp filter for this architecture";
    // Calls of another architecture's table (32-bit ones, say) pass: our programs make none.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FilteredArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // Each refused call jumps over the ones after it and the allowing return.
    unsigned char left = static_cast<unsigned char>(calls.size());
    // Example with two calls: the first test jumps 2 and the second jumps 1, so each skips the
    // later tests and the allowing return and lands on the errno return. A call that matches none
    // falls through to the allow. The jump offset is one byte wide, as left is.
    for (long call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), left, 0));
        --left;
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
    sock_fprog filter {static_cast<unsigned short>(program.size()), program.data()};
    // The kernel lets a process without CAP_SYS_ADMIN install a filter only once no_new_privs is
    // set.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("no_new_privs: ") + strerror(errno);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0)
        return std::string("seccomp: ") + strerror(errno);
    return "";
}

std::string RefusePidfds(int error)
{
    return RefuseCalls({SYS_pidfd_open, SYS_pidfd_send_signal}, error);
}

}  // namespace TestPeers
