// The end signals of a program set up as the launcher sets itself up, in a child process of the
// test: whatever the parent left, and however busy its other threads are, SIGTERM and SIGINT
// are taken on the end-signal thread alone, and the program is ready to take them (by /proc)
// only once that thread waits for them; the programs it starts start without its block.
#include "Platform/EndSignals.h"
#include "Platform/ProcessList.h"
#include "Support/Peers.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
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

namespace {

// GLib's ways of starting a program, taken from the library itself.
struct GLibSpawn {
    using CommandLineSync = int (*)(const char*, char**, char**, int*, void**);
    using Async = int (*)(const char*, char**, char**, int, void*, void*, pid_t*, void**);
    CommandLineSync SpawnCommandLineSync = nullptr;
    Async SpawnAsync = nullptr;
    GLibSpawn()
    {
        void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW);
        if (!glib) return;
        SpawnCommandLineSync = reinterpret_cast<CommandLineSync>(dlsym(glib, "g_spawn_command_line_sync"));
        SpawnAsync = reinterpret_cast<Async>(dlsym(glib, "g_spawn_async"));
    }
};
// g_spawn's flags: descriptors left open (it then starts through posix_spawn), the child left
// to the caller to reap.
constexpr int GLibLeaveDescriptorsOpen = 1;
constexpr int GLibDoNotReapChild = 2;

enum class StartWay { Fork, ForkRestoringMask, PosixSpawn, PosixSpawnpWithAttributes, GLibSync, GLibAsyncSpawn };

// The mask lines of a started program's status, as it started. A shell would not do for the
// program: it clears its mask itself.
std::string StartedProgramMasks(StartWay way)
{
    char sleep[] = "/bin/sleep", seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t pid = -1;
    switch (way) {
    case StartWay::Fork:
    case StartWay::ForkRestoringMask: {
        // As libdbus starts a bus: the forking thread's mask, given back to the child.
        sigset_t kept;
        pthread_sigmask(SIG_SETMASK, nullptr, &kept);
        pid = fork();
        if (pid == 0) {
            if (way == StartWay::ForkRestoringMask) pthread_sigmask(SIG_SETMASK, &kept, nullptr);
            execv(argv[0], argv);
            _exit(127);
        }
        break;
    }
    case StartWay::PosixSpawn:
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return "";
        break;
    case StartWay::PosixSpawnpWithAttributes: {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        int rc = posix_spawnp(&pid, "sleep", nullptr, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) return "";
        break;
    }
    case StartWay::GLibSync: {
        GLibSpawn glib;
        char* output = nullptr;
        int status = 0;
        if (!glib.SpawnCommandLineSync ||
            !glib.SpawnCommandLineSync(
                "/bin/grep -E '^Sig(Blk|Ign)' /proc/self/status", &output, nullptr, &status, nullptr))
            return "";
        std::string masks = output ? output : "";
        free(output);
        return masks;
    }
    case StartWay::GLibAsyncSpawn: {
        GLibSpawn glib;
        if (!glib.SpawnAsync ||
            !glib.SpawnAsync(
                nullptr, argv, nullptr, GLibLeaveDescriptorsOpen | GLibDoNotReapChild, nullptr, nullptr, &pid, nullptr))
            return "";
        break;
    }
    }
    if (pid <= 0) return "";
    std::string status;
    std::string path = "/proc/" + std::to_string(pid) + "/";
    // Read once it runs the program, not the copy of this one that went before.
    TestWait::Until([&] { return TestPeers::ReadFile(path + "comm") == "sleep\n"; }, 5000);
    status = TestPeers::ReadFile(path + "status");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string masks;
    for (const char* field : {"SigBlk:", "SigIgn:"}) {
        size_t at = status.find(field);
        if (at != std::string::npos) masks += status.substr(at, status.find('\n', at) + 1 - at);
    }
    return masks;
}

}  // namespace

// The end signals stay blocked on every thread of the program but the one that takes them: the
// programs it starts, by its own code or inside a library, start with none blocked, or an end
// signal would never reach them.
TEST(EndSignals, ProgramsStartedAnyWayStartWithNoSignalBlocked)
{
    TestPeers::TempFolder dir;
    struct WayCase {
        const char* Name;
        StartWay Way;
    };
    const WayCase ways[] = {
        {"fork and exec", StartWay::Fork},
        {"fork, the forking thread's mask again, exec", StartWay::ForkRestoringMask},
        {"posix_spawn without attributes", StartWay::PosixSpawn},
        {"posix_spawnp with attributes but no mask", StartWay::PosixSpawnpWithAttributes},
        {"GLib's g_spawn_command_line_sync", StartWay::GLibSync},
        {"GLib's g_spawn_async leaving descriptors open", StartWay::GLibAsyncSpawn},
    };
    pid_t program = fork();
    if (program == 0) {
        // A program set up as the launcher sets itself up, the end signals blocked but on
        // their thread.
        Platform::SetStartSignalState();
        if (!Platform::StartEndSignalThread([](int) { Platform::ExitAtOnce(5); })) _exit(3);
        for (size_t i = 0; i < std::size(ways); ++i)
            if (!TestPeers::WriteFile(dir.Path() + "/" + std::to_string(i), StartedProgramMasks(ways[i].Way)))
                _exit(10 + static_cast<int>(i));
        // A child that runs code of its own takes SIGTERM the default way, not the program's.
        pid_t copy = fork();
        if (copy == 0) {
            pause();
            _exit(0);
        }
        kill(copy, SIGTERM);
        int status = 0;
        bool ended = TestWait::Until([&] { return waitpid(copy, &status, WNOHANG) == copy; }, 5000);
        if (!ended) {
            kill(copy, SIGKILL);
            waitpid(copy, &status, 0);
        }
        _exit(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 4);
    }
    ASSERT_GT(program, 0);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: a forked child took SIGTERM otherwise";
    for (size_t i = 0; i < std::size(ways); ++i) {
        SCOPED_TRACE(ways[i].Name);
        std::string report = TestPeers::ReadFile(dir.Path() + "/" + std::to_string(i));
        EXPECT_NE(report.find("SigBlk:\t0000000000000000\n"), std::string::npos) << report;
        // Nor ignored: the parent's SIGINT may be, and a started program keeps that.
        size_t at = report.find("SigIgn:\t");
        uint64_t ignored = at == std::string::npos ? ~0ull : strtoull(report.c_str() + at + 8, nullptr, 16);
        EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u) << report;
    }
}
