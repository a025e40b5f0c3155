/*
 * Tests the launcher's Environment: the paths and defaults it derives, how SaveSettings writes the
 * config file and a fresh Environment reads it back, the version gate that drops old configs, how
 * command-line options pick the backend, how credentials are encrypted, how display names are
 * localized, how proxy lists are built, and the refusal texts about folders that other users
 * control. Every test starts with XDG_DATA_HOME set to the test data home, a freshly loaded test
 * deployment, an empty option list and no config file, so each constructed Environment starts from
 * the same state unless the test writes a config first. Round trips are checked by saving and then
 * constructing a second Environment. The signer test runs a signed copy of this same binary with
 * one test picked through an environment variable.
 */
#include "Pellant/Environment.h"
#include "Base/CommandLine.h"
#include "Base/FileSystem.h"
#include "Pellant/Credentials.h"
#include "Pellant/Deployment.h"
#include "Pellant/LocalizedTexts.h"
#include "Platform/UiHeadless.h"
#include "Support/LauncherPeers.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/SigningFixture.h"
#include "Support/TestDeployment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

using LauncherTest::DataHome;
using LauncherTest::SetOptions;

// Expected install path under the data home, with a trailing slash as Environment reports folders,
// so a file name can be appended directly, as in InstallFolder() + "tavrin.cfg".
std::string InstallFolder()
{
    return DataHome() + "/Korvan/tavrin/deve/";
}

std::string ConfigPath()
{
    return InstallFolder() + "tavrin.cfg";
}

// getline drops each separator and yields no empty last element for a trailing newline, so a saved
// file "a\nb\n" compares equal to {"a", "b"}.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class EnvironmentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The third argument 1 overwrites any inherited value; this runs once per suite, before
        // GetLocalAppDataPath is checked, and the assertion shows that it resolves from
        // XDG_DATA_HOME with a trailing slash.
        setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
        ASSERT_EQ(std::string(GetLocalAppDataPath()), DataHome() + "/");
    }

    void SetUp() override
    {
        // Each test loads a deployment from its own temporary folder with PortalHost set; that
        // host is the default backend the BackendUrl expectations below rely on.
        ASSERT_FALSE(LoadTestDeployment(Deployments.Path(), {{"PortalHost", "portal.example.test"}}).empty());
        InitLocalization(LanguageEnglish);
        // Clears the options so one test's SetOptions call never reaches the next test.
        SetOptions({});
        // Without a config file, an Environment built without WriteConfig loads nothing; unlink
        // fails harmlessly when the file is already gone.
        unlink(ConfigPath().c_str());
    }

    void TearDown() override
    {
        // Undoes the command-line and deployment state so the next SetUp starts from scratch.
        FreeCommandLineBuffers();
        ResetDeployment();
    }

    // ASSERT_TRUE inside a helper returns only from the helper, so the calling test is marked
    // failed but keeps running.
    void WriteConfig(const std::string& text) { ASSERT_TRUE(TestPeers::WriteFile(ConfigPath(), text)); }

    TestPeers::TempFolder Deployments;
};

}  // namespace

TEST_F(EnvironmentTest, PathsAndDefaultsWithoutConfigFile)
{
    LogCapture log;
    // The constructor does all the work checked below: it derives the paths, creates the Logfiles
    // folder, loads the config, reads the certificate and picks the backend.
    Environment env;
    EXPECT_STREQ(env.InstallFolder.CStr(), InstallFolder().c_str());
    EXPECT_STREQ(env.DataFolder.CStr(), InstallFolder().c_str());
    EXPECT_STREQ(env.ConfigFile.CStr(), ConfigPath().c_str());
    EXPECT_STREQ(env.LogFolder.CStr(), (InstallFolder() + "Logfiles/").c_str());
    EXPECT_STREQ(env.LogFile.CStr(), (InstallFolder() + "Logfiles/Launcher.log").c_str());
    EXPECT_STREQ(env.VersionFile.CStr(), (InstallFolder() + "version.txt").c_str());
    EXPECT_STREQ(env.ClientFolder.CStr(), (InstallFolder() + "Tavrin Client").c_str());
    EXPECT_STREQ(env.ClientLogFile.CStr(), (InstallFolder() + "Logfiles/Client_crash_log_currently_open.txt").c_str());
    EXPECT_STREQ(env.ClientExeName.CStr(), "Tavrin.exe");
    EXPECT_STREQ(env.OwnExePath.CStr(), (std::string(GetExecutableDirectory()) + GetExecutableName()).c_str());
    // MediaPath stays empty when no option sets it.
    EXPECT_EQ(env.MediaPath.Length, 0u);
    EXPECT_TRUE(TestPeers::FileExists(InstallFolder() + "Logfiles"));

    // With no file there is no ConfigVersion, so the version gate fails and logs the fresh-start
    // line.
    EXPECT_EQ(env.ConfigVersion.Length, 0u);
    EXPECT_TRUE(log.Contains("Ignoring old config, starting fresh with SSO support.\n"));
    EXPECT_EQ(env.Mode, 2);
    EXPECT_EQ(env.CustomHttpProxy.Type, ProxyType::Http);
    EXPECT_EQ(env.CustomHttpsProxy.Type, ProxyType::Https);
    EXPECT_EQ(env.CustomHttpProxy.Port, 80);
    EXPECT_EQ(env.WorkingHttpProxy.Type, ProxyType::None);
    EXPECT_FALSE(env.ExpertModeEntered || env.UpstreamWarningShown || env.SkipDirectConnection);

    // The test program carries no signature.
    EXPECT_TRUE(log.Contains("WARNING: Failed to retrieve certificate details.\n"));
    EXPECT_EQ(env.CertificateSerial.Length + env.CertificateIssuer.Length + env.CertificateSubject.Length, 0u);

    // With neither -backend nor -infoip given, the host comes from the deployment's PortalHost,
    // with https and port 443.
    EXPECT_STREQ(env.BackendUrl.CStr(), "https://portal.example.test");
    EXPECT_EQ(env.BackendPort, 443);
    EXPECT_EQ(env.JoinSessionId, 0);
    // Every display-name slot gets the same default name when no localized list is set.
    for (const String& name : env.DisplayNames) EXPECT_STREQ(name.CStr(), "Korvan tavrin \xC2\xAE");
}

