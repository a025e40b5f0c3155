// The settings, credentials, privacy-notice and timed message dialogs and a
// Yes/No prompt on real wx windows, in English and in German: each is opened
// over a stand-in main window, driven through its own handlers, captured and
// saved as a picture in the build folder, and its buttons are checked for
// labels that are missing, clipped or in another language or face.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Base/CommandLine.h"
#include "Base/FileSystem.h"
#include "Base/String.h"
#include "Pellant/AuthenticationDlg.h"
#include "Pellant/Deployment.h"
#include "Pellant/DialogImages.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/NetworkSettingsDlg.h"
#include "Pellant/PrivacyNoticeDlg.h"
#include "Pellant/ProxyList.h"
#include "Pellant/Resources.h"
#include "Pellant/TimedMessageDlg.h"
#include "Pellant/UserAgentPresets.h"
#include "Platform/UiWx.h"
#include "Support/LauncherPeers.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"
#include "Support/XServer.h"

namespace {

constexpr const char* DialogFace = "Liberation Sans";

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

std::string Text(int index)
{
    return String::FromWide(GetLocalizedText(index)).CStr();
}

std::string Suffix()
{
    return GetLanguage() == LanguageGerman ? "-de" : "-en";
}

// Every button shows its whole label, in the face of the dialogs.
void ExpectLabelsFit(const std::vector<Ui::ButtonLabelFit>& buttons, const std::string& where)
{
    EXPECT_FALSE(buttons.empty()) << where;
    for (const Ui::ButtonLabelFit& b : buttons) {
        EXPECT_TRUE(b.Fits()) << where << ": button " << b.Id << " \"" << b.Label << "\" needs " << b.TextWidth << "x"
                              << b.TextHeight << " pixels, has " << b.RoomWidth << "x" << b.RoomHeight;
        EXPECT_EQ(b.Face, DialogFace) << where << ": button " << b.Id;
    }
}

bool Overlap(const Ui::Rect& a, const Ui::Rect& b)
{
    return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
}

// Every shown text is whole where the window finally put it, measured in its
// font at the desktop's scale (a field as tall as its line of text); no control
// covers another or leaves the window.
void ExpectTextsFit(const Ui::Window& window, const std::string& where)
{
    Ui::LayoutView view = Ui::DescribeLayout(window);
    ASSERT_FALSE(view.Controls.empty()) << where;
    std::vector<Ui::ControlFit> shown;
    for (const Ui::ControlFit& c : view.Controls)
        if (c.Visible && c.Bounds.Width() > 0 && c.Bounds.Height() > 0) shown.push_back(c);
    for (size_t i = 0; i < shown.size(); ++i) {
        const Ui::ControlFit& c = shown[i];
        EXPECT_TRUE(c.Fits()) << where << ": control " << c.Id << " \"" << c.Text << "\" needs " << c.NeedWidth << "x"
                              << c.NeedHeight << " pixels, has " << c.Bounds.Width() << "x" << c.Bounds.Height();
        EXPECT_TRUE(c.Bounds.Left >= 0 && c.Bounds.Top >= 0 && c.Bounds.Right <= view.ClientWidth &&
            c.Bounds.Bottom <= view.ClientHeight)
            << where << ": control " << c.Id << " lies outside the " << view.ClientWidth << "x" << view.ClientHeight
            << " window";
        for (size_t j = 0; j < i; ++j)
            EXPECT_FALSE(Overlap(c.Bounds, shown[j].Bounds)) << where << ": " << c.Id << ", " << shown[j].Id;
    }
}

const Ui::ControlFit* Find(const Ui::LayoutView& view, int id)
{
    for (const Ui::ControlFit& c : view.Controls)
        if (c.Id == id) return &c;
    return nullptr;
}

// A row of a dialog: its fields share one line and one height, and its label (0: none) stands
// beside the first of them with its text in the middle of that line. Returns the row's height.
int ExpectRow(const Ui::LayoutView& view, const std::vector<int>& fields, int label, const std::string& where)
{
    const Ui::ControlFit* first = Find(view, fields.front());
    if (!first) {
        ADD_FAILURE() << where << ": no control " << fields.front();
        return 0;
    }
    const Ui::Rect& line = first->Bounds;
    for (int id : fields) {
        const Ui::ControlFit* field = Find(view, id);
        if (!field) {
            ADD_FAILURE() << where << ": no control " << id;
            continue;
        }
        EXPECT_EQ(field->Bounds.Top, line.Top) << where << ": " << id << " is out of line with " << first->Id;
        EXPECT_EQ(field->Bounds.Bottom, line.Bottom) << where << ": " << id << " and " << first->Id;
    }
    if (const Ui::ControlFit* text = label ? Find(view, label) : nullptr) {
        EXPECT_LE(text->Bounds.Right, line.Left) << where << ": label " << label << " is not beside its field";
        // The text is drawn from the top of its rectangle, one line of NeedHeight.
        EXPECT_LE(std::abs(2 * text->Bounds.Top + text->NeedHeight - (line.Top + line.Bottom)), 2)
            << where << ": label " << label << " at " << text->Bounds.Top << " (" << text->NeedHeight
            << " high) is not in the middle of " << line.Top << " - " << line.Bottom;
    }
    return line.Height();
}

std::vector<std::string> Labels(const std::vector<Ui::ButtonLabelFit>& buttons)
{
    std::vector<std::string> labels;
    for (const Ui::ButtonLabelFit& b : buttons) labels.push_back(b.Label);
    return labels;
}

void ExpectCentredOver(const Ui::Rect& inner, const Ui::Rect& outer, const std::string& where)
{
    EXPECT_LE(std::abs((inner.Left + inner.Right) - (outer.Left + outer.Right)), 2) << where;
    EXPECT_LE(std::abs((inner.Top + inner.Bottom) - (outer.Top + outer.Bottom)), 2) << where;
}

// What a test dialog records; Step runs at every tick from ShownTick on (also
// while a message box of the dialog is open) until it ends the window.
struct Shot {
    std::string Name;
    Ui::Rect MainWindow;  // where the stand-in main window stands
    Ui::Bitmap Picture;
    bool Captured = false;
    int Tick = 0;
    bool GaveUp = false;
    int BoxesAnswered = 0;
    std::function<void(Ui::Window&, int tick)> Step;
    Ui::LayoutView Layout;  // as shown

