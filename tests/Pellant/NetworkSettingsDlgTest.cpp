#include "Pellant/NetworkSettingsDlg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Base/CommandLine.h"
#include "Base/FileSystem.h"
#include "Pellant/Deployment.h"
#include "Pellant/DialogImages.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/UserAgentPresets.h"
#include "Platform/UiHeadless.h"
#include "Support/LauncherPeers.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"

namespace {

// The application-data folder is read once per process, so every test shares it.
using LauncherTest::DataHome;
using LauncherTest::SetOptions;

using Dlg = NetworkSettingsDlg;

std::string ConfigPath()
{
    return DataHome() + "/Korvan/tavrin/deve/tavrin.cfg";
}

std::string Utf8(const char16_t* text)
{
    return String::FromWide(text).CStr();
}

struct Snapshot {
    int32_t Mode;
    std::string UserAgent, PacUrl, HttpHost, HttpsHost, InstallFolder;
    uint16_t HttpPort, HttpsPort;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const Environment& env)
{
    return {env.Mode, env.CustomUserAgent.CStr(), env.CustomPacFileURL.CStr(), env.CustomHttpProxy.Host.CStr(),
        env.CustomHttpsProxy.Host.CStr(), env.InstallFolder.CStr(), env.CustomHttpProxy.Port,
        env.CustomHttpsProxy.Port};
}

class NetworkSettingsDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("XDG_DATA_HOME", DataHome().c_str(), 1); }

    void SetUp() override
    {
        ASSERT_FALSE(LoadTestDeployment(Deployments.Path(), {{"PortalHost", "portal.example.test"}}).empty());
        InitLocalization(LanguageEnglish);
        // The lists of the system and script modes would ask the desktop and fetch scripts.
        SetOptions({"-no-proxy"});
        unlink(ConfigPath().c_str());
        Backend.SetLoopLimit(std::chrono::seconds(20));
    }

    void TearDown() override
    {
        EXPECT_TRUE(Backend.Problems().empty()) << Backend.Problems().front();
        FreeCommandLineBuffers();
        FreeLocalization();
        ResetDeployment();
    }

    // Opens the dialog on env, lets act play the user and returns DoModal's result.
    int Run(Environment& env, std::function<void(Ui::HeadlessWindow&)> act)
    {
        Backend.ActOnNextWindow(std::move(act));
        NetworkSettingsDlg dialog(&env);
        return dialog.DoModal();
    }

    TestPeers::TempFolder Deployments;
    Ui::HeadlessBackend Backend;
};