TEST_F(EnvironmentTest, FirstSaveWritesAllKeysInOrder)
{
    Environment env;
    // SaveSettings stamps ConfigVersion with the running executable's version before writing, as
    // the next check shows.
    env.SaveSettings();
    std::string version = env.GetPellantVersion().CStr();
    EXPECT_STREQ(env.ConfigVersion.CStr(), version.c_str());
    // The key order and the "Key = value" spelling are part of the file format; empty values still
    // get the space after "=".
    std::vector<std::string> expected = {"Mode = 2", "CustomHttpProxy.Host = ", "CustomHttpProxy.Port = 80",
        "CustomHttpsProxy.Host = ", "CustomHttpsProxy.Port = 80",
        "CustomPacFileURL = ", "CustomUserAgent = ", "WorkingHttpProxy.Host = ", "WorkingHttpProxy.Port = 80",
        "WorkingHttpProxy.Username = ", "WorkingHttpProxy.Password = ", "WorkingHttpsProxy.Host = ",
        "WorkingHttpsProxy.Port = 80",
        "WorkingHttpsProxy.Username = ", "WorkingHttpsProxy.Password = ", "ExpertModeEntered = 0",
        "UpstreamWarningShown = 0", "ConfigVersion = " + version, "SkipDirectConnection = 0"};
    EXPECT_EQ(Lines(TestPeers::ReadFile(ConfigPath())), expected);

    struct stat info;
    ASSERT_EQ(stat(ConfigPath().c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits; 0600 means owner read and write only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // it may hold proxy credentials

    // The saved version passes the gate: the next start keeps the settings.
    env.Mode = 3;
    env.SaveSettings();
    // The log capture starts after both saves, so only the second constructor's output is checked.
    LogCapture log;
    Environment next;
    EXPECT_EQ(next.Mode, 3);
    EXPECT_FALSE(log.Contains("Ignoring old config"));
}

TEST_F(EnvironmentTest, VersionOfTheOwnExecutable)
{
    Environment env;
    // 2021.3.9.412 is written 2021.03.09.412; here the build's version.
    std::string version = env.GetPellantVersion().CStr();
    // The year is four digits and month and day are two, so plain string comparison orders
    // versions correctly in these fields: "2021.03.09" < "2021.10.01", while unpadded "2021.3.9"
    // would sort after "2021.10.1".
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]+"))) << version;
    EXPECT_GE(version, std::string(OldestAcceptedConfigVersion));

    TestPeers::TempFolder dir;
    std::string copy = dir.Path() + "/Pellant";
    // The copy of the running binary gets a version stamped in by the script; the expected result
    // shows that GetPellantVersion zero-pads month and day, turning 2021.3.9.412 into
    // 2021.03.09.412.
    ASSERT_TRUE(TestPeers::WriteFile(copy, TestPeers::ReadFile("/proc/self/exe")));
    ASSERT_EQ(TestPeers::RunCommand(
                  {"/usr/bin/python3", TestPeers::PeersFolder() + "/stamp-version.py", copy, "2021.3.9.412"}),
        0);
    env.OwnExePath = copy.c_str();
    EXPECT_STREQ(env.GetPellantVersion().CStr(), "2021.03.09.412");

    LogCapture log;
    env.OwnExePath = (dir.Path() + "/missing").c_str();
    EXPECT_STREQ(env.GetPellantVersion().CStr(), "0.0.0.0");
    EXPECT_TRUE(log.Contains("GetFileVersionInfoSizeW failed: size = 0\n"));

    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/python3", TestPeers::PeersFolder() + "/stamp-version.py", copy,
                  "2021.3.9.412", "--bad-signature"}),
        0);
    log.Clear();
    env.OwnExePath = copy.c_str();
    EXPECT_STREQ(env.GetPellantVersion().CStr(), "0.0.0.0");
    EXPECT_EQ(log.Text(), "");
}

