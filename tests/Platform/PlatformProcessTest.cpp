#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Process.h"
#include "Support/Peers.h"
#include "Support/RefusedCalls.h"
#include "Support/ScratchRoot.h"
#include "Support/Waiting.h"

using Platform::Process;

namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

using TestPeers::ReadFile;

void WriteScript(const std::string& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

}  // namespace

TEST(SplitCommandLineTest, WindowsRules)
{
    struct Case {
        const char* command;
        Args args;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"  prog\ta  \t b ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\7za.exe\" x \"a b.7z\" -o\"out dir/\" -y",
            {"C:\\Program Files\\7za.exe", "x", "a b.7z", "-oout dir/", "-y"}},
        {"\"pro gram\"x y", {"pro gramx", "y"}},
        {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},        // backslashes before no quote stay
        {"p \"a\\\"b\"", {"p", "a\"b"}},            // \" is a literal quote
        {"p a\\\\\\\\\"b c\"", {"p", "a\\\\b c"}},  // 2n backslashes + quote: n, then quoting
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},          // 2n+1: n and a literal quote
        {"p \"\" x", {"p", "", "x"}},
        {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},       // "" inside quotes
        {"p \"C:\\dir\\\" x", {"p", "C:\\dir\" x"}},  // a trailing \ escapes the closing quote
        {"p 'a b'", {"p", "'a", "b'"}},               // single quotes mean nothing
        {"p \"unclosed arg", {"p", "unclosed arg"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Platform::SplitCommandLine(c.command), c.args) << c.command;
}

TEST(ResolveCommandTest, FindsUnquotedHeadWithBlanks)
{
    TestPeers::TempFolder scratch;
    std::string dir = scratch.Path() + "/My Tools";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string tool = dir + "/7za tool";
    WriteScript(tool, "exit 0");
    // A directory named like the first candidate must not be taken for the program.
    ASSERT_EQ(mkdir((scratch.Path() + "/My").c_str(), 0755), 0);

    Args argv;
    ASSERT_TRUE(Platform::ResolveCommand(tool + " x \"a b.7z\" -o\"t/\"", argv));
    EXPECT_EQ(argv, (Args {tool, "x", "a b.7z", "-ot/"}));

    std::string backslashed = tool;
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    ASSERT_TRUE(Platform::ResolveCommand(backslashed + "  -f -d", argv));
    EXPECT_EQ(argv, (Args {tool, "-f", "-d"}));

    ASSERT_TRUE(Platform::ResolveCommand("\"" + tool + "\" y", argv));
    EXPECT_EQ(argv, (Args {tool, "y"}));

    // A program whose own path holds a '\' is found as it stands, not in the folders the '\'
    // would separate on Windows.
    ASSERT_EQ(mkdir((scratch.Path() + "/a\\b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scratch.Path() + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scratch.Path() + "/a/b").c_str(), 0755), 0);
    std::string named = scratch.Path() + "/a\\b/tool";
    WriteScript(named, "exit 0");
    WriteScript(scratch.Path() + "/a/b/tool", "exit 0");
    ASSERT_TRUE(Platform::ResolveCommand("\"" + named + "\" z", argv));
    EXPECT_EQ(argv, (Args {named, "z"}));
}

TEST(ResolveCommandTest, SearchesPathForBareNames)
{
    Args argv;
    ASSERT_TRUE(Platform::ResolveCommand("sh -c \"exit 3\"", argv));
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0].front(), '/');
    EXPECT_EQ(argv[0].substr(argv[0].size() - 3), "/sh");
    EXPECT_EQ(argv[2], "exit 3");

    errno = 0;
    EXPECT_FALSE(Platform::ResolveCommand("no-such-program-here arg", argv));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Platform::ResolveCommand("   ", argv));
}