TEST_F(NetworkSettingsDlgTest, OpensWithTheStoredSettings)
{
    Environment env;
    env.Mode = ProxyModeCustom;
    env.CustomHttpProxy.Host = "";
    env.CustomHttpProxy.Port = 3128;
    env.CustomHttpsProxy.Host = "secure.proxy.test";
    env.CustomHttpsProxy.Port = 8443;
    env.CustomPacFileURL = "http://pac.test/Proxy.pac";
    // Rows 15 and 16 carry the same user agent: the later row is the one selected.
    env.CustomUserAgent = UserAgentPresets[14].UserAgent;
    Snapshot before = Take(env);

    int result = Run(env, [&](Ui::HeadlessWindow& w) {
        EXPECT_EQ(w.GetTitle(), "Korvan tavrin \xC2\xAE - Options");
        EXPECT_TRUE(w.Layout().Captioned);
        EXPECT_TRUE(w.Layout().Centred);
        EXPECT_EQ(w.Layout().Width, 371);
        EXPECT_EQ(w.Layout().Height, 401);
        EXPECT_EQ(w.GetControlRect(Dlg::IDC_SAVE), Ui::DialogUnitsToPixels(99, 226, 50, 14));
        ASSERT_TRUE(w.BackgroundImage());
        EXPECT_FALSE(w.BackgroundTiled());
        EXPECT_EQ(w.BackgroundImage()->Width, 370);
        EXPECT_EQ(w.BackgroundImage()->Height, 410);
        EXPECT_TRUE(w.Icon());

        EXPECT_EQ(w.GetText(Dlg::IDC_NO_PROXY), "No Proxy");
        EXPECT_EQ(w.GetText(Dlg::IDC_SYSTEM_PROXY), "Systemsettings (automatic)");
        EXPECT_EQ(w.GetText(Dlg::IDC_CUSTOM_PROXY), "Custom settings");
        EXPECT_EQ(w.GetText(Dlg::IDC_SCRIPT_PROXY), "Use configurationscript (*.pac)");
        EXPECT_EQ(w.GetText(Dlg::IDC_CACHE_FOLDER_LABEL), "Cache folder");
        EXPECT_EQ(w.GetText(Dlg::IDC_BROWSE_CACHE_FOLDER), "Delete");
        EXPECT_EQ(w.GetText(Dlg::IDC_SAVE), "Save");
        EXPECT_EQ(w.GetText(Dlg::IDC_CANCEL), "Cancel");
        EXPECT_EQ(w.GetText(Dlg::IDC_USER_AGENT_LABEL), "User Agent:");
        EXPECT_EQ(w.Control(Dlg::IDC_USER_AGENT_LABEL)->TextColour, 0u);

        const Ui::ControlState* agent = w.Control(Dlg::IDC_USER_AGENT);
        ASSERT_EQ(agent->Items.size(), 27u);
        EXPECT_EQ(agent->Items.front(), "Edge");
        EXPECT_EQ(agent->Items.back(), "Korvan Client Pellant");
        EXPECT_EQ(agent->Selection, 15);
        EXPECT_EQ(agent->Text, "Chrome 28.0");

        EXPECT_TRUE(w.GetCheck(Dlg::IDC_CUSTOM_PROXY));
        EXPECT_FALSE(w.GetCheck(Dlg::IDC_SYSTEM_PROXY));
        for (int id : {Dlg::IDC_HTTP_HOST, Dlg::IDC_HTTP_PORT, Dlg::IDC_HTTPS_HOST, Dlg::IDC_HTTPS_PORT})
            EXPECT_TRUE(w.IsControlEnabled(id)) << id;
        EXPECT_FALSE(w.IsControlEnabled(Dlg::IDC_SCRIPT_URL));
        // An empty host leaves its port empty.
        EXPECT_EQ(w.GetText(Dlg::IDC_HTTP_PORT), "");
        EXPECT_EQ(w.GetText(Dlg::IDC_HTTPS_HOST), "secure.proxy.test");
        EXPECT_EQ(w.GetText(Dlg::IDC_HTTPS_PORT), "8443");
        EXPECT_EQ(w.GetText(Dlg::IDC_SCRIPT_URL), "http://pac.test/Proxy.pac");
        EXPECT_EQ(w.Control(Dlg::IDC_HTTPS_PORT)->Template.Kind, Ui::ControlKind::DigitsEdit);

        // The folder row shows the folder and stays out of reach.
        EXPECT_EQ(w.GetText(Dlg::IDC_CACHE_FOLDER), env.InstallFolder.CStr());
        for (int id : {Dlg::IDC_CACHE_FOLDER, Dlg::IDC_CACHE_FOLDER_PICK, Dlg::IDC_BROWSE_CACHE_FOLDER})
            EXPECT_FALSE(w.IsControlEnabled(id)) << id;
        EXPECT_FALSE(w.Click(Dlg::IDC_BROWSE_CACHE_FOLDER));

        // Switching modes moves the enabled edits along.
        ASSERT_TRUE(w.Click(Dlg::IDC_SCRIPT_PROXY));
        EXPECT_TRUE(w.IsControlEnabled(Dlg::IDC_SCRIPT_URL));
        EXPECT_FALSE(w.IsControlEnabled(Dlg::IDC_HTTPS_HOST));
        ASSERT_TRUE(w.Click(Dlg::IDC_NO_PROXY));
        EXPECT_FALSE(w.IsControlEnabled(Dlg::IDC_SCRIPT_URL));
        w.PressEscape();
    });
    EXPECT_EQ(result, Ui::IDCANCEL);
    EXPECT_EQ(Take(env), before);
    EXPECT_FALSE(TestPeers::FileExists(ConfigPath()));
}