TEST_F(EnvironmentTest, BackendUrlRules)
{
    struct Case {
        std::vector<std::string> args;
        const char* url;
        int port;
        int join;
    } cases[] = {
        {{}, "https://portal.example.test", 443, 0},
        {{"-backend", "backend.example.test/"}, "https://backend.example.test", 443, 0},
        {{"-backend", "backend.example.test/", "-backendport", "80"}, "http://backend.example.test", 80, 0},
        {{"-backend", "HTTP://Backend.example.test"}, "HTTP://Backend.example.test", 443, 0},
        {{"-backend", "https://backend.example.test//"}, "https://backend.example.test/", 443, 0},
        {{"-infoip", "info.example.test", "-backend", "backend.example.test"}, "https://info.example.test", 443, 0},
        {{"-backendport", "8443", "-infoport", "9443", "-backend", "b.test"}, "https://b.test", 9443, 0},
        {{"-backendport", "-infoport", "8080"}, "https://portal.example.test", 8080, 0},
        {{"-backendport"}, "https://portal.example.test", 443, 0},
        {{"-backend", "b.test -join 5", "-join", "17"}, "https://b.test", 443, 17},
        {{"-backend", " -leading blank"}, "https://", 443, 0},  // the scheme comes first, then the cut
        {{"-backend"}, "https://", 443, 0},
        {{"-infoip", "-backendport", "80"}, "http://", 80, 0},
        {{"-join", "abc"}, "https://portal.example.test", 443, 0},
    };
    // The cases show the rules: https is added unless the port is 80; a scheme that is already
    // typed stays as written; one trailing slash is cut ("//" becomes "/"); -infoip wins over
    // -backend and -infoport over -backendport; an option whose next token starts with '-' gets no
    // value; a value is cut at its first blank ("b.test -join 5" becomes "b.test"); a -join that
    // is not numeric gives 0.
    for (const Case& c : cases) {
        // Options are set before construction because the constructor reads them.
        SetOptions(c.args);
        Environment env;
        std::string args;
        // Joins the arguments only for the failure message, so a failing case names its own
        // options.
        for (const std::string& a : c.args) args += a + " ";
        EXPECT_STREQ(env.BackendUrl.CStr(), c.url) << args;
        EXPECT_EQ(env.BackendPort, c.port) << args;
        EXPECT_EQ(env.JoinSessionId, c.join) << args;
    }
}

TEST_F(EnvironmentTest, CredentialsAreSavedEncryptedAndOnlyWhenKept)
{
    {
        Environment env;
        env.WorkingHttpProxy.Host = "proxy.example.test";
        env.WorkingHttpProxy.Port = 3128;
        // The backslash, colon and blank check that the encoding keeps characters that matter to
        // the "Key = value" format.
        env.WorkingHttpProxy.User = "DOMAIN\\user: one";
        env.WorkingHttpProxy.Password = "p@ss word";
        env.WorkingHttpProxy.SaveCredentials = true;
        env.WorkingHttpsProxy.Host = "secure.example.test";
        env.WorkingHttpsProxy.Port = 50000;
        env.WorkingHttpsProxy.User = "not kept";
        env.WorkingHttpsProxy.Password = "not kept either";
        env.WorkingHttpsProxy.SaveCredentials = false;
        // SaveSettings encrypts only for the saved file; the next two checks show the fields in
        // memory are left as plain text.
        env.SaveSettings();
        // In memory the plain credentials stay, kept or not.
        EXPECT_STREQ(env.WorkingHttpProxy.User.CStr(), "DOMAIN\\user: one");
        EXPECT_STREQ(env.WorkingHttpsProxy.Password.CStr(), "not kept either");
    }
    std::string text = TestPeers::ReadFile(ConfigPath());
    // Neither plain credential reaches the file; "kept" catches both Https values, which are never
    // saved because SaveCredentials is false.
    EXPECT_EQ(text.find("user: one"), std::string::npos);
    EXPECT_EQ(text.find("p@ss"), std::string::npos);
    EXPECT_EQ(text.find("kept"), std::string::npos);
    // The port is written in signed 16-bit form, 50000 - 65536 = -15536, and loading turns it back
    // into 50000, as checked below.
    EXPECT_NE(text.find("WorkingHttpsProxy.Port = -15536\n"), std::string::npos);
    // Encryption with key and IV pair 0 gives the same output for the same input, so the exact
    // saved line can be rebuilt here.
    EXPECT_NE(
        text.find("WorkingHttpProxy.Username = " +
            std::string(EncryptString("DOMAIN\\user: one", TestCredentialKeys[0], TestCredentialIVs[0]).CStr()) + "\n"),
        std::string::npos);
    // With SaveCredentials false the key is still written, with an empty value.
    EXPECT_NE(text.find("WorkingHttpsProxy.Username = \n"), std::string::npos);

    // A new Environment decrypts the saved pair; SaveCredentials comes back true because both user
    // and password were loaded.
    Environment env;
    EXPECT_STREQ(env.WorkingHttpProxy.Host.CStr(), "proxy.example.test");
    EXPECT_EQ(env.WorkingHttpProxy.Port, 3128);
    EXPECT_STREQ(env.WorkingHttpProxy.User.CStr(), "DOMAIN\\user: one");
    EXPECT_STREQ(env.WorkingHttpProxy.Password.CStr(), "p@ss word");
    EXPECT_TRUE(env.WorkingHttpProxy.SaveCredentials);
    // The proxy type follows from the slot each proxy was loaded into.
    EXPECT_EQ(env.WorkingHttpProxy.Type, ProxyType::Http);
    EXPECT_EQ(env.WorkingHttpsProxy.Port, 50000);
    EXPECT_EQ(env.WorkingHttpsProxy.User.Length, 0u);
    EXPECT_FALSE(env.WorkingHttpsProxy.SaveCredentials);
    EXPECT_EQ(env.WorkingHttpsProxy.Type, ProxyType::Https);
    EXPECT_TRUE(env.Reload());
}