// PATH entries that name the working folder (empty or relative) are passed over: whoever
// chose that folder would choose the program too.
TEST(ResolveCommandTest, PathNeverLeadsToTheWorkingFolder)
{
    TestPeers::TempFolder scratch;
    ASSERT_EQ(mkdir((scratch.Path() + "/bin").c_str(), 0755), 0);
    WriteScript(scratch.Path() + "/only-here", "exit 0");
    WriteScript(scratch.Path() + "/bin/only-here", "exit 0");
    std::string report = TestPeers::RunInChild([&]() -> std::string {
        if (chdir(scratch.Path().c_str()) != 0) return "chdir failed";
        std::string found;
        Args argv;
        for (const char* path : {":/usr/bin", "/usr/bin:", "/usr/bin::/bin", "bin:/usr/bin", ".:/usr/bin"}) {
            setenv("PATH", path, 1);
            if (Platform::FindProgramPath("only-here", found)) return std::string("found through ") + path;
            if (Platform::ResolveCommand("only-here x", argv)) return std::string("resolved through ") + path;
            if (!Platform::FindProgramPath("sh", found) || found[0] != '/') return std::string("no sh in ") + path;
        }
        // A name with a '/' is a path of its own, as the caller wrote it.
        if (!Platform::FindProgramPath("./only-here", found)) return "an explicit path was not taken";
        return "";
    });
    EXPECT_EQ(report, "");
}

TEST(ProcessTest, ExitCodesAndSignals)
{
    struct Case {
        const char* command;
        int code;
    } cases[] = {
        {"sh -c \"exit 0\"", 0},
        {"sh -c \"exit 3\"", 3},
        {"sh -c \"exit 255\"", 255},
        {"sh -c \"kill -9 $$\"", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        auto p = Process::StartCommand(c.command);
        ASSERT_TRUE(p) << c.command;
        EXPECT_TRUE(p->Wait(-1));
        int code = -1;
        ASSERT_TRUE(p->GetExitCode(code));
        EXPECT_EQ(code, c.code) << c.command;
        EXPECT_FALSE(p->Kill());
    }
}

TEST(ProcessTest, StartFailuresSetErrno)
{
    errno = 0;
    EXPECT_FALSE(Process::Start({"/nonexistent/program"}));
    EXPECT_EQ(errno, ENOENT);

    TestPeers::TempFolder scratch;
    std::string plain = scratch.Path() + "/not-executable";
    std::ofstream(plain) << "data";
    errno = 0;
    EXPECT_FALSE(Process::StartCommand(plain));
    EXPECT_EQ(errno, EACCES);

    Platform::SpawnOptions options;
    std::string missing = scratch.Path() + "/missing-folder";
    options.Folder = missing.c_str();
    EXPECT_FALSE(Process::StartCommand("sh -c \"exit 0\"", options));
}

TEST(ProcessTest, TimeOutLeavesTheChildRunningUntilKilled)
{
    // The child outlives any load this test may meet; it is killed below.
    auto p = Process::StartCommand("sleep 600");
    ASSERT_TRUE(p);
    auto start = Clock::now();
    EXPECT_FALSE(p->Wait(100));
    long waited = ElapsedMs(start);
    EXPECT_GE(waited, 95);
    EXPECT_LT(waited, TestWait::GenerousMs);
    int code = 0;
    ASSERT_TRUE(p->GetExitCode(code));
    EXPECT_EQ(code, Process::StillActive);
    EXPECT_FALSE(p->HasEnded());

    EXPECT_TRUE(p->Kill());
    EXPECT_TRUE(p->Wait(TestWait::GenerousMs));
    ASSERT_TRUE(p->GetExitCode(code));
    EXPECT_EQ(code, 128 + SIGKILL);
}

TEST(ProcessTest, OutputFolderAndDescriptors)
{
    TestPeers::TempFolder scratch;
    std::string out = scratch.Path() + "/out.txt";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // A descriptor without close-on-exec, as another thread might leave one: the child
    // must not get it.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    int high = dup2(leaked, 57);
    ASSERT_EQ(high, 57);

    Platform::SpawnOptions options;
    options.StdoutFd = fd;
    options.Folder = scratch.Path().c_str();
    auto p = Process::StartCommand("sh -c \"pwd; test -e /proc/self/fd/57 && echo leaked; echo done\"", options);
    close(fd);
    close(leaked);
    close(high);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Wait(TestWait::GenerousMs));
    char real[4096];
    ASSERT_TRUE(realpath(scratch.Path().c_str(), real));
    EXPECT_EQ(ReadFile(out), std::string(real) + "\ndone\n");
}