TEST_F(NetworkSettingsDlgTest, EachModeIsSavedAndShownAgain)
{
    struct Case {
        int Radio;
        int32_t Mode;
        std::string HttpHost, HttpPort, HttpsHost, HttpsPort, Url;
    };
    const Case cases[] = {
        {Dlg::IDC_NO_PROXY, ProxyModeNone, "", "", "", "", ""},
        {Dlg::IDC_SYSTEM_PROXY, ProxyModeSystem, "", "", "", "", ""},
        {Dlg::IDC_CUSTOM_PROXY, ProxyModeCustom, "plain.proxy.test", "3128", "secure.proxy.test", "8443", ""},
        {Dlg::IDC_SCRIPT_PROXY, ProxyModeScript, "", "", "", "", "http://127.0.0.1:9/wpad.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        unlink(ConfigPath().c_str());
        {
            Environment env;
            env.Mode = c.Mode == ProxyModeSystem ? ProxyModeNone : ProxyModeSystem;
            int result = Run(env, [&](Ui::HeadlessWindow& w) {
                ASSERT_TRUE(w.Click(c.Radio));
                if (c.Mode == ProxyModeCustom) {
                    ASSERT_TRUE(w.Type(Dlg::IDC_HTTP_HOST, c.HttpHost));
                    ASSERT_TRUE(w.Type(Dlg::IDC_HTTP_PORT, c.HttpPort));
                    ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_HOST, c.HttpsHost));
                    ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_PORT, c.HttpsPort));
                }
                if (c.Mode == ProxyModeScript) {
                    ASSERT_TRUE(w.Type(Dlg::IDC_SCRIPT_URL, c.Url));
                }
                ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
            });
            ASSERT_EQ(result, Ui::IDOK);
            EXPECT_EQ(env.Mode, c.Mode);
        }
        ASSERT_TRUE(TestPeers::FileExists(ConfigPath()));
        Environment reloaded;
        EXPECT_EQ(reloaded.Mode, c.Mode);
        EXPECT_EQ(reloaded.CustomHttpProxy.Host.CStr(), c.HttpHost);
        EXPECT_EQ(reloaded.CustomHttpsProxy.Host.CStr(), c.HttpsHost);
        EXPECT_EQ(reloaded.CustomHttpProxy.Port, c.HttpPort.empty() ? 0 : std::stoi(c.HttpPort));
        EXPECT_EQ(reloaded.CustomHttpsProxy.Port, c.HttpsPort.empty() ? 0 : std::stoi(c.HttpsPort));
        EXPECT_EQ(reloaded.CustomPacFileURL.CStr(), c.Url);
        Run(reloaded, [&](Ui::HeadlessWindow& w) {
            for (int radio : {Dlg::IDC_NO_PROXY, Dlg::IDC_SYSTEM_PROXY, Dlg::IDC_CUSTOM_PROXY, Dlg::IDC_SCRIPT_PROXY})
                EXPECT_EQ(w.GetCheck(radio), radio == c.Radio) << radio;
            EXPECT_EQ(w.GetText(Dlg::IDC_HTTPS_HOST), c.HttpsHost);
            EXPECT_EQ(w.GetText(Dlg::IDC_HTTPS_PORT), c.HttpsPort);
            EXPECT_EQ(w.GetText(Dlg::IDC_SCRIPT_URL), c.Url);
            w.PressEscape();
        });
    }
}