TEST_F(EnvironmentTest, ValuesThatDoNotDecryptAndHalfCredentials)
{
    // A value encrypted with pair 0 decrypts; one made with pair 2 and a plain-text value both
    // fail and load as empty. The 2020.01.01.1 version passes the gate, as the kept Mode 3 shows.
    std::string user = EncryptString("alice", TestCredentialKeys[0], TestCredentialIVs[0]).CStr();
    std::string foreign = EncryptString("bob", TestCredentialKeys[2], TestCredentialIVs[2]).CStr();
    WriteConfig("Mode = 3\nWorkingHttpProxy.Host = p.test\nWorkingHttpProxy.Username = " + user +
        "\nWorkingHttpProxy.Password = \nWorkingHttpsProxy.Username = plain text\n"
        "WorkingHttpsProxy.Password = " +
        foreign + "\nConfigVersion = 2020.01.01.1\n");
    Environment env;
    EXPECT_EQ(env.Mode, 3);
    EXPECT_STREQ(env.WorkingHttpProxy.User.CStr(), "alice");
    // A user without a password does not count as saved credentials.
    EXPECT_FALSE(env.WorkingHttpProxy.SaveCredentials);  // no password
    EXPECT_EQ(env.WorkingHttpsProxy.User.Length, 0u);
    EXPECT_EQ(env.WorkingHttpsProxy.Password.Length, 0u);  // made with another pair
    // Loading this file again reports false, though the constructor still applied the readable
    // values above.
    EXPECT_FALSE(env.LoadSettings());

    // Because SaveCredentials is false, saving writes an empty username while "alice" stays in
    // memory.
    env.SaveSettings();
    EXPECT_NE(TestPeers::ReadFile(ConfigPath()).find("WorkingHttpProxy.Username = \n"), std::string::npos);
    EXPECT_STREQ(env.WorkingHttpProxy.User.CStr(), "alice");
}

TEST_F(EnvironmentTest, ConfigFromAnOlderVersionStartsFresh)
{
    // Version 2017.07.11.5214 fails the gate, so the fields the fresh-start defaults cover are
    // reset after loading.
    WriteConfig("Mode = 3\nCustomHttpProxy.Host = custom.test\nCustomHttpProxy.Port = 8080\n"
                "CustomPacFileURL = http://pac.test/p.pac\nCustomUserAgent = agent\n"
                "WorkingHttpProxy.Host = working.test\nExpertModeEntered = 1\nSkipDirectConnection = 1\n"
                "ConfigVersion = 2017.07.11.5214\n");
    LogCapture log;
    Environment env;
    EXPECT_TRUE(log.Contains("Ignoring old config, starting fresh with SSO support.\n"));
    EXPECT_EQ(env.Mode, 2);
    EXPECT_FALSE(env.ExpertModeEntered);
    EXPECT_FALSE(env.SkipDirectConnection);
    EXPECT_EQ(env.WorkingHttpProxy.Host.Length, 0u);
    // What the defaults do not cover keeps the loaded values.
    EXPECT_STREQ(env.CustomHttpProxy.Host.CStr(), "custom.test");
    EXPECT_EQ(env.CustomHttpProxy.Port, 8080);
    EXPECT_STREQ(env.CustomPacFileURL.CStr(), "http://pac.test/p.pac");
    EXPECT_STREQ(env.CustomUserAgent.CStr(), "agent");
    // ConfigVersion keeps the old value until a save stamps the current one.
    EXPECT_STREQ(env.ConfigVersion.CStr(), "2017.07.11.5214");
}

TEST_F(EnvironmentTest, SkipDirectConnectionStaysOnOnceSaved)
{
    // The option turns the flag on for this run and the save stores it.
    SetOptions({"-SkipDirectConnection"});
    {
        Environment env;
        EXPECT_TRUE(env.SkipDirectConnection);
        env.SaveSettings();
    }
    SetOptions({});
    // Started without the option, the flag is still on because of the saved value alone.
    Environment env;
    EXPECT_TRUE(env.SkipDirectConnection);
}

