// The launcher's folders as the environment names them, with the built launcher against the
// scripted release server: a data folder and a launcher folder whose names hold a '\' (a
// legal byte of a Linux name) are used as they stand through a whole run, and a relative or
// empty XDG_DATA_HOME is passed over for the home folder's. No run creates anything in its
// working folder.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using LauncherRun::NewClient;
using TestPeers::FileExists;
using TestPeers::ReadFile;

class DataFolderTest : public LauncherRunFixture {
protected:
    DataFolderTest()
        : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Data",
              {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "LANG", "HOME", "XDG_DATA_HOME"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        Offer({Full(NewClient)});
        // The launcher's own folder holds a '\' too: its path reaches the self-update and the client.
        fs::rename(Root + "run", Root + "r\\un");
        Launcher = Root + "r\\un/" + fs::path(Launcher).filename().string();
        Cwd = Dir.Sub("cwd");
        fs::permissions(Cwd, fs::perms::all);
        setenv("LANG", "en_US.UTF-8", 1);
    }

    // Runs the launcher, and every launcher that replaces it, to the end with these variables
    // set ("" unsets one) and its standard error in a file; the first one's exit status.
    int Run(const std::vector<std::pair<std::string, std::string>>& variables,
        const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv = {"/usr/bin/env"};
        // env takes its options before the assignments.
        for (const auto& [name, value] : variables)
            if (value.empty()) argv.insert(argv.end(), {"-u", name});
        for (const auto& [name, value] : variables)
            if (!value.empty()) argv.push_back(name + "=" + value);
        argv.push_back(Launcher);
        argv.insert(argv.end(), options.begin(), options.end());
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Platform::SpawnOptions spawn;
        spawn.StderrFd = errors;
        spawn.Folder = Cwd.c_str();
        auto process = Platform::Process::Start(argv, spawn);
        close(errors);
        if (!process) return -1;
        return WaitForLaunchers(*process);
    }

    std::string Errors() const { return ReadFile(Root + "stderr.txt"); }

    // What the demo client was started with, one argument a line ('\' doubled).
    std::vector<std::string> ClientArguments() const
    {
        std::vector<std::string> args;
        std::ifstream in(ClientOutput);
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }

    std::string Cwd;
};

std::string Doubled(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\\') out += c;
    }
    return out;
}

struct RunCase {
    const char* Name;
    // Below the test's folder: the data home, and the home folder.
    const char* DataHome;
    const char* Home;
    // Where the install folder must be, below the test's folder.
    const char* Install;
};

void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.Name;
}

const RunCase RunCases[] = {
    {"BackslashInTheDataFolder", "da\\ta", "home", "da\\ta/Korvan/tavrin/deve/"},
    {"RelativeDataHomeIsPassedOver", "-relative", "ho\\me", "ho\\me/.local/share/Korvan/tavrin/deve/"},
    {"EmptyDataHomeIsPassedOver", "-empty", "home", "home/.local/share/Korvan/tavrin/deve/"},
};

class DataFolderRunTest : public DataFolderTest, public ::testing::WithParamInterface<RunCase> { };

}  // namespace

// The whole job, the self-update included, with the folders as the environment names them:
// every file lands in the folder as spelled, the client starts with its log in that folder,
// and no folder of another spelling or in the working folder appears.
TEST_P(DataFolderRunTest, WholeRunUsesTheFolderAsNamed)
{
    const RunCase& c = GetParam();
    std::string home = Root + c.Home;
    fs::create_directories(home);
    std::string dataHome = c.DataHome;
    if (dataHome == "-relative")
        dataHome = "relative/data";
    else if (dataHome == "-empty")
        dataHome = "";
    else
        dataHome = Root + dataHome;
    std::string install = Root + c.Install;
    std::vector<std::pair<std::string, std::string>> variables = {{"HOME", home}};
    // An empty value is set as such; env's "-u" would unset it.
    if (dataHome.empty())
        setenv("XDG_DATA_HOME", "", 1);
    else
        variables.emplace_back("XDG_DATA_HOME", dataHome);

    EXPECT_EQ(Run(variables), 0) << Errors();
    std::string log = ReadFile(install + "Logfiles/Launcher.log");
    EXPECT_EQ(ReadFile(install + "version.txt"), Full(NewClient)) << log << Errors();
    ASSERT_TRUE(LauncherRun::WaitFor([&] { return FileExists(ClientOutput); }, 60000)) << log;
    std::vector<std::string> args = ClientArguments();
    std::string logArgument = Doubled(install + "Logfiles/Client_crash_log_currently_open.txt");
    EXPECT_NE(std::find(args.begin(), args.end(), logArgument), args.end()) << ReadFile(ClientOutput);
    EXPECT_NE(std::find(args.begin(), args.end(), Doubled(Launcher)), args.end()) << ReadFile(ClientOutput);
    // The launcher replaced itself under its own name.
    EXPECT_EQ(ReadFile(Launcher), ReadFile(NewestLauncher()));
    EXPECT_TRUE(fs::is_empty(Cwd));
    // No folder where a '\' became a separator, and no other data folder.
    for (const char* converted : {"da", "ho", "r"}) EXPECT_FALSE(fs::exists(Root + converted)) << converted;
    std::vector<std::string> dataFolders;
    for (const auto& entry : fs::recursive_directory_iterator(Root))
        if (entry.is_directory() && entry.path().filename() == "Korvan") dataFolders.push_back(entry.path().string());
    EXPECT_EQ(dataFolders, std::vector<std::string> {install.substr(0, install.find("/Korvan/") + 7)});
}

INSTANTIATE_TEST_SUITE_P(Each, DataFolderRunTest, ::testing::ValuesIn(RunCases),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.Name); });