TEST_F(NetworkSettingsDlgTest, SavingRebuildsTheCandidateLists)
{
    SetOptions({});
    Environment env;
    LogCapture log;
    int result = Run(env, [&](Ui::HeadlessWindow& w) {
        ASSERT_TRUE(w.Click(Dlg::IDC_CUSTOM_PROXY));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTP_HOST, "plain.proxy.test"));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTP_PORT, "3128"));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_HOST, "secure.proxy.test"));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_PORT, "8443"));
        // Enter saves as the button does.
        w.PressEnter();
    });
    ASSERT_EQ(result, Ui::IDOK);
    ASSERT_EQ(env.HttpsProxies.Count(), 1u);
    EXPECT_STREQ(env.HttpsProxies.Peek(0).Host.CStr(), "secure.proxy.test");
    EXPECT_EQ(env.HttpsProxies.Peek(0).Port, 8443);
    ASSERT_EQ(env.HttpProxies.Count(), 1u);
    EXPECT_STREQ(env.HttpProxies.Peek(0).Host.CStr(), "plain.proxy.test");
    EXPECT_TRUE(log.Contains("Updated proxy list, found the following entries:\n"));
    EXPECT_TRUE(log.Contains("\tplain.proxy.test:3128\n"));
    EXPECT_TRUE(log.Contains("\tsecure.proxy.test:8443\n"));
}

TEST_F(NetworkSettingsDlgTest, InvalidInputWarnsAndKeepsTheDialogOpen)
{
    struct Case {
        const char* Name;
        int Radio;
        std::string HttpsHost, HttpsPort, HttpPort, Url;
        LocalizedTextId Text, Caption;
    };
    const Case cases[] = {
        {"no https host", Dlg::IDC_CUSTOM_PROXY, "", "8443", "", "", TextProxyHostMissing, TextProxyHostInputError},
        {"no https port", Dlg::IDC_CUSTOM_PROXY, "secure.proxy.test", "", "", "", TextProxyHostMissing,
            TextProxyHostInputError},
        {"blank https host", Dlg::IDC_CUSTOM_PROXY, "   ", "8443", "", "", TextProxyHostMissing,
            TextProxyHostInputError},
        {"https port above 65535", Dlg::IDC_CUSTOM_PROXY, "secure.proxy.test", "70000", "", "", TextProxyHostMissing,
            TextProxyHostInputError},
        {"https port 0", Dlg::IDC_CUSTOM_PROXY, "secure.proxy.test", "0", "", "", TextProxyHostMissing,
            TextProxyHostInputError},
        {"http port above 65535", Dlg::IDC_CUSTOM_PROXY, "secure.proxy.test", "8443", "65536", "", TextProxyHostMissing,
            TextProxyHostInputError},
        {"no script url", Dlg::IDC_SCRIPT_PROXY, "", "", "", "", TextScriptUrlMissing, TextScriptUrlInputError},
        {"blank script url", Dlg::IDC_SCRIPT_PROXY, "", "", "", " \t ", TextScriptUrlMissing, TextScriptUrlInputError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Environment env;
        Snapshot before = Take(env);
        size_t boxes = Backend.MessageBoxes().size();
        Backend.AnswerMessageBox(Ui::IDOK, Utf8(GetLocalizedText(c.Caption)));
        Ui::WindowId windowId = 0;
        int result = Run(env, [&](Ui::HeadlessWindow& w) {
            windowId = w.Id();
            ASSERT_TRUE(w.Click(c.Radio));
            if (c.Radio == Dlg::IDC_CUSTOM_PROXY) {
                ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_HOST, c.HttpsHost));
                // Typing keeps digits only; a pasted text arrives as it is.
                w.SetText(Dlg::IDC_HTTPS_PORT, c.HttpsPort);
                w.SetText(Dlg::IDC_HTTP_PORT, c.HttpPort);
            } else {
                ASSERT_TRUE(w.Type(Dlg::IDC_SCRIPT_URL, c.Url));
            }
            ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
            // Still open with the user's input.
            EXPECT_EQ(Backend.TopModal(), &w);
            EXPECT_EQ(w.GetText(Dlg::IDC_HTTPS_HOST), c.HttpsHost);
            EXPECT_EQ(Take(env), before);
            ASSERT_TRUE(w.Click(Dlg::IDC_CANCEL));
        });
        EXPECT_EQ(result, Ui::IDCANCEL);
        std::vector<Ui::MessageBoxRecord> shown = Backend.MessageBoxes();
        ASSERT_EQ(shown.size(), boxes + 1);
        const Ui::MessageBoxRecord& box = shown.back();
        EXPECT_EQ(box.Text, Utf8(GetLocalizedText(c.Text)));
        EXPECT_EQ(box.Caption, Utf8(GetLocalizedText(c.Caption)));
        EXPECT_EQ(box.Type, Ui::MB_OK | Ui::MB_ICONWARNING);
        EXPECT_EQ(box.Owner, windowId);
        EXPECT_TRUE(box.Scripted);
        EXPECT_EQ(Take(env), before);
        EXPECT_FALSE(TestPeers::FileExists(ConfigPath()));
    }
}

