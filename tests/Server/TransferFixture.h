#pragma once
// Shared bits of the transfer tests: the log captured into a file, options added for one test,
// a task run directly on the test's thread, and suites whose peers start once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Base/CommandLine.h"
#include "Base/Log.h"
#include "Server/FileTasks.h"
#include "Support/Peers.h"

namespace TransferTest {

// Sends the process log into a file for the life of the object. Also keeps libcurl from sending
// the tests' loopback requests to a proxy named in the environment.
class LogCapture {
public:
    explicit LogCapture(const std::string& path) : Path(path)
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "ftp_proxy", "FTP_PROXY"})
            unsetenv(name);
        OpenLog(Path.c_str());
    }
    ~LogCapture() { CloseLog(); }
    std::string Text() const { return TestPeers::ReadFile(Path); }
    bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }
    size_t Count(const std::string& part) const
    {
        std::string text = Text();
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

private:
    std::string Path;
};

// An option that exists only for the life of the object. Lookups take the first match, so the
// option must not be given twice.
class ScopedOption {
public:
    ScopedOption(const char* name, const char* value) { AddCommandLineOption(name, value); }
    ~ScopedOption() { CommandLineOptions.RemoveLast(); }
};

// Runs a task the way a worker does.
template <class TaskType>
void RunLikeWorker(TaskType& task)
{
    task.State = Korvan::Task::StateRunning;
    task.Run();
    task.State = Korvan::Task::StateRan;
}

// A suite whose peers (PeersType, with the folder they live in) start once for all its tests:
// the suite's SetUpTestSuite calls StartSuite and starts them in what it returns. Every test
// gets a folder of its own with the log captured in it.
template <class PeersType>
class SharedPeersTest : public ::testing::Test {
public:
    static void TearDownTestSuite()
    {
        delete Shared;
        Shared = nullptr;
        Korvan::NetworkShutdown();
    }

protected:
    static PeersType& StartSuite()
    {
        Korvan::NetworkInit();
        Shared = new PeersType;
        return *Shared;
    }

    void SetUp() override { ASSERT_NE(nullptr, Shared); }
    PeersType& P() { return *Shared; }
    std::string Local(const std::string& name) { return Files.Path() + "/" + name; }

    static inline PeersType* Shared = nullptr;
    TestPeers::TempFolder Files;
    LogCapture Logged {Files.Path() + "/test.log"};
};

}  // namespace TransferTest
