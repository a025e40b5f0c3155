#pragma once
// Shared bits of the transfer tests: the log captured into a file, options added for one test,
// and a task run directly on the test's thread.
#include <cstdlib>
#include <string>

#include "CommandLine.h"
#include "Log.h"
#include "Support/Peers.h"

namespace TransferTest
{

// Sends the process log into a file for the life of the object. Also keeps libcurl from sending
// the tests' loopback requests to a proxy named in the environment.
class LogCapture
{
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
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

private:
    std::string Path;
};

// An option that exists only for the life of the object. Lookups take the first match, so the
// option must not be given twice.
class ScopedOption
{
public:
    ScopedOption(const char* name, const char* value)
    {
        AddCommandLineOption(name, value);
    }
    ~ScopedOption() { CommandLineOptions.RemoveLast(); }
};

// Runs a task the way a worker does.
template <class TaskType>
void RunLikeWorker(TaskType& task)
{
    task.State = 1;
    task.Run();
    task.State = 2;
}

} // namespace TransferTest
