#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <csignal>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Base/Log.h"
#include "Base/Process.h"
#include "Base/Processors.h"
#include "Support/Peers.h"
#include "Support/Waiting.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using TestPeers::ReadFile;

class ProcessTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(root_.empty());
        log_ = root_ + "/test.log";
        OpenLog(log_.c_str());
    }
    void TearDown() override { CloseLog(); }
    // A tool that writes each argument on a line of args.txt beside it and exits with $EXIT.
    std::string MakeTool(const std::string& folder)
    {
        fs::create_directories(folder);
        std::string tool = folder + "/tool";
        std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << folder
                            << "/args.txt\"\nexit ${EXIT:-0}\n";
        chmod(tool.c_str(), 0755);
        return tool;
    }
    TestPeers::TempFolder folder_;
    std::string root_ = folder_.Path();
    std::string log_;
};

}  // namespace

TEST_F(ProcessTest, ExitCodes)
{
    EXPECT_EQ(RunProcessF("sh -c \"exit %d\"", nullptr, nullptr, InfiniteTimeout, 3), 3);
    EXPECT_EQ(RunProcessF("sh -c \"exit 0\"", nullptr, nullptr, 5000), 0);
    EXPECT_EQ(RunProcessF("sh -c \"kill -TERM $$\"", nullptr, nullptr, InfiniteTimeout), 128 + 15);
}

TEST_F(ProcessTest, StartFailureIsLoggedAndGivesMinusOne)
{
    EXPECT_EQ(RunProcessF("%s", nullptr, nullptr, InfiniteTimeout, "/nonexistent/7za x \"a.7z\""), -1);
    EXPECT_NE(ReadFile(log_).find("Failed to create the process: No such file or directory\n"), std::string::npos);
    EXPECT_EQ(StartProcessF("%s", nullptr, "no-such-program-anywhere"), nullptr);

    // A command that does not fit the buffer is refused rather than cut.
    std::string huge(70000, 'x');
    EXPECT_EQ(RunProcessF("sh -c \"exit 0\" %s", nullptr, nullptr, InfiniteTimeout, huge.c_str()), -1);
    EXPECT_NE(ReadFile(log_).find("Failed to create the process: Argument list too long\n"), std::string::npos);
}

TEST_F(ProcessTest, TimeOutReturnsMinusOneAndLeavesTheChildRunning)
{
    // The child outlives any load this test may meet; it is ended below.
    std::string pidFile = root_ + "/child.pid";
    auto start = Clock::now();
    EXPECT_EQ(RunProcessF("sh -c \"echo $$ > '%s'; exec sleep 600\"", nullptr, nullptr, 100, pidFile.c_str()), -1);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 95);
    EXPECT_LT(waited, TestWait::GenerousMs) << "the time-out must not wait for the child";
    ASSERT_TRUE(TestWait::Until([&] { return ReadFile(pidFile).find('\n') != std::string::npos; }));
    pid_t child = std::stoi(ReadFile(pidFile));
    EXPECT_TRUE(TestWait::ProcessRuns(child));
    kill(child, SIGKILL);
    EXPECT_EQ(waitpid(child, nullptr, 0), child);
}

TEST_F(ProcessTest, OutputGoesToAnEmptiedFile)
{
    std::string out = root_ + "/out.txt";
    std::ofstream(out) << "old content that is much longer than the new one\n";
    EXPECT_EQ(RunProcessF("sh -c \"echo %s; exit 2\"", out.c_str(), nullptr, InfiniteTimeout, "hello"), 2);
    EXPECT_EQ(ReadFile(out), "hello\n");

    // '%' in a finished command text reaches the child unchanged through "%s".
    EXPECT_EQ(RunProcessF("%s", out.c_str(), nullptr, InfiniteTimeout, "sh -c \"echo 50%d %s\""), 0);
    EXPECT_EQ(ReadFile(out), "50%d %s\n");

    // An output file that cannot be created leaves the output unredirected; the child still runs.
    EXPECT_EQ(RunProcessF("sh -c \"exit 4\"", (root_ + "/missing/out.txt").c_str(), nullptr, InfiniteTimeout), 4);
}

TEST_F(ProcessTest, WorkingFolderAndToolPathWithBlanks)
{
    std::string folder = root_ + "/Program Data/tools";
    std::string tool = MakeTool(folder);
    std::string out = root_ + "/pwd.txt";
    EXPECT_EQ(RunProcessF("sh -c pwd", out.c_str(), folder.c_str(), InfiniteTimeout), 0);
    EXPECT_EQ(ReadFile(out), fs::canonical(folder).string() + "\n");

    // The command shapes the archive tools build: an unquoted tool path, quoted paths.
    EXPECT_EQ(RunProcessF("%s", nullptr, nullptr, InfiniteTimeout,
                  (tool + "  -f -d -s \"" + root_ + "/old file\" \"p%20q\" -o\"" + root_ + "/new/\"").c_str()),
        0);
    EXPECT_EQ(ReadFile(folder + "/args.txt"), "-f\n-d\n-s\n" + root_ + "/old file\np%20q\n-o" + root_ + "/new/\n");
}

TEST_F(ProcessTest, StartedProcessIsTheCallersToWaitFor)
{
    ProcessHandle p = StartProcessF("sh -c \"exit %d\"", root_.c_str(), 9);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Wait(-1));
    int code = 0;
    ASSERT_TRUE(p->GetExitCode(code));
    EXPECT_EQ(code, 9);

    ProcessHandle sleeper = CreateProcessUtf8("sleep 600", -1, nullptr);
    ASSERT_TRUE(sleeper);
    EXPECT_FALSE(sleeper->Wait(10));
    EXPECT_TRUE(sleeper->Kill());
    EXPECT_TRUE(sleeper->Wait(TestWait::GenerousMs));
}

TEST(ProcessorCountTest, DetectedBeforeMain)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    // Nothing in this test has called DetectProcessors: the static initialiser did.
    EXPECT_EQ(LogicalProcessorCount, static_cast<uint32_t>(CPU_COUNT(&set)));
    EXPECT_EQ(GetLogicalProcessorCount(), LogicalProcessorCount);
    EXPECT_GE(ProcessorCoreCount, 1u);
    EXPECT_LE(ProcessorCoreCount, LogicalProcessorCount);
    EXPECT_TRUE(DetectProcessors());
    EXPECT_EQ(LogicalProcessorCount, static_cast<uint32_t>(CPU_COUNT(&set)));
}
