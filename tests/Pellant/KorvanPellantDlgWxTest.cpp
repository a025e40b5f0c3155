// The main dialog on a real wx window during a network check, in English and in German: the
// window is captured from the X server and saved as a picture in the build folder. On a
// screen too small for it (the SmallScreen registration) it is shrunk to fit, texts whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "Base/CommandLine.h"
#include "Base/String.h"
#include "Base/TaskPool.h"
#include "Base/Timer.h"
#include "Pellant/Deployment.h"
#include "Pellant/DialogImages.h"
#include "Pellant/Environment.h"
#include "Pellant/KorvanPellantDlg.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/TaskMessages.h"
#include "Platform/UiWx.h"
#include "Support/LauncherPeers.h"
#include "Support/ReleasePeer.h"
#include "Support/ScreenPicture.h"
#include "Support/TestDeployment.h"
#include "Support/XServer.h"

namespace {

constexpr int ShotTick = 12;  // ticks of the dialog's 100 ms timer
constexpr int GiveUpTick = 300;

int Distance(uint32_t a, uint32_t b)
{
    int d = 0;
    for (int shift : {0, 8, 16})
        d = std::max(d, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return d;
}

// The window lies on its screen. It keeps its picture's size where the screen has room for
// it, else it is shrunk to fit, keeping its proportions.
void ExpectOnTheScreen(const Ui::Window& window, const Ui::LayoutView& view, const std::string& where)
{
    const Ui::Rect outer = window.GetWindowRect();
    const Ui::Rect& screen = view.Screen;
    EXPECT_TRUE(outer.Left >= screen.Left && outer.Top >= screen.Top && outer.Right <= screen.Right &&
        outer.Bottom <= screen.Bottom)
        << where << ": the window at " << outer.Left << "," << outer.Top << " - " << outer.Right << "," << outer.Bottom
        << " leaves the screen's " << screen.Width() << "x" << screen.Height();
    if (screen.Width() >= CKorvanPellantDlg::Width && screen.Height() >= CKorvanPellantDlg::Height) {
        EXPECT_EQ(view.ClientWidth, CKorvanPellantDlg::Width) << where << ": the picture's size is kept";
        EXPECT_EQ(view.ClientHeight, CKorvanPellantDlg::Height) << where;
    } else {
        EXPECT_LT(view.ClientWidth, CKorvanPellantDlg::Width) << where;
        EXPECT_LE(std::abs(view.ClientWidth * CKorvanPellantDlg::Height - view.ClientHeight * CKorvanPellantDlg::Width),
            CKorvanPellantDlg::Width)
            << where << ": " << view.ClientWidth << "x" << view.ClientHeight << " is not the picture's shape";
    }
}

// Every shown text of the window is whole where it finally stands, in the font it is drawn
// in, inside the window; the texts cover no other control. Returns the status line.
Ui::ControlFit ExpectTextsFit(const Ui::Window& window, const std::string& where)
{
    Ui::LayoutView view = Ui::DescribeLayout(window);
    ExpectOnTheScreen(window, view, where);
    Ui::ControlFit status;
    std::vector<Ui::ControlFit> shown;
    for (const Ui::ControlFit& c : view.Controls) {
        if (c.Id == CKorvanPellantDlg::IDC_STATUS) status = c;
        if (c.Visible && c.Bounds.Width() > 0 && c.Bounds.Height() > 0) shown.push_back(c);
    }
    for (const Ui::ControlFit& c : shown) {
        EXPECT_TRUE(c.Fits()) << where << ": control " << c.Id << " \"" << c.Text << "\" needs " << c.NeedWidth << "x"
                              << c.NeedHeight << " pixels, has " << c.Bounds.Width() << "x" << c.Bounds.Height();
        EXPECT_TRUE(c.Bounds.Left >= 0 && c.Bounds.Top >= 0 && c.Bounds.Right <= view.ClientWidth &&
            c.Bounds.Bottom <= view.ClientHeight)
            << where << ": control " << c.Id;
        if (c.Text.empty()) continue;
        for (const Ui::ControlFit& other : shown) {
            // The rate label lies over the progress bar's end by design.
            if (other.Id == c.Id ||
                (c.Id == CKorvanPellantDlg::IDC_RATE && other.Id == CKorvanPellantDlg::IDC_PROGRESS))
                continue;
            const Ui::Rect& a = c.Bounds;
            const Ui::Rect& b = other.Bounds;
            EXPECT_FALSE(a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom)
                << where << ": " << c.Id << " covers " << other.Id;
        }
    }
    return status;
}

struct ShootingDlg : CKorvanPellantDlg {
    using CKorvanPellantDlg::CKorvanPellantDlg;
    int Ticks = 0;
    bool Captured = false;
    Ui::Bitmap Picture;
    std::string Status;
    std::string SavedAs;

    // The check never succeeds here, so the launcher self-update never follows.
    void InitAutoUpdateCheck() override
    {
        ADD_FAILURE() << "the network check was not expected to pass";
        OnOK();
    }

    void OnTimer(Ui::Window& w, int id) override
    {
        CKorvanPellantDlg::OnTimer(w, id);
        ++Ticks;
        if (Ticks == 2) Ui::PostMessage(w.Id(), WM_TASK_PROGRESS, 500, MakeProgressParam(1, 0));
        if (Ticks == ShotTick) {
            Status = w.GetText(IDC_STATUS);
            ExpectTextsFit(w, "network check");
            SavedAs = std::string(PELLANT_BINARY_DIR) + "/KorvanPellantDlgWxTest-network-check" +
                (GetLanguage() == LanguageGerman ? "-de" : "-en") + ".png";
            Captured = CaptureScreen(w.GetWindowRect(), SavedAs, Picture);
            OnQuitButton();
        }
        if (Ticks == GiveUpTick) w.EndModal(Ui::IDABORT);
    }
};

}  // namespace

// wxWidgets starts once per process: the tests share its back end.
class KorvanPellantDlgWx : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new TestXServer;
        if (!server->Ensure()) return;
        char name[] = "KorvanPellantDlgWxTest";
        char* argv[] = {name, nullptr};
        ui = Ui::CreateWxBackend(1, argv).release();
    }
    static void TearDownTestSuite()
    {
        delete ui;
        ui = nullptr;
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server could be started";
        ASSERT_TRUE(ui) << "wxWidgets did not start on " << std::getenv("DISPLAY");
    }

    static TestXServer* server;
    static Ui::Backend* ui;
};
TestXServer* KorvanPellantDlgWx::server = nullptr;
Ui::Backend* KorvanPellantDlgWx::ui = nullptr;

