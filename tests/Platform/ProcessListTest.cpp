#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/acl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <filesystem>

#include "Platform/Acl.h"
#include "Platform/CrashReport.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"
#include "Support/PausedChild.h"
#include "Support/Peers.h"
#include "Support/RefusedCalls.h"
#include "Support/ScratchRoot.h"
#include "Support/Waiting.h"

namespace fs = std::filesystem;

TEST(ProcessList, FindsAndEndsAProcessByExecutableName)
{
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Until the exec the child still runs this test's program.
    EXPECT_TRUE(TestWait::Until([&] { return Platform::ProcessExecutableName(child) == "sleep"; }));
    std::vector<pid_t> ids = Platform::ListProcessIds();
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), child) != ids.end());
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), getpid()) != ids.end());
    EXPECT_EQ(Platform::ProcessExecutableName(child), "sleep");
    EXPECT_EQ(Platform::ProcessExecutableName(getpid()), "ProcessListTest");

    EXPECT_FALSE(Platform::WaitForProcessEnd(child, 50));
    EXPECT_TRUE(Platform::SignalProcess(child, SIGTERM));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(Platform::SignalProcess(child, SIGTERM));
    EXPECT_TRUE(Platform::WaitForProcessEnd(child, 0));
    EXPECT_EQ(Platform::ProcessExecutableName(child), "");
}