// What is left in the fields of another mode, greyed out, neither blocks saving nor is
// checked; it is stored as typed, a port above 65535 with its low 16 bits.
TEST_F(NetworkSettingsDlgTest, FieldsOfOtherModesAreNotChecked)
{
    struct Leftover {
        const char* Name;
        std::string HttpHost, HttpPort, HttpsHost, HttpsPort, Url;
    };
    const Leftover leftovers[] = {
        {"http port above 65535", "", "99999", "secure.proxy.test", "8443", ""},
        {"https port above 65535", "", "", "secure.proxy.test", "99999", ""},
        {"https port 0", "plain.proxy.test", "3128", "secure.proxy.test", "0", ""},
        {"https host without port", "", "", "secure.proxy.test", "", ""},
        {"https port without host", "", "", "", "8443", ""},
    };
    struct Chosen {
        int Radio;
        int32_t Mode;
        std::string Url;
    };
    const Chosen modes[] = {
        {Dlg::IDC_NO_PROXY, ProxyModeNone, ""},
        {Dlg::IDC_SYSTEM_PROXY, ProxyModeSystem, ""},
        {Dlg::IDC_SCRIPT_PROXY, ProxyModeScript, "http://pac.test/proxy.pac"},
    };
    auto stored = [](const std::string& port) { return port.empty() ? 0 : std::stol(port) & 0xFFFF; };
    for (const Chosen& m : modes) {
        for (const Leftover& l : leftovers) {
            SCOPED_TRACE(std::string(l.Name) + " in mode " + std::to_string(m.Mode));
            unlink(ConfigPath().c_str());
            Environment env;
            size_t boxes = Backend.MessageBoxes().size();
            int result = Run(env, [&](Ui::HeadlessWindow& w) {
                ASSERT_TRUE(w.Click(Dlg::IDC_CUSTOM_PROXY));
                ASSERT_TRUE(w.Type(Dlg::IDC_HTTP_HOST, l.HttpHost));
                ASSERT_TRUE(w.Type(Dlg::IDC_HTTP_PORT, l.HttpPort));
                ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_HOST, l.HttpsHost));
                ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_PORT, l.HttpsPort));
                ASSERT_TRUE(w.Click(m.Radio));
                if (!m.Url.empty()) {
                    ASSERT_TRUE(w.Type(Dlg::IDC_SCRIPT_URL, m.Url));
                }
                for (int id : {Dlg::IDC_HTTP_PORT, Dlg::IDC_HTTPS_HOST, Dlg::IDC_HTTPS_PORT})
                    EXPECT_FALSE(w.IsControlEnabled(id)) << id;
                ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
            });
            EXPECT_EQ(result, Ui::IDOK);
            EXPECT_EQ(Backend.MessageBoxes().size(), boxes);
            EXPECT_EQ(env.Mode, m.Mode);
            EXPECT_EQ(env.CustomPacFileURL.CStr(), m.Url);
            EXPECT_EQ(env.CustomHttpsProxy.Host.CStr(), l.HttpsHost);
            EXPECT_EQ(env.CustomHttpProxy.Port, stored(l.HttpPort));
            EXPECT_EQ(env.CustomHttpsProxy.Port, stored(l.HttpsPort));
            EXPECT_TRUE(TestPeers::FileExists(ConfigPath()));
        }
    }

    // The custom mode leaves an empty script URL alone, and still checks its own ports.
    unlink(ConfigPath().c_str());
    Environment env;
    Backend.AnswerMessageBox(Ui::IDOK, Utf8(GetLocalizedText(TextProxyHostInputError)));
    size_t boxes = Backend.MessageBoxes().size();
    int result = Run(env, [&](Ui::HeadlessWindow& w) {
        ASSERT_TRUE(w.Click(Dlg::IDC_CUSTOM_PROXY));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_HOST, "secure.proxy.test"));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_PORT, "8443"));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTP_PORT, "99999"));
        ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
        EXPECT_EQ(Backend.TopModal(), &w);
        w.SetText(Dlg::IDC_HTTP_PORT, "3128");
        ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
    });
    EXPECT_EQ(result, Ui::IDOK);
    ASSERT_EQ(Backend.MessageBoxes().size(), boxes + 1);
    EXPECT_EQ(Backend.MessageBoxes().back().Text, Utf8(GetLocalizedText(TextProxyHostMissing)));
    EXPECT_EQ(env.Mode, ProxyModeCustom);
    EXPECT_EQ(env.CustomHttpProxy.Port, 3128);
    EXPECT_STREQ(env.CustomPacFileURL.CStr(), "");
}

