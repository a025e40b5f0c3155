/*
 * Runs a test check in a forked child and returns the text the child writes back through a pipe.
 * RunInChild is the base. The unprivileged and sandboxed runs wrap their own setup around check
 * inside the child, so uid changes, namespaces and chroot end with that child and never touch the
 * test process. The sandbox either demands a private namespace with a fresh tmpfs root, or falls
 * back to chrooting into scratch itself.
 */
#include "Support/ScratchRoot.h"

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestPeers {

namespace {

// The ids of the user and group nobody on Debian.
constexpr uid_t NobodyId = 65534;

std::string Skip(const char* what)
{
    // The text in brackets is errno's description as the caller left it.
    return "skip: " + std::string(what) + " (" + strerror(errno) + ")";
}

// The child's part: sandbox, check, report. A mount that fails after the namespace was
// made only costs the tmpfs, never the machine, since every mount in it is private.
std::string RunSandboxed(const std::string& scratch, const std::function<std::string()>& check, bool privateMounts)
{
    // Because && short-circuits, the tmpfs is mounted only after the namespace exists and every
    // mount in it has been made private, so it cannot propagate to the machine's mounts.
    bool isPrivate = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("scratch", scratch.c_str(), "tmpfs", 0, "size=16m") == 0;
    // Without privateMounts a failure above is tolerated, and the chroot below then enters the
    // scratch folder itself.
    if (privateMounts && !isPrivate) return Skip("no private mount namespace with a tmpfs here");
    if (chroot(scratch.c_str()) != 0 || chdir("/") != 0) return Skip("no chroot here");
    struct statfs root;
    // Checks the file system type to confirm that the chroot landed on the fresh tmpfs and not on
    // the plain folder beneath it.
    if (privateMounts && (statfs("/", &root) != 0 || root.f_type != TMPFS_MAGIC))
        return Skip("the sandbox's root is not the scratch tmpfs");
    return check();
}

std::string Run(const std::string& scratch, const std::function<std::string()>& check, bool privateMounts)
{
    return RunInChild([&] { return RunSandboxed(scratch, check, privateMounts); });
}

}  // namespace

std::string RunInChild(const std::function<std::string()>& check)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string report = check();
        ssize_t ignored = write(fds[1], report.data(), report.size());
        (void)ignored;
        // _exit skips atexit handlers and static destructors, so the child runs none of the
        // exit-time cleanup it inherited from the test process.
        _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop below would never see end
    // of file.
    close(fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, for example because check crashed, leaves whatever it wrote
    // before that plus this note.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child ended abnormally";
    return report;
}

std::string RunAsUnprivilegedUser(const std::function<std::string()>& check)
{
    return RunInChild([&] {
        // setgroups and setgid come before setuid, because once the uid is nobody the process can
        // no longer change its groups.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(NobodyId) != 0 || setuid(NobodyId) != 0))
            return std::string("could not become nobody");
        return check();
    });
}

std::string RunInScratchRoot(const std::string& scratch, const std::function<std::string()>& check)
{
    return Run(scratch, check, false);
}

std::string RunInPrivateScratchRoot(const std::string& scratch, const std::function<std::string()>& check)
{
    return Run(scratch, check, true);
}

}  // namespace TestPeers