    void OnTick(Ui::Window& w)
    {
        ++Tick;
        if (Tick == ShownTick) {
            Layout = Ui::DescribeLayout(w);
            Captured = Capture(w.GetWindowRect());
            ExpectLabelsFit(Ui::DescribeButtons(w), Name);
            ExpectTextsFit(w, Name);
            ExpectCentredOver(w.GetWindowRect(), MainWindow, Name);
        }
        if (Tick >= ShownTick && Step) Step(w, Tick);
        if (Tick > GiveUpTick && !GaveUp) {
            GaveUp = true;
            w.EndModal(Ui::IDABORT);
        }
    }

    // Saved in the build folder.
    bool Capture(const Ui::Rect& r)
    {
        return CaptureScreen(r, std::string(PELLANT_BINARY_DIR) + "/DialogsWxTest-" + Name + ".png", Picture);
    }

    // The picture's pixel at a client position; the frame, if any, lies around the client area.
    uint32_t At(int x, int y) const
    {
        int border = (Picture.Width - Layout.ClientWidth) / 2;
        int top = Picture.Height - Layout.ClientHeight - border;
        return Picture.At(x + border, y + top);
    }

    // The background picture's pixel that shows at a client position: a window grown past its
    // picture shows it stretched.
    uint32_t BackgroundAt(const Ui::Bitmap& background, int x, int y) const
    {
        int width = std::max(Layout.ClientWidth, background.Width);
        int height = std::max(Layout.ClientHeight, background.Height);
        return background.At(x * background.Width / width, y * background.Height / height);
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
            Ui::MessageBoxView box;
            if (Ui::DescribeOpenMessageBox(box)) {
                EXPECT_EQ(Labels(box.Buttons), std::vector<std::string> {"OK"});
                ExpectLabelsFit(box.Buttons, Record.Name + " message box");
                if (Ui::AnswerOpenMessageBox(Ui::IDOK)) ++Record.BoxesAnswered;
            }
        } else {
            Dialog::OnTimer(w, id);
        }
    }
};