TEST_F(NetworkSettingsDlgTest, StoresTrimmedTextsWithLowerCaseHosts)
{
    Environment env;
    int result = Run(env, [&](Ui::HeadlessWindow& w) {
        ASSERT_TRUE(w.Click(Dlg::IDC_CUSTOM_PROXY));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_HOST, "  Secure.Proxy.TEST \t"));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_PORT, "8443"));
        // HTTP is optional: an empty row is stored empty with port 0.
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTP_HOST, ""));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTP_PORT, ""));
        // Fields of other modes are stored too, and a URL keeps the case of everything but scheme and host.
        ASSERT_TRUE(w.Click(Dlg::IDC_SCRIPT_PROXY));
        ASSERT_TRUE(w.Type(Dlg::IDC_SCRIPT_URL, " HTTP://Me:PassWord@PAC.Example.TEST:8080/Scripts/Proxy.PAC?Site=A "));
        ASSERT_TRUE(w.Type(Dlg::IDC_USER_AGENT, "  Mozilla/5.0 (X11; Linux x86_64) Custom/1.0  "));
        ASSERT_TRUE(w.Click(Dlg::IDC_CUSTOM_PROXY));
        ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
    });
    ASSERT_EQ(result, Ui::IDOK);
    EXPECT_EQ(env.Mode, ProxyModeCustom);
    EXPECT_STREQ(env.CustomHttpsProxy.Host.CStr(), "secure.proxy.test");
    EXPECT_EQ(env.CustomHttpsProxy.Port, 8443);
    EXPECT_STREQ(env.CustomHttpProxy.Host.CStr(), "");
    EXPECT_EQ(env.CustomHttpProxy.Port, 0);
    EXPECT_STREQ(env.CustomPacFileURL.CStr(), "http://Me:PassWord@pac.example.test:8080/Scripts/Proxy.PAC?Site=A");
    EXPECT_STREQ(env.CustomUserAgent.CStr(), "Mozilla/5.0 (X11; Linux x86_64) Custom/1.0");

    // Script URLs without a scheme or with only a path.
    for (auto [typed, stored] : std::vector<std::pair<std::string, std::string>> {
             {"Proxy.Example.TEST/Wpad.DAT", "proxy.example.test/Wpad.DAT"},
             {"file:///Home/Me/Proxy.PAC", "file:///Home/Me/Proxy.PAC"},
             {"Pac.Test/Get?From=HTTP://Other.Test/X", "pac.test/Get?From=HTTP://Other.Test/X"},
             {"HTTPS://[FE80::1]:8080/A.pac", "https://[fe80::1]:8080/A.pac"}}) {
        ASSERT_EQ(Run(env,
                      [&](Ui::HeadlessWindow& w) {
                          ASSERT_TRUE(w.Click(Dlg::IDC_SCRIPT_PROXY));
                          ASSERT_TRUE(w.Type(Dlg::IDC_SCRIPT_URL, typed));
                          ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
                      }),
            Ui::IDOK);
        EXPECT_EQ(env.CustomPacFileURL.CStr(), stored);
    }
}