// Where the kernel gives no pidfd (before 5.3, or a container profile that refuses the calls),
// a process is held by its id and start: it is signalled and waited for as through a pidfd, a
// zombie has ended, a process that is gone gets no signal, and a tree is still ended whole.
TEST(ProcessList, WithoutPidfdsAProcessIsHeldByItsIdAndStart)
{
    for (int error : {ENOSYS, EPERM}) {
        std::string report = TestPeers::RunInChild([&]() -> std::string {
            std::string why = TestPeers::RefusePidfds(error);
            if (!why.empty()) return "no filter: " + why;
            pid_t child = fork();
            // Only the standard descriptors: the report's pipe closes when this check ends.
            if (child == 0) {
                closefrom(3);
                execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (child < 0 || !TestWait::ForExec(child, "sleep")) return "no sleeping child";
            std::string failures;
            Platform::ProcessRef held(child);
            if (!held.IsOpen()) failures += "not held; ";
            if (held.WaitForEnd(50)) failures += "ended at once; ";
            if (!held.Signal(SIGTERM)) {
                failures += "not signalled; ";
                kill(child, SIGTERM);
            }
            if (!held.WaitForEnd(TestWait::GenerousMs)) failures += "its end (a zombie) not seen; ";
            int status = 0;
            if (waitpid(child, &status, 0) != child || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
                failures += "not ended by the signal; ";
            errno = 0;
            if (held.Signal(SIGTERM) || errno != ESRCH) failures += "a process that is gone signalled; ";
            if (Platform::ProcessRef(child).IsOpen()) failures += "a process that is gone held; ";
            if (!Platform::WaitForProcessEnd(child, 0)) failures += "a process that is gone still waited for; ";

            // A shell and the sleep it waits for go together.
            pid_t shell = fork();
            if (shell == 0) {
                closefrom(3);
                execl("/bin/sh", "sh", "-c", "/bin/sleep 600 & wait", static_cast<char*>(nullptr));
                _exit(127);
            }
            std::vector<pid_t> below;
            if (!TestWait::Until([&] { return (below = Platform::DescendantProcessIds(shell)).size() == 1; }))
                return failures + "no sleep below the shell";
            if (!Platform::EndProcessTree(shell, TestWait::GenerousMs)) {
                failures += "tree not ended; ";
                kill(below[0], SIGKILL);
                kill(shell, SIGKILL);
            }
            waitpid(shell, nullptr, 0);
            if (!TestWait::Until([&] { return Platform::WaitForProcessEnd(below[0], 0); }))
                failures += "the sleep below outlived the shell; ";
            return failures;
        });
        EXPECT_EQ(report, "") << strerror(error);
    }
}

// Two processes that compare each other always agree which is the older.
TEST(ProcessList, OlderByStartThenById)
{
    struct Case {
        uint64_t StartA;
        pid_t A;
        uint64_t StartB;
        pid_t B;
        bool AIsOlder;
    };
    const Case cases[] = {
        {100, 900, 101, 5, true},  // the earlier start, whatever the ids
        {101, 5, 100, 900, false},
        {100, 5, 100, 900, true},  // the same clock tick: the lower id
        {100, 900, 100, 5, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::StartedBefore(c.StartA, c.A, c.StartB, c.B), c.AIsOlder) << c.StartA << " " << c.A;
        EXPECT_NE(Platform::StartedBefore(c.StartB, c.B, c.StartA, c.A), c.AIsOlder) << c.StartA << " " << c.A;
    }
}

// The start time follows the name field, which may hold blanks and parentheses.
TEST(ProcessList, StartTimeOfAChildFollowsOurs)
{
    uint64_t own = 0;
    ASSERT_TRUE(Platform::ProcessStartTime(getpid(), own));
    PausedChild child([] { return prctl(PR_SET_NAME, "a) b (c) d") == 0; });
    ASSERT_TRUE(child.SetUpDone);
    uint64_t started = 0;
    bool known = Platform::ProcessStartTime(child.Pid, started);
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    uint64_t now = static_cast<uint64_t>(uptime * static_cast<double>(sysconf(_SC_CLK_TCK))) + 1;
    pid_t pid = child.Pid;
    child.Kill();
    ASSERT_TRUE(known);
    EXPECT_GE(started, own);
    EXPECT_LE(started, now);
    EXPECT_TRUE(Platform::StartedBefore(own, getpid(), started, pid));
    EXPECT_FALSE(Platform::ProcessStartTime(pid, started));
}

// A process takes a signal when it has a handler for it and a thread that does not block it;
// blocked on every thread, the signal would wait unhandled.
TEST(ProcessList, SeesWhetherAProcessTakesASignal)
{
    struct sigaction action { };
    struct sigaction old { };
    action.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
    EXPECT_TRUE(Platform::ProcessTakesSignal(getpid(), SIGUSR2));
    EXPECT_FALSE(Platform::ProcessTakesSignal(getpid(), SIGTERM));

    sigset_t usr2, previous;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &previous), 0);
    EXPECT_FALSE(Platform::ProcessTakesSignal(getpid(), SIGUSR2));
    std::atomic<bool> unblocked {false}, done {false};
    std::thread taker([&] {
        pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
        unblocked = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!unblocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(Platform::ProcessTakesSignal(getpid(), SIGUSR2));
    done = true;
    taker.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_FALSE(Platform::ProcessTakesSignal(getpid(), SIGUSR2));
}

namespace {
std::string GroupEntries(const fs::path& path, acl_type_t type)
{
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) return {};
    char* text = acl_to_text(acl, nullptr);
    std::string result = text ? text : "";
    acl_free(text);
    acl_free(acl);
    return result;
}
}  // namespace

TEST(Acl, GrantsUsersGroupOnTreeAndDefaults)
{
    TestPeers::TempFolder folder;
    fs::path root = fs::path(folder.Path()) / "acl-grant";
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "file.txt") << "x";
    fs::create_symlink("/etc/hostname", root / "link");

    ASSERT_TRUE(Platform::GrantGroupFullAccess(root.string(), "users"));
    EXPECT_NE(GroupEntries(root, ACL_TYPE_ACCESS).find("group:users:rwx"), std::string::npos);
    EXPECT_NE(GroupEntries(root, ACL_TYPE_DEFAULT).find("group:users:rwx"), std::string::npos);
    EXPECT_NE(GroupEntries(root / "sub", ACL_TYPE_DEFAULT).find("group:users:rwx"), std::string::npos);
    EXPECT_NE(GroupEntries(root / "sub" / "file.txt", ACL_TYPE_ACCESS).find("group:users:rwx"), std::string::npos);
    // A second grant finds the entry and leaves one of it.
    ASSERT_TRUE(Platform::GrantGroupFullAccess(root.string(), "users"));
    std::string entries = GroupEntries(root, ACL_TYPE_ACCESS);
    EXPECT_EQ(entries.find("group:users:"), entries.rfind("group:users:"));
    // Nothing world-writable was made on the way.
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::others_write, fs::perms::none);

    EXPECT_FALSE(Platform::GrantGroupFullAccess((root / "missing").string(), "users"));
    EXPECT_FALSE(Platform::GrantGroupFullAccess(root.string(), "no-such-group-here"));
    fs::remove_all(root);
}

TEST(CrashReportDeathTest, WritesReportAndStartsMessageProgram)
{
    TestPeers::TempFolder folder;
    fs::path dir = folder.Path();
    std::string report = (dir / "report.dmp").string();
    std::string shown = (dir / "shown").string();
    EXPECT_EXIT(
        {
            Platform::InstallCrashReport(report, {"/bin/sh", "-c", "echo shown > \"$0\"", shown});
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "");
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Signal: 11 (SEGV)"), std::string::npos) << text;
    EXPECT_NE(text.find("Backtrace:"), std::string::npos);
    EXPECT_TRUE(fs::exists(shown));
    fs::remove_all(dir);
}

TEST(CrashReportDeathTest, NoPathMeansNoReportAndNoMessage)
{
    TestPeers::TempFolder folder;
    fs::path dir = folder.Path();
    std::string shown = (dir / "shown").string();
    EXPECT_EXIT(
        {
            Platform::InstallCrashReport("", {"/bin/sh", "-c", "echo shown > \"$0\"", shown});
            abort();
        },
        testing::KilledBySignal(SIGABRT), "");
    EXPECT_FALSE(fs::exists(shown));
    fs::remove_all(dir);
}