// The window the dialogs open over, placed off the screen's centre as the
// user may have dragged it. Its first tick runs Scenario in nested loops; the
// answer timer, which Scenario starts, describes, captures and answers No the
// message box that opens meanwhile.
struct MainStandIn : Ui::WindowEvents {
    std::function<void(Ui::Window&)> Scenario;
    bool Started = false;
    int BoxTicks = 0;
    Ui::MessageBoxView Prompt;
    bool PromptCaptured = false;

    static Ui::WindowTemplate Template()
    {
        Ui::WindowTemplate t;
        t.Width = 840;
        t.Height = 420;
        t.X = 200;
        t.Y = 300;
        return t;
    }
    void OnInit(Ui::Window& w) override
    {
        Ui::SetMainWindow(w.Id());
        w.SetTimer(1, 50);
    }
    void OnTimer(Ui::Window& w, int id) override
    {
        if (id == AnswerTimer) {
            if (!Ui::MessageBoxOpen()) return;
            if (++BoxTicks == ShownTick) {
                Ui::DescribeOpenMessageBox(Prompt);
                Shot shot;
                shot.Name = "prompt" + Suffix();
                PromptCaptured = shot.Capture(Prompt.Bounds);
                Ui::AnswerOpenMessageBox(Ui::IDNO);
            } else if (BoxTicks > GiveUpTick) {
                Ui::AnswerOpenMessageBox(0);
            }
            return;
        }
        if (Started) return;
        Started = true;
        Scenario(w);
        w.EndModal(Ui::IDOK);
    }
};