TEST_F(EnvironmentTest, NoLogAndOpeningTheLog)
{
    // The headless backend records every document opened, across both scopes below.
    Ui::HeadlessBackend ui;
    {
        Environment env;
        // Opens the log file path derived from the install folder.
        env.OpenLogFile();
        EXPECT_EQ(ui.OpenedDocuments(), std::vector<std::string> {InstallFolder() + "Logfiles/Launcher.log"});
    }
    // -nolog leaves LogFile empty, and OpenLogFile then opens nothing, so the count stays at the
    // one from the first scope.
    SetOptions({"-nolog"});
    Environment env;
    EXPECT_EQ(env.LogFile.Length, 0u);
    env.OpenLogFile();
    EXPECT_EQ(ui.OpenedDocuments().size(), 1u);
}

// A page or file is opened for the user only while the user's folders are this user's own:
// root with a user's HOME would have the browser write there as root.
TEST_F(EnvironmentTest, NothingIsOpenedWithAnotherUsersHome)
{
    // Handing a folder to nobody needs root, and the refusal only applies to a process running as
    // root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Ui::HeadlessBackend ui;
    LogCapture log;
    TestPeers::TempFolder homes;
    std::string other = homes.Sub("other");
    // "other" now belongs to nobody, while "own" stays owned by the running user.
    ASSERT_TRUE(TestPeers::ChownTree(other, "nobody"));
    // HOME is saved so it can be restored, or unset if it was unset, before the expectations, even
    // when they fail.
    const char* saved = getenv("HOME");
    std::string savedHome = saved ? saved : "";
    setenv("HOME", homes.Sub("own").c_str(), 1);
    OpenForUser("https://portal.example.test/a");
    setenv("HOME", other.c_str(), 1);
    OpenForUser("https://portal.example.test/b");
    if (saved)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(ui.OpenedDocuments(), std::vector<std::string> {"https://portal.example.test/a"});
    // The log names the refused URL and the foreign HOME with a trailing slash.
    EXPECT_TRUE(log.Contains("Not opening https://portal.example.test/b: " + other +
        "/ belongs to another user, whose files the opening program would change\n"))
        << log.Text();
}

// Without a program that opens files the log cannot be shown: the log says why and a message
// names the file, in the user's language.
TEST_F(EnvironmentTest, LogThatNoProgramCanShowIsNamedInAMessage)
{
    struct LanguageCase {
        int Language;
        const char* Caption;
        const char* Text;
    };
    const LanguageCase cases[] = {
        {LanguageEnglish, "Log file", "The log file cannot be shown.\nYou find it at:\n"},
        {LanguageGerman, "Logdatei", "Die Logdatei kann nicht angezeigt werden.\nSie finden sie unter:\n"},
    };
    Ui::HeadlessBackend ui;
    // The pid makes the opener name one that cannot exist, so opening the log fails and the
    // message box is the fallback.
    ui.SetOpener("no-such-opener-" + std::to_string(getpid()));
    Environment env;
    std::string path = InstallFolder() + "Logfiles/Launcher.log";
    for (const LanguageCase& c : cases) {
        SCOPED_TRACE(c.Caption);
        InitLocalization(c.Language);
        LogCapture log;
        size_t shown = ui.MessageBoxes().size();
        // The answer is queued by caption before the box is shown, so the headless backend does
        // not wait for a user.
        ui.AnswerMessageBox(Ui::IDOK, c.Caption);
        // The owner window 7 is passed through to the box, as box.Owner shows.
        env.OpenLogFile(7);
        ASSERT_EQ(ui.MessageBoxes().size(), shown + 1);
        Ui::MessageBoxRecord box = ui.MessageBoxes().back();
        EXPECT_EQ(box.Caption, c.Caption);
        EXPECT_EQ(box.Text, c.Text + path);
        EXPECT_EQ(box.Owner, 7u);
        EXPECT_TRUE(box.Scripted);
        EXPECT_TRUE(log.Contains("The log file " + path + " cannot be shown (no xdg-open on PATH)")) << log.Text();
    }
    // Restores English so later tests see the default language.
    InitLocalization(LanguageEnglish);
}

// The install folder is made when missing; one that cannot be made or written is named with
// the system's reason.
TEST_F(EnvironmentTest, PrepareInstallFolderNamesTheFolderAndTheReason)
{
    Environment env;
    String folder, reason;
    std::string parent = DataHome() + "/Korvan/tavrin";
    // Removing the whole parent means PrepareInstallFolder must create the missing intermediate
    // folders too.
    ASSERT_EQ(system(("rm -rf '" + parent + "'").c_str()), 0);
    EXPECT_TRUE(env.PrepareInstallFolder(folder, reason));
    EXPECT_TRUE(TestPeers::FileExists(InstallFolder()));

    // A file where the install folder belongs.
    ASSERT_EQ(system(("rm -rf '" + parent + "'").c_str()), 0);
    // A regular file at the folder's path makes creating the folder fail with ENOTDIR, and both
    // the folder and the system's text for that error are reported.
    ASSERT_TRUE(TestPeers::WriteFile(parent + "/deve", "not a folder"));
    EXPECT_FALSE(env.PrepareInstallFolder(folder, reason));
    EXPECT_STREQ(folder.CStr(), InstallFolder().c_str());
    EXPECT_STREQ(reason.CStr(), SystemErrorText(ENOTDIR).c_str());
    // Once the file is gone the call succeeds again, so a failure leaves no state behind.
    ASSERT_EQ(unlink((parent + "/deve").c_str()), 0);
    EXPECT_TRUE(env.PrepareInstallFolder(folder, reason));
}

