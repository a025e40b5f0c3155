// The built launcher with its real window under an X server, its dialogs answered with keys
// as a user types them (xdotool): the proxy credentials a user saved are used on the next start
// without asking, and asked again with the saved name when the proxy refuses them; Cancel in
// the network settings checks the network again; a port left in the greyed-out custom fields
// does not keep the script from being saved.
#include "Base/Encoders.h"
#include "Pellant/Credentials.h"
#include "Pellant/Deployment.h"
#include "Pellant/NetworkSettingsDlg.h"
#include "Platform/Process.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::Count;
using LauncherRun::WaitFor;

const char* const Xdotool = "/usr/bin/xdotool";
const char* const ProxyUser = "proxyuser";
const char* const ProxyPassword = "proxy pass";
const char* const CredentialsTitle = "^Proxy-Authentication$";
const char* const NetworkErrorTitle = "^Network error$";
const char* const SettingsTitle = " - Options$";

class NetworkDialogsTest : public LauncherRunFixture {
protected:
    NetworkDialogsTest()
        : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Dialogs",
              {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "GDK_DPI_SCALE"}})
    { }

    void SetUp() override
    {
        LauncherRunFixture::SetUp();
        if (HasFatalFailure()) return;
        if (access(Xdotool, X_OK) != 0) GTEST_SKIP() << Xdotool << " is missing: no keys can be typed";
        std::string display = SavedVariable("DISPLAY");
        if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
        if (!X.Ensure()) GTEST_SKIP() << "no X server";
        // One full archive, and the newest launcher, so that no self-update starts another one.
        for (const auto& entry : fs::directory_iterator(Www + "tavrin/deve/client"))
            if (Contains(entry.path().filename().string(), "_base_")) fs::remove(entry.path());
        fs::copy_file(NewestLauncher(), Launcher, fs::copy_options::overwrite_existing);
        setenv("LANG", "en_US.UTF-8", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }

    void TearDown() override
    {
        LauncherRunFixture::TearDown();
        // Xvfb of this test goes with it.
        if (SavedVariable("DISPLAY").empty()) unsetenv("DISPLAY");
        unsetenv("GSETTINGS_BACKEND");
    }

    bool Script(const std::string& json) { return TestPeers::ScriptReleaseServer(Server, json); }

    // The visible windows whose title matches the pattern.
    std::vector<std::string> Windows(const std::string& title)
    {
        std::string out = Root + "xdotool-search.txt";
        fs::remove(out);
        TestPeers::RunCommand({Xdotool, "search", "--onlyvisible", "--name", title}, out);
        std::vector<std::string> ids;
        std::istringstream lines(TestPeers::ReadFile(out));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(line);
        return ids;
    }

    // The window once it is shown; empty when it did not come.
    std::string WaitForWindow(const std::string& title, int timeoutMs = 90000)
    {
        std::string id;
        WaitFor(
            [&] {
                std::vector<std::string> ids = Windows(title);
                if (!ids.empty()) id = ids.front();
                return !id.empty();
            },
            timeoutMs);
        return id;
    }

    // Gives the window the keyboard and types: each entry a key name, or text after "type:".
    void Keys(const std::string& window, const std::vector<std::string>& keys)
    {
        // xdotool's type takes every argument after it as text: one run per entry.
        std::vector<std::vector<std::string>> runs = {{Xdotool, "windowfocus", window, "sleep", "0.3"}};
        for (const std::string& key : keys) {
            if (key.rfind("type:", 0) == 0)
                runs.push_back({Xdotool, "type", "--delay", "30", key.substr(5)});
            else
                runs.push_back({Xdotool, "key", key, "sleep", "0.2"});
        }
        std::string out = Root + "xdotool-keys.txt";
        for (const std::vector<std::string>& argv : runs) {
            fs::remove(out);
            EXPECT_EQ(TestPeers::RunCommand(argv, out), 0) << argv[1] << ": " << TestPeers::ReadFile(out);
        }
    }

    // A click in the middle of a control of the network settings, where its template puts it.
    void ClickSetting(const std::string& window, int id)
    {
        for (const Ui::ControlTemplate& control : NetworkSettingsDlg::Template().Controls) {
            if (control.Id != id) continue;
            const Ui::Rect& r = control.Bounds;
            std::string out = Root + "xdotool-click.txt";
            fs::remove(out);
            EXPECT_EQ(
                TestPeers::RunCommand({Xdotool, "mousemove", "--window", window, std::to_string((r.Left + r.Right) / 2),
                                          std::to_string((r.Top + r.Bottom) / 2), "click", "1", "sleep", "0.3"},
                    out),
                0)
                << TestPeers::ReadFile(out);
            return;
        }
        ADD_FAILURE() << "no control " << id;
    }

    // A start whose network check fails, answered Yes: the network settings window once it shows.
    std::string SettingsAfterTheNetworkError(std::unique_ptr<Platform::Process>& process)
    {
        EXPECT_TRUE(Script(R"({"/connectiontest.html": {"status": 404}})"));
        process = StartLauncher();
        if (!process) return "";
        std::string question = WaitForWindow(NetworkErrorTitle);
        EXPECT_FALSE(question.empty()) << LauncherLog();
        if (question.empty()) return "";
        Keys(question, {"Return"});
        std::string settings = WaitForWindow(SettingsTitle);
        EXPECT_FALSE(settings.empty()) << LauncherLog();
        return settings;
    }

    std::string Config() const { return TestPeers::ReadFile(Install() + "tavrin.cfg"); }

    // The config of a user who chose the proxy; ConfigVersion keeps it from being taken as old.
    void WriteConfig(const std::string& lines)
    {
        ASSERT_TRUE(TestPeers::WriteFile(Install() + "tavrin.cfg", lines + "ConfigVersion = 2026.01.01.1\n"));
    }

    // A config value enciphered with the deployment's keys, as the launcher saves it.
    std::string Encrypted(const char* text, CredentialKeyPair pair)
    {
        EXPECT_TRUE(LoadDeployment(String((Root + "run/deployment.cfg").c_str())));
        std::string value = EncryptString(text, pair).CStr();
        ResetDeployment();
        return value;
    }

    // Runs the launcher to its end while nobody answers a credentials dialog: how many showed.
    int RunCountingCredentialDialogs(const std::vector<std::string>& variables = {})
    {
        std::vector<std::pair<std::string, std::string>> vars;
        for (size_t i = 0; i + 1 < variables.size(); i += 2) vars.emplace_back(variables[i], variables[i + 1]);
        fs::remove(ClientOutput);
        auto process = StartLauncher({}, {.Variables = vars});
        EXPECT_TRUE(process);
        if (!process) return -1;
        int shown = 0;
        WaitFor(
            [&] {
                for (const std::string& id : Windows(CredentialsTitle)) {
                    ++shown;
                    Keys(id, {"Escape"});
                }
                return process->HasEnded();
            },
            120000);
        ExitCode = WaitForLaunchers(*process);
        return shown;
    }

    TestXServer X;
    int ExitCode = -1;
};

}  // namespace

