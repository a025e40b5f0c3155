// The settings, credentials, privacy-notice and timed message dialogs on real
// wx windows: each is opened, driven through its own handlers, captured and
// saved as a picture in the build folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "AuthenticationDlg.h"
#include "CommandLine.h"
#include "Deployment.h"
#include "DialogImages.h"
#include "Environment.h"
#include "FileSystem.h"
#include "LocalizedTexts.h"
#include "NetworkSettingsDlg.h"
#include "Platform/UiWx.h"
#include "PrivacyNoticeDlg.h"
#include "ProxyList.h"
#include "Resources.h"
#include "Support/LauncherPeers.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"
#include "Support/XServer.h"
#include "TimedMessageDlg.h"
#include "UserAgentPresets.h"

namespace {

// The application-data folder is read once per process.
using LauncherTest::DataHome;

constexpr int ShotTimer = 77;
// A timer of its own answers boxes: a timer whose handler is blocked in a box does not fire again.
constexpr int AnswerTimer = 78;
// Ticks of 50 ms before the window counts as shown and painted.
constexpr int ShownTick = 8;
constexpr int GiveUpTick = 400;

int Distance(uint32_t a, uint32_t b)
{
    int d = 0;
    for (int shift : {0, 8, 16})
        d = std::max(d, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return d;
}

// What a test dialog records; Step runs at every tick from ShownTick on (also
// while a message box of the dialog is open) until it ends the window.
struct Shot {
    std::string Name;
    Ui::Bitmap Picture;
    bool Captured = false;
    int Tick = 0;
    bool GaveUp = false;
    int BoxesAnswered = 0;
    std::function<void(Ui::Window&, int tick)> Step;

    void OnTick(Ui::Window& w)
    {
        ++Tick;
        if (Tick == ShownTick)
            Captured = Capture(w);
        if (Tick >= ShownTick && Step)
            Step(w, Tick);
        if (Tick > GiveUpTick && !GaveUp) {
            GaveUp = true;
            w.EndModal(Ui::IDABORT);
        }
    }

    // What the X server shows of the window, read by ImageMagick's import straight from the
    // screen and saved in the build folder.
    bool Capture(const Ui::Window& w)
    {
        Ui::Rect r = w.GetWindowRect();
        std::string path = std::string(PELLANT_BINARY_DIR) + "/DialogsWxTest-" + Name + ".png";
        std::string geometry = std::to_string(r.Width()) + "x" + std::to_string(r.Height()) + "+" +
                               std::to_string(r.Left) + "+" + std::to_string(r.Top);
        if (TestPeers::RunCommand({"/usr/bin/import", "-window", "root", "-crop", geometry, "+repage", path}) != 0)
            return false;
        std::string png = TestPeers::ReadFile(path);
        Ui::Image image;
        if (!Ui::DecodePng(reinterpret_cast<const unsigned char*>(png.data()), png.size(), image))
            return false;
        Ui::BitmapHandle bitmap = Ui::ComposeOver(image, 0);
        Picture = *bitmap;
        return Picture.Width == r.Width() && Picture.Height == r.Height();
    }

    // The picture's pixel at a client position; the frame, if any, lies around the client area.
    uint32_t At(const Ui::WindowTemplate& layout, int x, int y) const
    {
        int border = (Picture.Width - layout.Width) / 2;
        int top = Picture.Height - layout.Height - border;
        return Picture.At(x + border, y + top);
    }
};

template <typename Dialog>
struct Shooting : Dialog {
    using Dialog::Dialog;
    Shot Record;

    void OnInit(Ui::Window& w) override
    {
        Dialog::OnInit(w);
        w.SetTimer(ShotTimer, 50);
    }
    void OnTimer(Ui::Window& w, int id) override
    {
        if (id == ShotTimer) {
            Record.OnTick(w);
        } else if (id == AnswerTimer) {
            if (Ui::MessageBoxOpen() && Ui::AnswerOpenMessageBox(Ui::IDOK)) {
                ++Record.BoxesAnswered;
                w.KillTimer(AnswerTimer);
            }
        } else {
            Dialog::OnTimer(w, id);
        }
    }
};

}  // namespace

TEST(DialogsWx, EachDialogOnARealWindow)
{
    TestXServer server;
    if (!server.Ensure())
        GTEST_SKIP() << "no X server could be started";
    ASSERT_TRUE(TestPeers::FileExists("/usr/bin/import")) << "imagemagick (set-up script) takes the screenshots";
    setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
    TestPeers::TempFolder deployments;
    ASSERT_FALSE(LoadTestDeployment(deployments.Path(), {{"PortalHost", "portal.example.test"}}).empty());
    InitLocalization(LanguageEnglish);
    char program[] = "/opt/pellant/Pellant";
    char noProxy[] = "-no-proxy";
    char* args[] = {program, noProxy, nullptr};
    ParseCommandLineArgs(2, args);

    char name[] = "DialogsWxTest";
    char* argv[] = {name, nullptr};
    std::unique_ptr<Ui::Backend> ui = Ui::CreateWxBackend(1, argv);
    ASSERT_TRUE(ui) << "wxWidgets did not start on " << std::getenv("DISPLAY");
    Ui::BitmapHandle background = LoadPngResourceBitmap(DialogBackgroundResourceId);
    ASSERT_TRUE(background);

    {
        // Network settings: a missing HTTPS port is refused with the warning, then the dialog saves.
        Environment env;
        env.Mode = ProxyModeSystem;
        Shooting<NetworkSettingsDlg> dialog(&env);
        dialog.Record.Name = "network-settings";
        dialog.Record.Step = [&](Ui::Window& w, int) {
            using Dlg = NetworkSettingsDlg;
            EXPECT_EQ(w.GetText(Dlg::IDC_SAVE), "Save");
            EXPECT_TRUE(w.GetCheck(Dlg::IDC_SYSTEM_PROXY));
            for (int radio : {Dlg::IDC_NO_PROXY, Dlg::IDC_CUSTOM_PROXY, Dlg::IDC_SCRIPT_PROXY})
                EXPECT_FALSE(w.GetCheck(radio)) << radio;
            EXPECT_EQ(w.GetSelection(Dlg::IDC_USER_AGENT), 0);
            w.SetCheck(Dlg::IDC_SYSTEM_PROXY, false);
            w.SetCheck(Dlg::IDC_CUSTOM_PROXY, true);
            dialog.OnCommand(w, Dlg::IDC_CUSTOM_PROXY);
            EXPECT_TRUE(w.IsControlEnabled(Dlg::IDC_HTTPS_HOST));
            w.SetText(Dlg::IDC_HTTPS_HOST, "  Secure.Proxy.Test ");
            w.SetSelection(Dlg::IDC_USER_AGENT, 13);
            // Blocks in the warning until the answer timer presses its button.
            w.SetTimer(AnswerTimer, 50);
            dialog.OnCommand(w, Dlg::IDC_SAVE);
            EXPECT_EQ(dialog.Record.BoxesAnswered, 1);
            EXPECT_EQ(env.Mode, ProxyModeSystem);
            w.SetText(Dlg::IDC_HTTPS_PORT, "8443");
            dialog.OnCommand(w, Dlg::IDC_SAVE);
        };
        EXPECT_EQ(dialog.DoModal(), Ui::IDOK);
        EXPECT_TRUE(dialog.Record.Captured);
        EXPECT_EQ(env.Mode, ProxyModeCustom);
        EXPECT_STREQ(env.CustomHttpsProxy.Host.CStr(), "secure.proxy.test");
        EXPECT_EQ(env.CustomHttpsProxy.Port, 8443);
        EXPECT_STREQ(env.CustomUserAgent.CStr(), UserAgentPresets[13].UserAgent.CStr());
        if (dialog.Record.Captured) {
            const Ui::WindowTemplate layout = NetworkSettingsDlg::Template();
            // The background picture at the top left where no control covers it.
            for (auto [x, y] : {std::pair{362, 4}, {200, 272}, {4, 396}})
                EXPECT_LE(Distance(dialog.Record.At(layout, x, y), background->At(x, y)), 2) << x << "," << y;
        }
    }

    {
        // Proxy credentials: the saved user shows, the password field starts empty and takes a new one.
        ProxyEx entry;
        entry.Host = "proxy.corp.test";
        entry.User = "alice";
        entry.Password = "old";
        entry.SaveCredentials = true;
        Shooting<AuthenticationDlg> dialog(&entry);
        dialog.Record.Name = "proxy-credentials";
        dialog.Record.Step = [&](Ui::Window& w, int) {
            using Dlg = AuthenticationDlg;
            EXPECT_EQ(w.GetText(Dlg::IDC_USER), "alice");
            EXPECT_EQ(w.GetText(Dlg::IDC_PASSWORD), "");
            EXPECT_TRUE(w.GetCheck(Dlg::IDC_SAVE_CREDENTIALS));
            w.SetText(Dlg::IDC_PASSWORD, "n\xC3\xA9w secret");
            w.SetCheck(Dlg::IDC_SAVE_CREDENTIALS, false);
            dialog.OnCommand(w, Dlg::IDC_OK);
        };
        EXPECT_EQ(dialog.DoModal(), Ui::IDOK);
        EXPECT_TRUE(dialog.Record.Captured);
        EXPECT_STREQ(entry.User.CStr(), "alice");
        EXPECT_STREQ(entry.Password.CStr(), "n\xC3\xA9w secret");
        EXPECT_FALSE(entry.SaveCredentials);
        if (dialog.Record.Captured) {
            const Ui::WindowTemplate layout = AuthenticationDlg::Template();
            // Tiled: the picture starts again right of its own width.
            for (auto [x, y] : {std::pair{3, 4}, {background->Width + 2, 4}})
                EXPECT_LE(Distance(dialog.Record.At(layout, x, y), background->At(x % background->Width, y)), 2)
                    << x << "," << y;
        }
    }

    {
        const std::string notice = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Privacy notice\\par\\par "
                                   "This text stands in for the notice of a release.\\par}";
        AddResourceData(173, reinterpret_cast<const unsigned char*>(notice.data()), notice.size());
        Shooting<PrivacyNoticeDlg> dialog;
        dialog.Record.Name = "privacy-notice";
        dialog.Record.Step = [&](Ui::Window& w, int) {
            using Dlg = PrivacyNoticeDlg;
            EXPECT_EQ(w.GetText(Dlg::IDC_NOTICE).substr(0, 14), "Privacy notice");
            EXPECT_FALSE(w.IsControlEnabled(Dlg::IDC_START));
            w.SetCheck(Dlg::IDC_CONFIRM, true);
            dialog.OnCommand(w, Dlg::IDC_CONFIRM);
            EXPECT_TRUE(w.IsControlEnabled(Dlg::IDC_START));
            dialog.OnCommand(w, Dlg::IDC_START);
        };
        EXPECT_EQ(dialog.DoModal(), Ui::IDOK);
        EXPECT_TRUE(dialog.Record.Captured);
        RemoveAddedResources();
    }

    {
        Shooting<TimedMessageDlg> dialog("The client starts in a moment\xE2\x80\xA6", 0);
        dialog.Record.Name = "timed-message";
        dialog.Record.Step = [&](Ui::Window& w, int) {
            EXPECT_EQ(w.GetText(TimedMessageDlg::IDC_MESSAGE), "The client starts in a moment\xE2\x80\xA6");
            dialog.OnCommand(w, TimedMessageDlg::IDC_OK);
        };
        EXPECT_EQ(dialog.DoModal(), Ui::IDOK);
        EXPECT_TRUE(dialog.Record.Captured);
    }

    ui.reset();
    FreeCommandLineBuffers();
    FreeLocalization();
    ResetDeployment();
}