TEST_F(NetworkSettingsDlgTest, PresetsAreStoredAsTheirUserAgentAndChosenAgain)
{
    Environment env;
    const int chrome27 = FindUserAgentPresetByName("Chrome 27.0");
    ASSERT_EQ(chrome27, 13);
    ASSERT_EQ(Run(env,
                  [&](Ui::HeadlessWindow& w) {
                      EXPECT_EQ(w.GetSelection(Dlg::IDC_USER_AGENT), 0);  // nothing stored: the first
                      ASSERT_TRUE(w.Choose(Dlg::IDC_USER_AGENT, chrome27));
                      ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
                  }),
        Ui::IDOK);
    EXPECT_STREQ(env.CustomUserAgent.CStr(), UserAgentPresets[chrome27].UserAgent.CStr());

    Environment reloaded;
    EXPECT_STREQ(reloaded.CustomUserAgent.CStr(), UserAgentPresets[chrome27].UserAgent.CStr());
    ASSERT_EQ(Run(reloaded,
                  [&](Ui::HeadlessWindow& w) {
                      const Ui::ControlState* agent = w.Control(Dlg::IDC_USER_AGENT);
                      EXPECT_EQ(agent->Items.size(), 27u);
                      EXPECT_EQ(agent->Selection, chrome27);
                      EXPECT_EQ(agent->Text, "Chrome 27.0");
                      // A typed agent of the user's own.
                      ASSERT_TRUE(w.Type(Dlg::IDC_USER_AGENT, " Tester/2.0 (Own Build) "));
                      ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
                  }),
        Ui::IDOK);
    EXPECT_STREQ(reloaded.CustomUserAgent.CStr(), "Tester/2.0 (Own Build)");

    // An agent that no preset has is offered as a 28th item and chosen.
    Environment again;
    ASSERT_EQ(Run(again,
                  [&](Ui::HeadlessWindow& w) {
                      const Ui::ControlState* agent = w.Control(Dlg::IDC_USER_AGENT);
                      ASSERT_EQ(agent->Items.size(), 28u);
                      EXPECT_EQ(agent->Items[27], "Tester/2.0 (Own Build)");
                      EXPECT_EQ(agent->Selection, 27);
                      // Saving it unchanged keeps it.
                      ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
                  }),
        Ui::IDOK);
    EXPECT_STREQ(again.CustomUserAgent.CStr(), "Tester/2.0 (Own Build)");
}

TEST_F(NetworkSettingsDlgTest, CancelLeavesEverythingUnchanged)
{
    Environment env;
    env.Mode = ProxyModeScript;
    env.CustomPacFileURL = "http://pac.test/a.pac";
    env.CustomUserAgent = "Tester/1.0";
    env.CustomHttpsProxy.Host = "secure.proxy.test";
    env.CustomHttpsProxy.Port = 8443;
    Snapshot before = Take(env);
    auto edit = [](Ui::HeadlessWindow& w) {
        ASSERT_TRUE(w.Type(Dlg::IDC_SCRIPT_URL, "http://other.test/b.pac"));
        ASSERT_TRUE(w.Click(Dlg::IDC_CUSTOM_PROXY));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_HOST, "changed.test"));
        ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_PORT, "1"));
        ASSERT_TRUE(w.Choose(Dlg::IDC_USER_AGENT, 3));
    };
    // The Cancel button, and Escape, which also stands for the close box.
    EXPECT_EQ(Run(env,
                  [&](Ui::HeadlessWindow& w) {
                      edit(w);
                      ASSERT_TRUE(w.Click(Dlg::IDC_CANCEL));
                  }),
        Ui::IDCANCEL);
    EXPECT_EQ(Run(env,
                  [&](Ui::HeadlessWindow& w) {
                      edit(w);
                      w.PressEscape();
                  }),
        Ui::IDCANCEL);
    EXPECT_EQ(Take(env), before);
    EXPECT_FALSE(TestPeers::FileExists(ConfigPath()));
}