// A refusal names every entry with what to change, so that one round of changes is enough:
// folders that take the same command as one command (a long list's trees by one recursive
// command each, the count of the rest said), a mount by the user who mounted it, a link into a
// shared folder by the link with a folder of the user's own as the way out; in both languages.
TEST_F(EnvironmentTest, RefusalReasonNamesEveryEntryWithItsChange)
{
    using How = Platform::ForeignControl;
    // Builds an entry from a path, how it is controlled, an id and the tree it lies in; the second
    // field is always 0 here.
    auto entry = [](const std::string& path, How how, unsigned id = 0, const std::string& tree = "") {
        Platform::ForeignEntry found {path, 0, how, id};
        found.Tree = tree;
        return found;
    };
    // The expected texts show id 65534 named "nobody" on this system.
    Platform::ForeignEntry mount = entry("/srv/their files", How::Mount, 65534);
    mount.Owner = 65534;
    Platform::ForeignEntry unknownMount = entry("/srv/fuse", How::Mount, Platform::UnknownMounter);
    unknownMount.Owner = Platform::UnknownMounter;
    Platform::ForeignEntry outsideMount = entry("/srv/fuse", How::Mount, 1001);
    outsideMount.Owner = 1001;
    outsideMount.OutsideNamespace = true;
    Platform::ForeignEntry shared = entry("/srv/shared", How::Everyone);
    shared.Link = "/d/deve/Tavrin Client";
    shared.LinkTarget = "/srv/shared/client";
    // The suggested way out is a folder named after the effective user, quoted for the shell.
    std::string own = "'/srv/shared/" + Platform::UserName(geteuid()) + "'";
    // 13 entries in all: 12 writable by everyone (/h, /h/it's and f1 to f10 under the tree /h/d)
    // and one access-list entry. The message lists 8 of the 12 and adds "and 4 more"; the ten
    // under /h/d share one "chmod -R" on the tree, while /h and /h/it's get single quotes, the
    // inner quote written as '\''.
    std::vector<Platform::ForeignEntry> several = {
        entry("/h", How::Everyone), entry("/h/it's", How::Everyone), entry("/h/d/a", How::AclUser, 65534, "/h/d")};
    for (int i = 1; i <= 10; ++i) several.push_back(entry("/h/d/f" + std::to_string(i), How::Everyone, 0, "/h/d"));
    // Ten entries that each need their own paragraph: the message holds eight and counts the other
    // two.
    std::vector<Platform::ForeignEntry> owners;
    for (int i = 1; i <= 10; ++i) {
        owners.push_back(entry("/o/" + std::to_string(i), How::Owner, 65534));
        owners.back().Owner = 65534;
    }
    // Shared lead-in that follows the count in the English cases that list several entries.
    const std::string header =
        " of the folders and links on its way or in it. Once all of them are changed as said below, start again; "
        "or use another data folder (set XDG_DATA_HOME to it).\n\n";
    // Tail shared by each paragraph about an entry owned by nobody.
    const std::string ownedByNobody =
        ", an owner that may stand for a user this system cannot see (as on a network share without user mapping, or "
        "outside a sandbox).\nPlease use another data folder: set XDG_DATA_HOME to a folder of your own and start "
        "again.";
    struct Case {
        const char* Name;
        int Language;
        std::vector<Platform::ForeignEntry> Found;
        std::string Reason;
    };
    const Case cases[] = {
        {"mount", LanguageEnglish, {mount},
            "The folder /srv/their files is a file system that the user nobody mounted: that user decides what it "
            "holds and where writes there go, whatever owners it shows.\nPlease use a data folder outside it (set "
            "XDG_DATA_HOME to it), or have that user or root unmount it."},
        {"mount in German", LanguageGerman, {mount},
            "Der Ordner /srv/their files ist ein Dateisystem, das der Benutzer nobody eingehängt hat: Dieser Benutzer "
            "bestimmt, was es enthält und wohin Schreibzugriffe dort gehen, welche Besitzer es auch zeigt.\nBitte "
            "verwenden Sie einen Datenordner außerhalb davon (setzen Sie XDG_DATA_HOME darauf) oder lassen Sie es von "
            "diesem Benutzer oder root aushängen."},
        {"mount whose user cannot be told", LanguageEnglish, {unknownMount},
            "The folder /srv/fuse lies on a FUSE file system, and the launcher cannot tell who mounted it (that needs "
            "the mount table in /proc): another user would decide what it holds, whatever owners it shows.\nPlease "
            "use a data folder outside it (set XDG_DATA_HOME to it), or start the launcher where /proc is mounted."},
        {"mount of a user outside the namespace", LanguageEnglish, {outsideMount},
            "The folder /srv/fuse is a file system that a user outside this sandbox mounted (user id 1001 there): "
            "that user decides what it holds and where writes there go, whatever owners it shows.\nPlease use a data "
            "folder outside it (set XDG_DATA_HOME to it)."},
        {"link into a shared folder", LanguageEnglish, {shared},
            "The link /d/deve/Tavrin Client leads to /srv/shared/client, in the folder /srv/shared, where other users "
            "may add entries of their own; the launcher makes its folders beside the one the link leads to.\nPlease "
            "make a folder of your own there (for example: mkdir -m 755 " +
                own + "), move /srv/shared/client into it and let the link lead there."},
        {"link into a shared folder in German", LanguageGerman, {shared},
            "Die Verknüpfung /d/deve/Tavrin Client führt zu /srv/shared/client im Ordner /srv/shared, in dem andere "
            "Benutzer eigene Einträge anlegen können; der Launcher legt seine Ordner neben dem an, zu dem die "
            "Verknüpfung führt.\nBitte legen Sie dort einen eigenen Ordner an (zum Beispiel: mkdir -m 755 " +
                own + "), verschieben Sie /srv/shared/client hinein und lassen Sie die Verknüpfung dorthin führen."},
        {"several", LanguageEnglish, several,
            "Other users may change 13" + header +
                "Every user may write in /h, /h/it's, /h/d/f1, /h/d/f2, /h/d/f3, /h/d/f4, /h/d/f5, /h/d/f6 and 4 more "
                "(standard error lists them all).\nTheir owner or root can take that away with: chmod o-w '/h' "
                "'/h/it'\\''s' && chmod -R o-w '/h/d'\n\nEntries of their access lists let the user nobody write in "
                "/h/d/a.\nTheir owner or root can remove them with: setfacl -x u:nobody '/h/d/a'"},
        {"several in German", LanguageGerman, several,
            "Andere Benutzer können 13 der Ordner und Verknüpfungen auf seinem Weg oder darin ändern. Sobald alle wie "
            "unten genannt geändert sind, starten Sie erneut; oder verwenden Sie einen anderen Datenordner (setzen "
            "Sie XDG_DATA_HOME darauf).\n\nJeder Benutzer darf in /h, /h/it's, /h/d/f1, /h/d/f2, /h/d/f3, /h/d/f4, "
            "/h/d/f5, /h/d/f6 und 4 weitere (die Standardfehlerausgabe nennt alle) schreiben.\nIhr Besitzer oder "
            "root kann das entziehen mit: chmod o-w '/h' '/h/it'\\''s' && chmod -R o-w '/h/d'\n\nEinträge ihrer "
            "Zugriffslisten erlauben dem Benutzer nobody, in /h/d/a zu schreiben.\nIhr Besitzer oder root kann sie "
            "entfernen mit: setfacl -x u:nobody '/h/d/a'"},
        {"more than a message holds", LanguageEnglish, owners,
            [&] {
                // Rebuilds the expected text for eight listed entries plus the count of the rest.
                std::string reason = "Other users may change 10" + header;
                for (int i = 1; i <= 8; ++i)
                    reason += "The folder /o/" + std::to_string(i) + " belongs to nobody" + ownedByNobody + "\n\n";
                return reason + "and 2 more (standard error lists them all)";
            }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        InitLocalization(c.Language);
        // RefusalReason is static, so it needs no Environment and depends only on the entries and
        // the current language.
        EXPECT_EQ(std::string(Environment::RefusalReason(c.Found).CStr()), c.Reason);
    }
    InitLocalization(LanguageEnglish);
}

TEST_F(EnvironmentTest, DisplayNames)
{
    // One Environment is reused, so each SetDisplayName must replace all six slots.
    Environment env;
    struct Case {
        const char* name;
        const char* slots[6];
    } cases[] = {
        {"Plain", {"Plain", "Plain", "Plain", "Plain", "Plain", "Plain"}},
        {"[localized]\nde=Name A\r\nfr=Name B", {"Name A", "Name A", "Name A", "Name A", "Name A", "Name B"}},
        {"[localized]\nen=X\nde=Y", {"X", "X", "Y", "X", "X", "X"}},
        {"[localized]\nen=first\nen= second \ncn=C", {"second", "second", "second", "C", "second", "second"}},
        {"[localized]\nxx=unknown", {"", "", "", "", "", ""}},
        {"[Localized]\nen=X",
            {"[Localized]\nen=X", "[Localized]\nen=X", "[Localized]\nen=X", "[Localized]\nen=X", "[Localized]\nen=X",
                "[Localized]\nen=X"}},
    };
    // The cases show: a plain name fills every slot; the header "[localized]" must match case
    // exactly, or the whole text is used as it stands; "\r" endings and blanks around a value are
    // removed; a later line for the same language wins; slot 2 takes de, slot 3 cn and slot 5 fr;
    // slots with no entry of their own take en when present, or "Name A" in the second case; only
    // unknown languages leave every slot empty.
    for (const Case& c : cases) {
        env.SetDisplayName(c.name);
        for (int i = 0; i < 6; i++) EXPECT_STREQ(env.DisplayNames[i].CStr(), c.slots[i]) << c.name << " slot " << i;
    }

    env.SetDisplayName("Before");
    LogCapture log;
    // Uppercase "EN" is not a known language, so that line is logged and skipped; the switch logs
    // the old and new names.
    env.SetDisplayName("[localized]\nen=After\nEN=ignored");
    EXPECT_TRUE(log.Contains("Unknown loca language for display name: EN=ignored\n"));
    EXPECT_TRUE(log.Contains("Switching displayname from 'Before' to 'After'\n"));
}

TEST_F(EnvironmentTest, ProxyListsFromCustomAndWorkingProxies)
{
    Environment env;
    env.Mode = 3;
    env.CustomHttpsProxy.Host = "custom.test";
    env.CustomHttpsProxy.Port = 8443;
    env.WorkingHttpProxy.Host = "working.test";
    env.WorkingHttpProxy.Port = 3128;
    env.WorkingHttpProxy.Type = ProxyType::Http;
    env.WorkingHttpProxy.User = "saved user";
    LogCapture log;
    // The custom https proxy goes into HttpsProxies and the working http proxy, with its user,
    // into HttpProxies; the working proxy is logged as a tab-indented host:port and then cleared.
    env.UpdateProxyList();
    ASSERT_EQ(env.HttpsProxies.Count(), 1u);
    ASSERT_EQ(env.HttpProxies.Count(), 1u);
    EXPECT_STREQ(env.HttpsProxies.Peek(0).Host.CStr(), "custom.test");
    EXPECT_STREQ(env.HttpProxies.Peek(0).User.CStr(), "saved user");
    EXPECT_EQ(env.WorkingHttpProxy.Host.Length, 0u);  // the network check sets it anew
    EXPECT_TRUE(log.Contains("\tworking.test:3128\n"));

    // The option is read when the list is rebuilt, not only at construction, since env already
    // exists; with -no-proxy both lists stay empty.
    SetOptions({"-no-proxy"});
    env.UpdateProxyList();
    EXPECT_EQ(env.HttpsProxies.Count() + env.HttpProxies.Count(), 0u);
}

// The signed copy's half of the test below. It is registered only inside that copy,
// so an ordinary run neither lists it nor shows it as skipped.
class SignerOfTheRunningImage : public EnvironmentTest {
public:
    // Derived from the fixture, so SetUp and TearDown run around it as for any other test here.
    explicit SignerOfTheRunningImage(std::string expected) : Expected(std::move(expected)) { }

    void TestBody() override
    {
        Environment env;
        // Joins serial, issuer and subject with "|" to match the expected string in one
        // comparison.
        EXPECT_EQ(std::string(env.CertificateSerial.CStr()) + "|" + env.CertificateIssuer.CStr() + "|" +
                env.CertificateSubject.CStr(),
            Expected);
    }

private:
    std::string Expected;
};

// Runs during static initialization, before gtest lists tests, so the test exists only when the
// variable is set.
[[maybe_unused]] const bool SignerCheckRegistered = [] {
    const char* expected = getenv("PELLANT_TEST_EXPECT_SIGNER");
    if (expected == nullptr) return false;
    // The factory captures its own copy of the expected text, so the string does not depend on the
    // environment after this point.
    testing::RegisterTest("EnvironmentTest", "SignerOfTheRunningImage", nullptr, nullptr, __FILE__, __LINE__,
        [value = std::string(expected)]() -> EnvironmentTest* { return new SignerOfTheRunningImage(value); });
    return true;
}();

TEST_F(EnvironmentTest, SignedLauncherKnowsItsOwnSigner)
{
    SigningFixture& fixture = SigningFixture::Get();
    ASSERT_TRUE(fixture.Ok());
    TestPeers::TempFolder dir;
    std::string copy = dir.Path() + "/EnvironmentTest";
    ASSERT_TRUE(TestPeers::WriteFile(copy, TestPeers::ReadFile("/proc/self/exe")));
    // Execute permission is needed before the copy can be signed and run.
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    std::string signedCopy = dir.Path() + "/Pellant";
    ASSERT_TRUE(fixture.Sign(copy, signedCopy, "highbit"));

    // The child process inherits this variable, and its static registration above reads it.
    setenv("PELLANT_TEST_EXPECT_SIGNER", "00b90a|Pellant Test Root|Korvan High Serial", 1);
    // The filter selects only the registered signer test; the child's output goes to run.log for
    // the checks below.
    int rc = TestPeers::RunCommand(
        {signedCopy, "--gtest_filter=EnvironmentTest.SignerOfTheRunningImage"}, dir.Path() + "/run.log");
    // Unset again so that nothing else in this process sees it.
    unsetenv("PELLANT_TEST_EXPECT_SIGNER");
    EXPECT_EQ(rc, 0) << TestPeers::ReadFile(dir.Path() + "/run.log");
    // A filter that matches no test still exits with 0, so the passed line proves the signer test
    // actually ran.
    EXPECT_NE(TestPeers::ReadFile(dir.Path() + "/run.log").find("[  PASSED  ] 1 test"), std::string::npos);
}
