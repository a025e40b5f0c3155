#include "Support/PacServer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Support/Waiting.h"

extern char** environ;

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

PacServer::PacServer()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pacserver-XXXXXX";
    if (mkdtemp(pattern.data())) folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/root");
}

PacServer::~PacServer()
{
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool PacServer::Start(const std::string& wpadHost)
{
    // This file lives in tests/Support; the peers sit beside that folder.
    std::string script =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "peers" / "pac_server.py").string();
    std::vector<std::string> args = {
        "/usr/bin/python3", script, "--dir", folder_, "--root", folder_ + "/root", "--lifetime", "120"};
    if (!wpadHost.empty()) {
        args.push_back("--wpad-host");
        args.push_back(wpadHost);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return false;
    }
    std::string port;
    if (TestWait::Until([&] { return !(port = ReadAll(folder_ + "/port")).empty(); }, TestWait::GenerousMs, 20)) {
        port_ = atoi(port.c_str());
        return port_ > 0;
    }
    Stop();
    return false;
}

void PacServer::Stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void PacServer::AddScript(const std::string& name, const std::string& text)
{
    std::ofstream(folder_ + "/root/" + name, std::ios::binary) << text;
}

std::string PacServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> PacServer::Requests() const
{
    std::vector<std::string> lines;
    std::istringstream text(ReadAll(folder_ + "/requests.log"));
    std::string line;
    while (std::getline(text, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}
