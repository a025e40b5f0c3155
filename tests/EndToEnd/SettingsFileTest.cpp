// The built launcher against the scripted release server with a settings file it cannot use: a
// pipe, a folder or a file of the user's own that the user may not read stands where tavrin.cfg
// belongs. Each start names it in the log and in a message with the way out, keeps it as it is,
// and goes on with the default settings to the client; a pipe never holds the start. A start
// whose data folder fails its check opens nothing in it, and a pipe in place of the log holds no
// start either. Runs as another user: needs root.
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::NewClient;
using TestPeers::FileExists;
using TestPeers::ReadFile;

// How long a start may take before it counts as held up.
constexpr int StartBoundMs = 60000;

class SettingsFileTest : public LauncherRunFixture {
protected:
    SettingsFileTest()
        : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Settings",
              {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "LANG", "HOME"}})
    { }

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        setenv("LANG", "en_US.UTF-8", 1);
        Offer({Full(NewClient)});
        PrepareOtherUser();
    }

    // Runs the launcher as the other user to its end, with its standard error in a file; its exit
    // status, or -1 when it has not ended within the bound.
    int RunAsOtherUser(const std::vector<std::pair<std::string, std::string>>& variables = {})
    {
        int errors = open((Root + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        fs::remove(OtherRecord);
        LauncherRun::Start start {.User = "nobody",
            .Group = "nogroup",
            .Groups = {"users"},
            .Home = OtherHome,
            .Variables = {{"DEMO_CLIENT_OUTPUT", OtherRecord}}};
        start.Variables.insert(start.Variables.end(), variables.begin(), variables.end());
        start.Spawn.StderrFd = errors;
        auto process = StartLauncher({}, start);
        close(errors);
        if (!process) return -1;
        if (!process->Wait(StartBoundMs)) return -1;
        int code = -1;
        process->GetExitCode(code);
        EXPECT_TRUE(LauncherRun::WaitFor([&] { return LauncherRun::RunningFrom(Launcher).empty(); }, StartBoundMs));
        return code;
    }

    std::string Errors() const { return ReadFile(Root + "stderr.txt"); }
};

// The message's first and last lines for a settings file at path.
std::string Kept(const std::string& path, const std::string& why)
{
    return "The settings file " + path + " cannot be read (owner: nobody; " + why +
        ").\nThe launcher keeps it as it is and uses the default settings in this run; changes to the settings are "
        "not saved in this run.\n";
}

std::string NotAFile(const std::string& path, const std::string& what)
{
    return "The settings file " + path + " cannot be read (owner: nobody; it is " + what +
        ", not a file).\nThe launcher leaves it as it is and uses the default settings in this run; changes to the "
        "settings are not saved in this run.\nTo use your settings again, remove it or put your settings file in "
        "its place, then start again.";
}

}  // namespace

// Each stand-in is named as what it is, with the advice that fits: a file of the user's own needs
// only its mode changed. The start ends with the client within the bound, saves no settings and
// leaves the stand-in as it was.
TEST_F(SettingsFileTest, SettingsFileThatCannotBeReadIsNamedAndKept)
{
    const std::string settings = OtherInstall() + "tavrin.cfg";
    const std::string saved = "Mode = 3\nCustomHttpProxy.Host = proxy.example.test\n";
    struct Case {
        const char* Name;
        std::function<void()> Make;
        std::string Logged;
        std::string Shown;
    };
    const Case cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0); }, "it is a named pipe, not a file",
            NotAFile(settings, "a named pipe")},
        {"a folder", [&] { fs::create_directory(settings); }, "it is a folder, not a file",
            NotAFile(settings, "a folder")},
        {"an own file without read access",
            [&] {
                ASSERT_TRUE(TestPeers::WriteFile(settings, saved));
                ASSERT_EQ(chmod(settings.c_str(), 0), 0);
            },
            "Permission denied",
            Kept(settings, "Permission denied") +
                "To use your settings again, make the file readable for yourself (for example: chmod u+rw " + settings +
                "), then start again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::create_directories(OtherInstall());
        c.Make();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));
        struct stat before { };
        ASSERT_EQ(lstat(settings.c_str(), &before), 0);

        EXPECT_EQ(RunAsOtherUser(), 0) << OtherLog() << Errors();
        std::string log = OtherLog();
        EXPECT_TRUE(Contains(log,
            "WARNING: The settings file " + settings + " cannot be read (owner: nobody; " + c.Logged +
                "): it is kept as it is"))
            << log;
        EXPECT_TRUE(Contains(log, "Message box \"Settings not read\": " + c.Shown)) << log;
        EXPECT_TRUE(Contains(log, "Settings not saved: " + settings + " could not be read and is kept\n")) << log;
        EXPECT_TRUE(LauncherRun::WaitFor([&] { return FileExists(OtherRecord); }, TestWait::GenerousMs)) << log;
        struct stat after { };
        ASSERT_EQ(lstat(settings.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(ReadFile(settings), saved);
        }
        fs::remove_all(OtherInstall());
    }
}

// A data folder that fails its check (the user may not write there, or every user may) holds a
// pipe as its settings file and a version file: the start ends with its message within the bound,
// and nothing in the folder was opened.
TEST_F(SettingsFileTest, NothingInARefusedDataFolderIsOpened)
{
    struct Case {
        const char* Name;
        mode_t Mode;
        std::string Reason;
    };
    const Case cases[] = {
        {"not writable for the user", 0755, "Permission denied"},
        {"writable for every user", 0777, "every user may write in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string data = Dir.Sub(std::string("data-") + (c.Mode == 0777 ? "open" : "closed"));
        std::string install = data + "/Korvan/tavrin/deve/";
        fs::create_directories(install);
        ASSERT_EQ(mkfifo((install + "tavrin.cfg").c_str(), 0666), 0);
        ASSERT_TRUE(TestPeers::WriteFile(install + "version.txt", Full(NewClient)));
        ASSERT_EQ(chmod(install.c_str(), c.Mode), 0);
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, install.c_str(), IN_OPEN), 0);

        EXPECT_EQ(RunAsOtherUser({{"XDG_DATA_HOME", data}}), 73) << Errors();
        EXPECT_TRUE(Contains(Errors(), "The data folder cannot be used:\n" + install + "\n\n")) << Errors();
        EXPECT_TRUE(Contains(Errors(), c.Reason)) << Errors();
        std::vector<std::string> opened;
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
            for (char* at = events; at < events + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (!(event->mask & IN_ISDIR) && event->len > 0) opened.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        close(watch);
        EXPECT_EQ(opened, std::vector<std::string> {});
        EXPECT_FALSE(FileExists(OtherRecord));
    }
}

// A pipe where the log belongs, with nobody reading it: the start says that it keeps no log and
// goes on to the client within the bound, and the pipe stays.
TEST_F(SettingsFileTest, PipeInPlaceOfTheLogHoldsNoStart)
{
    const std::string log = OtherInstall() + "Logfiles/Launcher.log";
    fs::create_directories(OtherInstall() + "Logfiles");
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    ASSERT_TRUE(TestPeers::ChownTree(OtherHome, "nobody"));

    EXPECT_EQ(RunAsOtherUser(), 0) << Errors();
    EXPECT_TRUE(Contains(Errors(), "The log " + log + " cannot be written (")) << Errors();
    EXPECT_TRUE(LauncherRun::WaitFor([&] { return FileExists(OtherRecord); }, TestWait::GenerousMs)) << Errors();
    struct stat after { };
    ASSERT_EQ(lstat(log.c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));
}