TEST_F(KorvanPellantDlgWx, WindowDuringTheNetworkCheck)
{
    LauncherTest::DataHome();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    LauncherTest::Peers peers;
    ASSERT_TRUE(peers.Start());
    // The connection test hangs, so the window stays in its first step.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(peers.Release, R"({"/connectiontest.html": {"stall": 3}})"));
    LauncherTest::SetOptions({"-certs", peers.Ca.CertFile});
    TestPeers::TempFolder deployments;
    ASSERT_FALSE(LoadTestDeployment(deployments.Path(), {{"ReleaseHost", peers.ReleaseHost()}}).empty());
    InitTimer();
    InitTasks();
    Ui::BitmapHandle background = LoadPngResourceBitmap(MainBackgroundResourceId);
    ASSERT_TRUE(background);
    for (int language : {LanguageEnglish, LanguageGerman}) {
        SCOPED_TRACE(language == LanguageGerman ? "German" : "English");
        InitLocalization(language);
        Environment env;
        env.HttpProxies.Empty();
        env.HttpsProxies.Empty();
        ShootingDlg dialog(&env);
        EXPECT_EQ(Ui::IDCANCEL, dialog.DoModal());
        EXPECT_EQ(String::FromWide(GetLocalizedText(TextCheckingNetwork)).CStr(), dialog.Status);
        ASSERT_TRUE(dialog.Captured);
        EXPECT_TRUE(TestPeers::FileExists(SavedPicturePath(dialog.SavedAs))) << dialog.SavedAs;
        EXPECT_EQ(nullptr, dialog.CurrentTask);
        // The screen's pixels are compared at the windows' own scale only.
        if (DesktopScale() != 1) continue;
        // A screen too small for the window shrinks it, and its picture with it.
        const double scale = dialog.Picture.Width / static_cast<double>(CKorvanPellantDlg::Width);
        auto at = [&](int x, int y) {
            return dialog.Picture.At(static_cast<int>(x * scale), static_cast<int>(y * scale));
        };
        auto scaled = [&](const Ui::Rect& r) {
            auto v = [&](int p) { return static_cast<int>(std::lround(p * scale)); };
            return Ui::Rect {v(r.Left), v(r.Top), v(r.Right), v(r.Bottom)};
        };
        // Half of the check's share of the bar is green; the rest of the bar's row shows the background.
        EXPECT_LE(Distance(at(40, 363), 0x00B428), 8);
        EXPECT_LE(Distance(at(400, 363), background->At(400, 363)), 8);
        EXPECT_LE(Distance(at(20, 20), background->At(20, 20)), 8);
        // The status line's black text inside its row, not cut at its ends.
        Ui::Rect status = Ui::DialogUnitsToPixels(9, 188, 543, 17);
        status.Top += 15;
        status.Bottom += 15;
        status = scaled(status);
        int left = 0;
        int right = 0;
        EXPECT_TRUE(DarkColumns(dialog.Picture, status, left, right));
        EXPECT_GT(left, status.Left + 1);
        EXPECT_LT(right, status.Right - 2);
        // The quit button's picture in the chosen language, whole.
        Ui::BitmapHandle quit =
            LoadPngResourceBitmap(static_cast<uint16_t>(GetLocalizedResourceId(ResourceQuitButton)));
        ASSERT_TRUE(quit);
        std::string why;
        EXPECT_TRUE(ShowsPicture(dialog.Picture, *quit, scaled(Ui::MakeRect(680, 376, 160, 44)), why)) << why;
        if (dialog.Picture.Width != CKorvanPellantDlg::Width) continue;
        ASSERT_EQ(420, dialog.Picture.Height);
        int differing = 0;
        for (int y = 0; y < quit->Height; ++y)
            for (int x = 0; x < quit->Width; ++x)
                differing += Distance(dialog.Picture.At(680 + x, 376 + y), quit->At(x, y)) > 8;
        EXPECT_LT(differing, quit->Width * quit->Height / 50);
        // Its rounded corners show the window's picture beneath, not the colour its picture was composed over.
        for (auto [x, y] : {std::pair {680, 376}, {680 + 159, 376}, {680, 376 + 43}})
            EXPECT_LE(Distance(dialog.Picture.At(x, y), background->At(x, y)), 8) << x << "," << y;
    }
    ShutdownTasks();
    FreeLocalization();
    ResetDeployment();
    FreeCommandLineBuffers();
    curl_global_cleanup();
}