// The user types the proxy's credentials once and saves them; the next start uses them without
// a word; saved credentials that the proxy refuses bring the dialog back with the saved name and
// the box ticked, so that the new password alone is typed.
TEST_F(NetworkDialogsTest, SavedProxyCredentialsAreUsedWithoutAsking)
{
    TestPeers::Peer squid;
    ASSERT_TRUE(TestPeers::StartSquid(squid, Dir.Sub("squid"), TestPeers::ProxyAuth::Basic, ProxyUser, ProxyPassword));
    // Only the proxy reaches the release server.
    ASSERT_TRUE(Script(R"({"refuse-direct": true})"));
    std::string port = std::to_string(squid.Port);

    struct Way {
        const char* Name;
        std::string Config;
        std::vector<std::string> Variables;
    };
    const Way ways[] = {
        {"custom settings", "Mode = 3\nCustomHttpsProxy.Host = 127.0.0.1\nCustomHttpsProxy.Port = " + port + "\n", {}},
        {"detected", "Mode = 2\n", {"https_proxy", "http://127.0.0.1:" + port}},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.Name);
        WriteConfig(way.Config);
        fs::remove(LogPath());

        // First start: the proxy asks, the user answers and ticks "Save credentials".
        std::vector<std::pair<std::string, std::string>> vars;
        for (size_t i = 0; i + 1 < way.Variables.size(); i += 2)
            vars.emplace_back(way.Variables[i], way.Variables[i + 1]);
        fs::remove(ClientOutput);
        auto process = StartLauncher({}, {.Variables = vars});
        ASSERT_TRUE(process);
        std::string dialog = WaitForWindow(CredentialsTitle);
        ASSERT_FALSE(dialog.empty()) << LauncherLog();
        // The dialog names the proxy with its port.
        EXPECT_TRUE(Contains(LauncherLog(), "Asking for the credentials of proxy 127.0.0.1:" + port + "\n"))
            << LauncherLog();
        Keys(dialog,
            {"type:" + std::string(ProxyUser), "Tab", "type:" + std::string(ProxyPassword), "Tab", "space", "Return"});
        EXPECT_EQ(WaitForLaunchers(*process), 0);
        EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, 60000)) << LauncherLog();
        EXPECT_TRUE(Contains(Config(), "WorkingHttpsProxy.Username = " + Encrypted(ProxyUser, HttpsProxyUserKeyPair)))
            << Config();
        EXPECT_FALSE(Contains(Config(), ProxyPassword));

        // Next start: no dialog, the client starts through the proxy.
        fs::remove(LogPath());
        EXPECT_EQ(RunCountingCredentialDialogs(way.Variables), 0) << LauncherLog();
        EXPECT_EQ(ExitCode, 0);
        EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, 60000)) << LauncherLog();
        std::string log = LauncherLog();
        EXPECT_TRUE(Contains(log, "Checking HTTPS Proxy: 127.0.0.1 : " + port + "\n")) << log;
        EXPECT_TRUE(Contains(log, " - Success\n")) << log;
        EXPECT_EQ(Count(log, "Checking HTTPS Proxy: "), 1u) << log;
        EXPECT_TRUE(Contains(Config(), "WorkingHttpsProxy.Username = " + Encrypted(ProxyUser, HttpsProxyUserKeyPair)));

        // The password changed: the dialog shows the saved name with the box ticked; the user
        // types the new password only, and it is saved again.
        std::string config = Config();
        std::string saved = "WorkingHttpsProxy.Password = " + Encrypted(ProxyPassword, HttpsProxyPasswordKeyPair);
        size_t at = config.find(saved);
        ASSERT_NE(at, std::string::npos) << config;
        config.replace(
            at, saved.size(), "WorkingHttpsProxy.Password = " + Encrypted("old password", HttpsProxyPasswordKeyPair));
        ASSERT_TRUE(TestPeers::WriteFile(Install() + "tavrin.cfg", config));
        fs::remove(ClientOutput);
        fs::remove(LogPath());
        process = StartLauncher({}, {.Variables = vars});
        ASSERT_TRUE(process);
        dialog = WaitForWindow(CredentialsTitle);
        ASSERT_FALSE(dialog.empty()) << LauncherLog();
        Keys(dialog, {"Tab", "type:" + std::string(ProxyPassword), "Return"});
        // Had the name or the box not been there, the proxy would refuse again or nothing be saved.
        EXPECT_EQ(WaitForLaunchers(*process), 0);
        EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, 60000)) << LauncherLog();
        EXPECT_EQ(Count(LauncherLog(), "Checking HTTPS Proxy: "), 1u) << LauncherLog();
        EXPECT_TRUE(Contains(Config(), saved)) << Config();
    }
}