TEST_F(NetworkSettingsDlgTest, ModeOutsideTheRadiosAndLeftoverTexts)
{
    Environment env;
    env.Mode = 7;
    env.CustomHttpProxy.Host = "plain.proxy.test";
    env.CustomHttpProxy.Port = 3128;
    ASSERT_EQ(Run(env,
                  [&](Ui::HeadlessWindow& w) {
                      for (int radio :
                          {Dlg::IDC_NO_PROXY, Dlg::IDC_SYSTEM_PROXY, Dlg::IDC_CUSTOM_PROXY, Dlg::IDC_SCRIPT_PROXY})
                          EXPECT_FALSE(w.GetCheck(radio)) << radio;
                      for (int id : {Dlg::IDC_HTTP_HOST, Dlg::IDC_HTTP_PORT, Dlg::IDC_HTTPS_HOST, Dlg::IDC_HTTPS_PORT,
                               Dlg::IDC_SCRIPT_URL})
                          EXPECT_FALSE(w.IsControlEnabled(id)) << id;
                      ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
                  }),
        Ui::IDOK);
    EXPECT_EQ(env.Mode, 7);
    EXPECT_STREQ(env.CustomHttpProxy.Host.CStr(), "plain.proxy.test");
    EXPECT_EQ(env.CustomHttpProxy.Port, 3128);

    // Texts typed under the custom mode are kept when another mode is saved.
    ASSERT_EQ(Run(env,
                  [&](Ui::HeadlessWindow& w) {
                      ASSERT_TRUE(w.Click(Dlg::IDC_CUSTOM_PROXY));
                      ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_HOST, "secure.proxy.test"));
                      ASSERT_TRUE(w.Type(Dlg::IDC_HTTPS_PORT, "8443"));
                      ASSERT_TRUE(w.Click(Dlg::IDC_NO_PROXY));
                      EXPECT_FALSE(w.IsControlEnabled(Dlg::IDC_HTTPS_HOST));
                      ASSERT_TRUE(w.Click(Dlg::IDC_SAVE));
                  }),
        Ui::IDOK);
    EXPECT_EQ(env.Mode, ProxyModeNone);
    EXPECT_STREQ(env.CustomHttpsProxy.Host.CStr(), "secure.proxy.test");
    EXPECT_EQ(env.CustomHttpsProxy.Port, 8443);
}

TEST_F(NetworkSettingsDlgTest, FolderPickerWhereItCouldBeReached)
{
    Environment env;
    TestPeers::TempFolder picked;
    Backend.AnswerFolderPicker(picked.Path());
    NetworkSettingsDlg dialog(&env);
    Backend.ActOnNextWindow([&](Ui::HeadlessWindow& w) {
        // The button stays disabled; its handler still does its work when called.
        dialog.OnBrowseCacheFolder();
        EXPECT_EQ(w.GetText(Dlg::IDC_CACHE_FOLDER), picked.Path() + "/");
        w.PressEscape();
    });
    EXPECT_EQ(dialog.DoModal(), Ui::IDCANCEL);
    EXPECT_EQ(env.InstallFolder.CStr(), picked.Path() + "/");
}

TEST_F(NetworkSettingsDlgTest, GermanTexts)
{
    InitLocalization(LanguageGerman);
    Environment env;
    Run(env, [&](Ui::HeadlessWindow& w) {
        EXPECT_EQ(w.GetText(Dlg::IDC_NO_PROXY), Utf8(GetLocalizedText(TextNoProxy)));
        EXPECT_EQ(w.GetText(Dlg::IDC_SAVE), Utf8(GetLocalizedText(TextSave)));
        EXPECT_NE(w.GetText(Dlg::IDC_SAVE), "Save");
        EXPECT_EQ(w.GetTitle(), Utf8(GetFormattedText(TextOptionsTitle, u"Korvan tavrin \u00AE")));
        w.PressEscape();
    });
}

}  // namespace