namespace {

// Waits on a busy install folder, then shows each step's status and the widest rate.
struct StatusDlg : CKorvanPellantDlg {
    using CKorvanPellantDlg::CKorvanPellantDlg;
    int Ticks = 0;
    std::string Language;
    std::string WaitText;

    void OnTimer(Ui::Window& w, int id) override
    {
        CKorvanPellantDlg::OnTimer(w, id);
        ++Ticks;
        if (Ticks == ShotTick)
            Waiting(w);
        else if (Ticks == ShotTick + 1)
            Steps(w);
        else if (Ticks == ShotTick + 6) {
            // Painted meanwhile.
            Ui::Bitmap picture;
            CaptureScreen(w.GetWindowRect(),
                std::string(PELLANT_BINARY_DIR) + "/KorvanPellantDlgWxTest-download-" + Language + ".png", picture);
            OnQuitButton();
        } else if (Ticks == GiveUpTick)
            w.EndModal(Ui::IDABORT);
    }

    void Waiting(Ui::Window& w)
    {
        WaitText = w.GetText(IDC_STATUS);
        Ui::ControlFit status = ExpectTextsFit(w, "waiting " + Language);
        // The long path takes more than the line it was placed for.
        EXPECT_GT(status.NeedHeight, 0);
        Ui::Bitmap picture;
        CaptureScreen(w.GetWindowRect(),
            std::string(PELLANT_BINARY_DIR) + "/KorvanPellantDlgWxTest-waiting-" + Language + ".png", picture);
    }

    void Steps(Ui::Window& w)
    {
        String display(Environment->DisplayName());
        const std::u16string name = display.ToWide();
        const struct {
            WorkflowStep Step;
            int Text;
            bool Formatted;
        } steps[] = {{StepNetworkCheck, TextCheckingNetwork, false}, {StepLauncherCheck, TextSearchingUpdates, false},
            {StepLauncherDownload, TextDownloadingUpdate, false}, {StepClientCheck, TextSearchingClientUpdates, true},
            {StepClientDownload, TextDownloadingClient, true}, {StepPrepareClient, TextPreparingClient, true},
            {StepStartClient, TextStartingClient, true}};
        for (const auto& step : steps) {
            SetStatus(
                step.Step, step.Formatted ? GetFormattedText(step.Text, name.c_str()) : GetLocalizedText(step.Text));
            ExpectTextsFit(w, "step " + std::to_string(step.Step) + " " + Language);
        }
        SetStatus(StepClientDownload, GetFormattedText(TextDownloadingClient, name.c_str()));
        w.SetText(IDC_RATE, FormatTransferRate(1023.99f * 1048576.0f).CStr());
        ExpectTextsFit(w, "rate " + Language);
    }
};

}  // namespace

// The wait for a busy install folder names a folder as long as a real home's; it and every
// step's status are drawn whole at the desktop's text scale, inside the window's picture.
TEST_F(KorvanPellantDlgWx, StatusTextsAreWhole)
{
    LauncherTest::DataHome();
    TestPeers::TempFolder deployments;
    ASSERT_FALSE(LoadTestDeployment(deployments.Path(), {}).empty());
    InitTimer();
    InitTasks();
    const std::string folder = "/home/maximilian.mustermann/.local/share/Korvan/tavrin/deve/";
    for (int language : {LanguageEnglish, LanguageGerman}) {
        InitLocalization(language);
        Environment env;
        env.InstallFolder = folder.c_str();
        StatusDlg dialog(&env);
        dialog.Language = language == LanguageGerman ? "de" : "en";
        dialog.StartGate = [] { return StartGateState::Waiting; };
        EXPECT_EQ(Ui::IDCANCEL, dialog.DoModal());
        EXPECT_NE(dialog.WaitText.find(folder), std::string::npos) << dialog.WaitText;
    }
    ShutdownTasks();
    FreeLocalization();
    ResetDeployment();
}