// The user saved alice's old password, then the proxy variable brings the new one: the
// variable's credentials are tried first, so the client starts without a dialog and the
// proxy never sees the old password, which stays saved while the variable's is never written.
// Saved credentials still fill in a variable that has none, also when the saved host name
// differs in its letters' case and a trailing dot.
TEST_F(NetworkDialogsTest, CredentialsOfTheProxyVariableComeBeforeSavedOnes)
{
    TestPeers::Peer squid;
    ASSERT_TRUE(TestPeers::StartSquid(squid, Dir.Sub("squid"), TestPeers::ProxyAuth::Basic, "alice", "new"));
    ASSERT_TRUE(Script(R"({"refuse-direct": true})"));
    const std::string port = std::to_string(squid.Port);
    auto saved = [&](const std::string& host, const char* password) {
        return "Mode = 2\nWorkingHttpsProxy.Host = " + host + "\nWorkingHttpsProxy.Port = " + port +
            "\nWorkingHttpsProxy.Username = " + Encrypted("alice", HttpsProxyUserKeyPair) +
            "\nWorkingHttpsProxy.Password = " + Encrypted(password, HttpsProxyPasswordKeyPair) + "\n";
    };
    // How squid logs a request that carried the credentials (the blank after "Basic" as %20).
    auto sent = [](const std::string& pair) {
        char encoded[128];
        Base64Encode(pair.data(), static_cast<int>(pair.size()), encoded, sizeof(encoded));
        return std::string("Basic%20") + encoded;
    };
    const struct {
        const char* Name;
        std::string Config;
        std::string Variable;
        const char* SavedAfter;
    } cases[] = {
        {"new password in the variable", saved("127.0.0.1", "old"), "http://alice:new@127.0.0.1:" + port, "old"},
        {"saved host in capitals with a trailing dot", saved("LOCALHOST.", "new"), "http://localhost:" + port, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteConfig(c.Config);
        fs::remove(LogPath());
        EXPECT_EQ(RunCountingCredentialDialogs({"https_proxy", c.Variable}), 0) << LauncherLog();
        EXPECT_EQ(ExitCode, 0);
        EXPECT_TRUE(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, 60000)) << LauncherLog();
        std::string log = LauncherLog();
        EXPECT_EQ(Count(log, "Checking HTTPS Proxy: "), 1u) << log;
        EXPECT_FALSE(Contains(log, "trying the saved ones")) << log;
        std::string requests = TestPeers::ReadFile(squid.Folder + "/credentials.log");
        EXPECT_FALSE(Contains(requests, sent("alice:old"))) << requests;
        EXPECT_TRUE(Contains(requests, sent("alice:new"))) << requests;
        EXPECT_TRUE(
            Contains(Config(), "WorkingHttpsProxy.Password = " + Encrypted(c.SavedAfter, HttpsProxyPasswordKeyPair)))
            << Config();
    }
}