void RunDialogs(Ui::Window& main, const Ui::BitmapHandle& background)
{
    const Ui::Rect over = main.GetWindowRect();
    const std::string suffix = Suffix();

    {
        // Network settings: a missing HTTPS port is refused with the warning, then the dialog saves.
        Environment env;
        // Not what the other language's run saved.
        env.SetDefaults();
        env.CustomUserAgent = "";
        env.CustomHttpsProxy.Host = "";
        env.CustomHttpsProxy.Port = 0;
        env.Mode = ProxyModeSystem;
        Shooting<NetworkSettingsDlg> dialog(&env);
        dialog.Record.Name = "network-settings" + suffix;
        dialog.Record.MainWindow = over;
        dialog.Record.Step = [&](Ui::Window& w, int) {
            using Dlg = NetworkSettingsDlg;
            EXPECT_EQ(w.GetText(Dlg::IDC_SAVE), Text(TextSave));
            EXPECT_EQ(w.GetText(Dlg::IDC_CACHE_FOLDER_PICK), "...");
            // The user-agent box keeps to its row: the label's line lies within the box's height.
            Ui::Rect box = w.GetControlRect(Dlg::IDC_USER_AGENT);
            Ui::Rect label = w.GetControlRect(Dlg::IDC_USER_AGENT_LABEL);
            EXPECT_EQ(box, Ui::DialogUnitsToPixels(46, 6, 192, 14));
            EXPECT_LE(box.Top, label.Top);
            EXPECT_GE(box.Bottom, label.Bottom);
            // The rows line up: fields side by side share line and height, their labels stand
            // beside them in the middle of that line, and the HTTP and HTTPS rows are alike.
            const Ui::LayoutView& view = dialog.Record.Layout;
            const std::string where = dialog.Record.Name;
            ExpectRow(view, {Dlg::IDC_USER_AGENT}, Dlg::IDC_USER_AGENT_LABEL, where);
            int http = ExpectRow(view, {Dlg::IDC_HTTP_HOST, Dlg::IDC_HTTP_PORT}, Dlg::IDC_HTTP_LABEL, where);
            int https = ExpectRow(view, {Dlg::IDC_HTTPS_HOST, Dlg::IDC_HTTPS_PORT}, Dlg::IDC_HTTPS_LABEL, where);
            EXPECT_EQ(http, https) << where;
            ExpectRow(view, {Dlg::IDC_SCRIPT_URL}, Dlg::IDC_URL_LABEL, where);
            ExpectRow(
                view, {Dlg::IDC_CACHE_FOLDER, Dlg::IDC_CACHE_FOLDER_PICK, Dlg::IDC_BROWSE_CACHE_FOLDER}, 0, where);
            ExpectRow(view, {Dlg::IDC_SAVE, Dlg::IDC_CANCEL}, 0, where);
            // The port fields take the longest port whole, in their font at the desktop's scale.
            for (const Ui::ControlFit& c : dialog.Record.Layout.Controls) {
                if (c.Id != Dlg::IDC_HTTP_PORT && c.Id != Dlg::IDC_HTTPS_PORT) continue;
                EXPECT_GT(c.NeedWidth, 0) << c.Id;
                EXPECT_LE(c.NeedWidth, c.Bounds.Width()) << c.Id;
            }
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
            w.KillTimer(AnswerTimer);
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
        if (dialog.Record.Captured && DesktopScale() == 1) {
            // The background picture in the margins, where no control covers it.
            const Shot& shot = dialog.Record;
            const int width = shot.Layout.ClientWidth;
            const int height = shot.Layout.ClientHeight;
            for (auto [x, y] : {std::pair {width - 8, 4}, {width - 4, height / 2}, {4, height - 5}})
                EXPECT_LE(Distance(shot.At(x, y), shot.BackgroundAt(*background, x, y)), 3) << x << "," << y;
        }
    }

    {
        // Proxy credentials: the saved user shows, the password field starts empty and takes a new one.
        ProxyEx entry;
        entry.Host = "proxy.corp.test";
        entry.Port = 3128;
        entry.User = "alice";
        entry.Password = "old";
        entry.SaveCredentials = true;
        Shooting<AuthenticationDlg> dialog(&entry);
        dialog.Record.Name = "proxy-credentials" + suffix;
        dialog.Record.MainWindow = over;
        dialog.Record.Step = [&](Ui::Window& w, int) {
            using Dlg = AuthenticationDlg;
            EXPECT_NE(w.GetText(Dlg::IDC_EXPLANATION).find("\nproxy.corp.test:3128\n"), std::string::npos);
            const Ui::LayoutView& view = dialog.Record.Layout;
            const std::string where = dialog.Record.Name;
            int user = ExpectRow(view, {Dlg::IDC_USER}, Dlg::IDC_USER_LABEL, where);
            int password = ExpectRow(view, {Dlg::IDC_PASSWORD}, Dlg::IDC_PASSWORD_LABEL, where);
            EXPECT_EQ(user, password) << where;
            ExpectRow(view, {Dlg::IDC_OK, Dlg::IDC_CANCEL}, 0, where);
            EXPECT_EQ(w.GetText(Dlg::IDC_CANCEL), Text(TextCancel));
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
        if (dialog.Record.Captured && DesktopScale() == 1) {
            // Tiled: the picture starts again right of its own width.
            for (auto [x, y] : {std::pair {3, 4}, {background->Width + 2, 4}})
                EXPECT_LE(Distance(dialog.Record.At(x, y), background->At(x % background->Width, y)), 2)
                    << x << "," << y;
        }
    }

    {
        const std::string heading = GetLanguage() == LanguageGerman ? "Datenschutzhinweis" : "Privacy notice";
        const std::string body = GetLanguage() == LanguageGerman
            ? "Dieser Text steht f\\'fcr den Hinweis einer Ausgabe."
            : "This text stands in for the notice of a release.";
        const std::string notice =
            "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 " + heading + "\\par\\par " + body + "\\par}";
        AddResourceData(static_cast<uint16_t>(GetLocalizedResourceId(ResourcePrivacyNotice)),
            reinterpret_cast<const unsigned char*>(notice.data()), notice.size());
        Shooting<PrivacyNoticeDlg> dialog;
        dialog.Record.Name = "privacy-notice" + suffix;
        dialog.Record.MainWindow = over;
        dialog.Record.Step = [&](Ui::Window& w, int) {
            using Dlg = PrivacyNoticeDlg;
            EXPECT_EQ(w.GetText(Dlg::IDC_NOTICE).substr(0, heading.size()), heading);
            EXPECT_EQ(w.GetText(Dlg::IDC_QUIT), Text(TextQuit));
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

    // The caller hands over the text in the table's language; a path wider than the window
    // wraps after its slashes and the window grows for the lines.
    const std::string longPath = "/home/maximilian.mustermann/.local/share/Korvan/tavrin/deve/Tavrin Client/"
                                 "Logfiles/Client_crash_log_currently_open.txt";
    const struct {
        const char* Name;
        std::string Message;
    } messages[] = {
        {"timed-message",
            GetLanguage() == LanguageGerman ? "Der Client startet gleich\xE2\x80\xA6"
                                            : "The client starts in a moment\xE2\x80\xA6"},
        {"timed-message-path",
            (GetLanguage() == LanguageGerman ? "Das Protokoll liegt in " : "The log is in ") + longPath + "."},
    };
    for (const auto& m : messages) {
        Shooting<TimedMessageDlg> dialog(m.Message.c_str(), 0);
        dialog.Record.Name = m.Name + suffix;
        dialog.Record.MainWindow = over;
        dialog.Record.Step = [&](Ui::Window& w, int) {
            EXPECT_EQ(w.GetText(TimedMessageDlg::IDC_MESSAGE), m.Message);
            dialog.OnCommand(w, TimedMessageDlg::IDC_OK);
        };
        EXPECT_EQ(dialog.DoModal(), Ui::IDOK);
        EXPECT_TRUE(dialog.Record.Captured);
    }
}

}  // namespace

TEST(DialogsWx, EachDialogAndAPromptInBothLanguages)
{
    TestXServer server;
    if (!server.Ensure()) GTEST_SKIP() << "no X server could be started";
    ASSERT_TRUE(TestPeers::FileExists("/usr/bin/import")) << "imagemagick (set-up script) takes the screenshots";
    setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
    TestPeers::TempFolder deployments;
    ASSERT_FALSE(LoadTestDeployment(deployments.Path(), {{"PortalHost", "portal.example.test"}}).empty());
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

    struct Case {
        int Language;
        std::vector<std::string> YesNo;
    };
    for (const Case& c : {Case {LanguageEnglish, {"Yes", "No"}}, Case {LanguageGerman, {"Ja", "Nein"}}}) {
        SCOPED_TRACE(c.Language == LanguageGerman ? "German" : "English");
        InitLocalization(c.Language);
        MainStandIn main;
        int promptAnswer = 0;
        main.Scenario = [&](Ui::Window& w) {
            RunDialogs(w, background);
            // The prompt of a failed network check, owned by the main window.
            w.SetTimer(AnswerTimer, 50);
            promptAnswer = Ui::MessageBox(w.Id(), GetLocalizedText(TextNoConnection),
                GetLocalizedText(TextNetworkError), Ui::MB_YESNO | Ui::MB_ICONQUESTION);
        };
        std::unique_ptr<Ui::Window> window = Ui::CreateWindow(MainStandIn::Template(), main);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->RunModal(), Ui::IDOK);
        EXPECT_TRUE(main.Started);
        EXPECT_EQ(promptAnswer, Ui::IDNO);
        EXPECT_TRUE(main.PromptCaptured);
        EXPECT_EQ(Labels(main.Prompt.Buttons), c.YesNo);
        ExpectLabelsFit(main.Prompt.Buttons, "prompt");
        EXPECT_EQ(main.Prompt.TextFace, DialogFace);
        ExpectCentredOver(main.Prompt.Bounds, window->GetWindowRect(), "prompt");
    }

    ui.reset();
    FreeCommandLineBuffers();
    FreeLocalization();
    ResetDeployment();
}
