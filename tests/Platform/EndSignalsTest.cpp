// The end signals of a program set up as the launcher sets itself up, in a child process of the
// test: whatever the parent left, and however busy its other threads are, SIGTERM and SIGINT
// are taken on the end-signal thread alone, and the program is ready to take them (by /proc)
// only once that thread waits for them.
#include "Platform/EndSignals.h"
#include "Platform/ProcessList.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Which thread ran the action, as the child reports it through this pipe.
int ReportFd = -1;
std::atomic<pid_t> BusyThreads[3];
// Never set: the child's threads spin until the signal ends it.
std::atomic<bool> Stop {false};

void Spin()
{
    while (!Stop.load(std::memory_order_relaxed)) { }
}

void ReportAndEnd(int sig)
{
    pid_t self = gettid();
    bool busy = false;
    for (const auto& t : BusyThreads) busy = busy || t.load() == self;
    char report[2] = {static_cast<char>(sig), self == getpid() ? 'm' : busy ? 'b' : 'e'};
    ssize_t written = write(ReportFd, report, sizeof(report));
    (void)written;
    Platform::ExitAtOnce(0);
}

// A child that starts as the launcher does, from a parent that blocked and ignored the end
// signals, with busy threads of its own besides the main one; it runs until a signal ends it.
pid_t StartChild(int reportFd)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    signal(SIGTERM, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    // SIGINT is taken only where the parent did not ignore it, which the test's own parent may.
    signal(SIGINT, SIG_DFL);
    ReportFd = reportFd;
    Platform::SetStartSignalState();
    std::vector<std::thread> busy;
    for (auto& slot : BusyThreads)
        busy.emplace_back([&slot] {
            slot = gettid();
            Spin();
        });
    if (!Platform::StartEndSignalThread(ReportAndEnd)) _exit(3);
    // The main thread stays busy too.
    Spin();
    _exit(4);
}

}  // namespace

TEST(EndSignals, TakenOnTheEndSignalThreadAloneWhateverTheParentLeft)
{
    for (int sig : {SIGTERM, SIGINT}) {
        for (int trial = 0; trial < 10; ++trial) {
            SCOPED_TRACE(std::string(sigabbrev_np(sig)) + " trial " + std::to_string(trial));
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t child = StartChild(fds[1]);
            close(fds[1]);
            ASSERT_GT(child, 0);
            EXPECT_TRUE(TestWait::Until([&] { return Platform::ProcessTakesSignal(child, sig); }));
            ASSERT_EQ(kill(child, sig), 0);
            char report[2] = {};
            pollfd reported {fds[0], POLLIN, 0};
            if (poll(&reported, 1, TestWait::GenerousMs) != 1) kill(child, SIGKILL);
            EXPECT_EQ(read(fds[0], report, sizeof(report)), 2);
            close(fds[0]);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(report[0], sig);
            EXPECT_EQ(report[1], 'e') << "taken on " << (report[1] == 'm' ? "the main thread" : "a busy thread");
        }
    }
}

// The end by a signal where the kernel does not let the signal end the process: the status a
// shell shows for it. An ordinary process ends by the signal itself.
TEST(EndSignals, EndBySignalEndsWithTheSignalOrItsStatus)
{
    pid_t child = fork();
    if (child == 0) {
        Platform::SetStartSignalState();
        Platform::EndBySignal(SIGTERM);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    // A process that cannot be ended by the signal's default action: it ignores it when told
    // to take the default, as the first process of a PID namespace does.
    if (getuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
    child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(2);
        pid_t init = fork();
        if (init == 0) {
            Platform::SetStartSignalState();
            Platform::EndBySignal(SIGTERM);
        }
        int initStatus = 0;
        waitpid(init, &initStatus, 0);
        _exit(WIFEXITED(initStatus) ? WEXITSTATUS(initStatus) : 1);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}
