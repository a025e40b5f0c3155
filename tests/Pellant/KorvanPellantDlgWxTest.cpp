// The main dialog on a real wx window during a network check, in English and in German: the
// window is captured from the X server and saved as a picture in the build folder.
#include <gtest/gtest.h>

#include <algorithm>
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
            SavedAs = std::string(PELLANT_BINARY_DIR) + "/KorvanPellantDlgWxTest-network-check" +
                (GetLanguage() == LanguageGerman ? "-de" : "-en") + ".png";
            Captured = CaptureScreen(w.GetWindowRect(), SavedAs, Picture);
            OnQuitButton();
        }
        if (Ticks == GiveUpTick) w.EndModal(Ui::IDABORT);
    }
};

}  // namespace

TEST(KorvanPellantDlgWx, WindowDuringTheNetworkCheck)
{
    TestXServer server;
    if (!server.Ensure()) GTEST_SKIP() << "no X server could be started";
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

    char name[] = "KorvanPellantDlgWxTest";
    char* argv[] = {name, nullptr};
    std::unique_ptr<Ui::Backend> ui = Ui::CreateWxBackend(1, argv);
    ASSERT_TRUE(ui) << "wxWidgets did not start on " << std::getenv("DISPLAY");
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
        EXPECT_TRUE(TestPeers::FileExists(dialog.SavedAs)) << dialog.SavedAs;
        ASSERT_EQ(840, dialog.Picture.Width);
        ASSERT_EQ(420, dialog.Picture.Height);
        // Half of the check's share of the bar is green; the rest of the bar's row shows the background.
        EXPECT_LE(Distance(dialog.Picture.At(40, 363), 0x00B428), 8);
        EXPECT_LE(Distance(dialog.Picture.At(400, 363), background->At(400, 363)), 8);
        EXPECT_LE(Distance(dialog.Picture.At(5, 5), background->At(5, 5)), 8);
        // The status line's black text somewhere in its row.
        Ui::Rect status = Ui::DialogUnitsToPixels(9, 188, 543, 17);
        bool dark = false;
        for (int y = status.Top + 15; y < status.Bottom + 15 && !dark; ++y)
            for (int x = status.Left; x < status.Right && !dark; ++x) dark = Distance(dialog.Picture.At(x, y), 0) < 40;
        EXPECT_TRUE(dark);
        // The quit button's picture in the chosen language.
        Ui::BitmapHandle quit =
            LoadPngResourceBitmap(static_cast<uint16_t>(GetLocalizedResourceId(ResourceQuitButton)));
        ASSERT_TRUE(quit);
        int differing = 0;
        for (int y = 0; y < quit->Height; ++y)
            for (int x = 0; x < quit->Width; ++x)
                differing += Distance(dialog.Picture.At(680 + x, 376 + y), quit->At(x, y)) > 8;
        EXPECT_LT(differing, quit->Width * quit->Height / 50);
        EXPECT_EQ(nullptr, dialog.CurrentTask);
    }
    ui.reset();
    ShutdownTasks();
    FreeLocalization();
    ResetDeployment();
    FreeCommandLineBuffers();
    curl_global_cleanup();
}