// Two descriptors handed on become the child's 3 and 4, also where the second one is the
// first one's target; without the first one the child's 3 is closed.
TEST(ProcessTest, TwoInheritedDescriptorsBecomeThreeAndFour)
{
    TestPeers::TempFolder scratch;
    const std::string first = scratch.Path() + "/first";
    const std::string second = scratch.Path() + "/second";
    std::ofstream(first).put('1');
    std::ofstream(second).put('2');
    // This process's own 3 and 4, put back afterwards.
    int saved[2] = {fcntl(3, F_DUPFD_CLOEXEC, 100), fcntl(4, F_DUPFD_CLOEXEC, 100)};
    struct Case {
        const char* Name;
        int First;
        int Second;
        const char* Expected;
    };
    const Case cases[] = {
        {"apart", 40, 41, "first\nsecond\n"},
        {"crossed", 4, 3, "first\nsecond\n"},
        {"second alone", -1, 41, "none\nsecond\n"},
    };
    // The file at path open as this process's descriptor fd.
    auto place = [](const std::string& path, int fd) {
        int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool placed = opened == fd || dup2(opened, fd) == fd;
        if (opened != fd) close(opened);
        return placed;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A 3 of this process that the child must not get when no first one is given.
        ASSERT_TRUE(place("/dev/null", 3));
        if (c.First >= 0) {
            ASSERT_TRUE(place(first, c.First));
        }
        ASSERT_TRUE(place(second, c.Second));
        std::string out = scratch.Path() + "/out.txt";
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        Platform::SpawnOptions options;
        options.StdoutFd = fd;
        options.InheritedFd = c.First;
        options.SecondInheritedFd = c.Second;
        auto p = Process::Start(
            {"/bin/sh", "-c", "for n in 3 4; do t=$(readlink /proc/self/fd/$n) && basename \"$t\" || echo none; done"},
            options);
        close(fd);
        for (int used : {c.First, c.Second, 3}) {
            if (used >= 0) close(used);
        }
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->Wait(TestWait::GenerousMs));
        EXPECT_EQ(ReadFile(out), c.Expected);
    }
    for (int i = 0; i < 2; ++i) {
        if (saved[i] < 0) continue;
        dup2(saved[i], 3 + i);
        close(saved[i]);
    }
}

// Whatever umask the program was started with, its tools make nothing that others may write,
// while the user's own programs get the user's umask; the program's own stays tightened.
TEST(ProcessTest, UserUmaskOnlyForTheUsersPrograms)
{
    TestPeers::TempFolder scratch;
    const std::string out = scratch.Path() + "/umask.txt";
    auto childUmask = [&out](bool user) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        Platform::SpawnOptions options;
        options.StdoutFd = fd;
        options.UserUmask = user;
        auto p = Process::Start({"/bin/sh", "-c", "umask"}, options);
        close(fd);
        if (!p || !p->Wait(TestWait::GenerousMs)) return std::string("not run");
        EXPECT_EQ(p->UserUmaskError(), 0);
        return ReadFile(out);
    };
    const struct {
        mode_t Start;
        const char* Tool;
        const char* User;
    } cases[] = {
        {0000, "0022\n", "0000\n"},
        {0002, "0022\n", "0002\n"},
        {0007, "0027\n", "0007\n"},
        {0077, "0077\n", "0077\n"},
    };
    const mode_t saved = umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Start);
        umask(c.Start);
        Platform::TightenUmask();
        EXPECT_EQ(childUmask(false), c.Tool);
        EXPECT_EQ(childUmask(true), c.User);
        mode_t own = umask(0);
        umask(own);
        EXPECT_EQ(own, c.Start | 022);
    }
    umask(saved);
    Platform::TightenUmask();
    umask(saved);
}

TEST(ProcessTest, IgnoredSignalsAreResetForTheChild)
{
    struct sigaction old { };
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    auto p = Process::StartCommand("sh -c \"kill -PIPE $$; exit 0\"");
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Wait(TestWait::GenerousMs));
    int code = -1;
    ASSERT_TRUE(p->GetExitCode(code));
    EXPECT_EQ(code, 128 + SIGPIPE);
}