// "Network error", Yes, then the network settings cancelled: the launcher checks the network
// again with the settings it had, and goes on to the client once the server answers, or asks
// the same question again.
TEST_F(NetworkDialogsTest, CancelledNetworkSettingsCheckTheNetworkAgain)
{
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "server answers again" : "still no connection");
        fs::remove(ClientOutput);
        fs::remove(LogPath());
        std::unique_ptr<Platform::Process> process;
        std::string settings = SettingsAfterTheNetworkError(process);
        ASSERT_TRUE(process && !settings.empty());
        if (reachable) {
            ASSERT_TRUE(Script("{}"));
        }
        Keys(settings, {"Escape"});
        if (!reachable) {
            std::string again = WaitForWindow(NetworkErrorTitle);
            ASSERT_FALSE(again.empty()) << LauncherLog();
            // Escape answers No: the run ends.
            Keys(again, {"Escape"});
        }
        EXPECT_EQ(WaitForLaunchers(*process), 0);
        std::string log = LauncherLog();
        EXPECT_EQ(Count(log, "Start checking Proxies\n"), 2u) << log;
        EXPECT_EQ(Count(log, "Networkcheck failed\n"), reachable ? 1u : 2u) << log;
        EXPECT_EQ(Contains(log, "Networkcheck successfully completed\n"), reachable) << log;
        EXPECT_EQ(WaitFor([&] { return TestPeers::FileExists(ClientOutput); }, reachable ? 60000 : 0), reachable)
            << log;
    }
}

// A port typed under "Custom settings" and left there when the script is chosen: Save stores
// the script with no warning about the greyed-out port, and the check goes on with it.
TEST_F(NetworkDialogsTest, PortLeftInTheCustomFieldsDoesNotBlockTheScript)
{
    std::unique_ptr<Platform::Process> process;
    std::string settings = SettingsAfterTheNetworkError(process);
    ASSERT_TRUE(process && !settings.empty());
    using Dlg = NetworkSettingsDlg;
    ClickSetting(settings, Dlg::IDC_CUSTOM_PROXY);
    ClickSetting(settings, Dlg::IDC_HTTP_PORT);
    Keys(settings, {"type:99999"});
    ClickSetting(settings, Dlg::IDC_SCRIPT_PROXY);
    ClickSetting(settings, Dlg::IDC_SCRIPT_URL);
    // The server has no script: no proxy, and the direct path works by now.
    std::string url = "https://127.0.0.1:" + std::to_string(Server.Port) + "/proxy.pac";
    Keys(settings, {"type:" + url});
    ASSERT_TRUE(Script("{}"));
    ClickSetting(settings, Dlg::IDC_SAVE);
    EXPECT_TRUE(Windows("^Input error$").empty());
    EXPECT_EQ(WaitForLaunchers(*process), 0);
    std::string config = Config();
    EXPECT_TRUE(Contains(config, "Mode = 4\n")) << config;
    EXPECT_TRUE(Contains(config, "CustomPacFileURL = " + url + "\n")) << config;
    EXPECT_TRUE(Contains(LauncherLog(), "Networkcheck successfully completed\n")) << LauncherLog();
}