TEST(ProcessTest, WaitForAnyReturnsTheFirstToEnd)
{
    // b ends once its input closes, so nothing ends before the test lets it.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    Platform::SpawnOptions options;
    options.StdinFd = gate[0];
    auto a = Process::StartCommand("sleep 600");
    auto b = Process::StartCommand("sh -c \"read x; exit 4\"", options);
    auto c = Process::StartCommand("sleep 600");
    close(gate[0]);
    ASSERT_TRUE(a && b && c);
    Process* list[] = {a.get(), b.get(), c.get()};

    EXPECT_EQ(Platform::WaitForAnyProcess(list, 3, 20), -1);
    close(gate[1]);
    EXPECT_EQ(Platform::WaitForAnyProcess(list, 3, TestWait::GenerousMs), 1);
    int code = 0;
    ASSERT_TRUE(b->GetExitCode(code));
    EXPECT_EQ(code, 4);
    EXPECT_EQ(Platform::WaitForAnyProcess(list, 0, -1), -1);

    a->Kill();
    c->Kill();
    EXPECT_EQ(Platform::WaitForAnyProcess(list, 1, TestWait::GenerousMs), 0);
    list[0] = c.get();
    EXPECT_EQ(Platform::WaitForAnyProcess(list, 1, TestWait::GenerousMs), 0);
}

TEST(ProcessTest, ChildOfADroppedHandleIsReapedLater)
{
    pid_t pid;
    {
        auto p = Process::StartCommand("sh -c \"sleep 0.2\"");
        ASSERT_TRUE(p);
        pid = p->Id();
    }
    std::string status;
    EXPECT_TRUE(TestWait::Until([&] {
        status = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        return status.find(") Z ") != std::string::npos;
    })) << "the child should have ended by now: "
        << status;
    // The next start sweeps ended orphans.
    auto q = Process::StartCommand("sh -c \"exit 0\"");
    ASSERT_TRUE(q);
    q->Wait(-1);
    EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0) << "zombie left behind";
}

// The tools a program must not leave behind when it ends: ended and gone by the time the call
// returns, other children left running, and no such tool started once the program is ending.
// Each kernel in a child of its own, as the ending stays in force for the process; where the
// kernel gives no pidfd the tools are held by their ids.
TEST(ProcessTest, ChildrenEndedAtExit)
{
    struct Kernel {
        const char* Name;
        int PidfdError;
    };
    for (const Kernel& kernel :
        {Kernel {"with pidfds", 0}, Kernel {"without pidfds", ENOSYS}, Kernel {"a profile refusing pidfds", EPERM}}) {
        std::string report = TestPeers::RunInChild([&]() -> std::string {
            if (kernel.PidfdError != 0) {
                std::string why = TestPeers::RefusePidfds(kernel.PidfdError);
                if (!why.empty()) return "no filter: " + why;
            }
            Platform::SpawnOptions tool;
            tool.EndedAtExit = true;
            auto first = Process::Start({"/bin/sleep", "600"}, tool);
            auto second = Process::Start({"/bin/sleep", "600"}, tool);
            auto other = Process::Start({"/bin/sleep", "600"});
            // One that ended and was reaped before is off the list.
            auto done = Process::Start({"/bin/true"}, tool);
            // Whatever the checks find: a child left running holds the test's output open.
            struct EndedOnReturn {
                std::vector<Process*> Children;
                ~EndedOnReturn()
                {
                    for (Process* child : Children) {
                        if (!child) continue;
                        child->Kill();
                        child->Wait(TestWait::GenerousMs);
                    }
                }
            } cleanup {{first.get(), second.get(), other.get()}};
            if (!first || !second || !other || !done) return "a start failed";
            if ((first->Descriptor() < 0) != (kernel.PidfdError != 0)) return "pidfd as the kernel gives it";
            if (!done->Wait(TestWait::GenerousMs)) return "true did not end";

            std::string failures;
            if (!Platform::EndChildrenAtExit(std::chrono::milliseconds(TestWait::GenerousMs)))
                failures += "children left running; ";
            for (Process* ended : {first.get(), second.get()}) {
                int code = -1;
                if (!ended->Wait(0) || !ended->GetExitCode(code) || code != Process::SignalExitBase + SIGKILL)
                    failures += "a tool not ended by SIGKILL: " + std::to_string(code) + "; ";
            }
            if (other->HasEnded()) failures += "another child ended; ";
            errno = 0;
            if (Process::Start({"/bin/sleep", "600"}, tool) || errno != ECANCELED)
                failures += "a tool started while the program ends; ";
            auto plain = Process::Start({"/bin/true"});
            if (!plain || !plain->Wait(TestWait::GenerousMs)) failures += "a plain child did not run; ";
            return failures;
        });
        EXPECT_EQ(report, "") << kernel.Name;
    }
}
