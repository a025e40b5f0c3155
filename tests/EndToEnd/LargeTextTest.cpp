// The built launcher's window on an X server as the desktop shows it with larger text
// (GDK_DPI_SCALE 1.5), in German: the network settings, opened from the failed network check's
// question, grow past their template for their texts. On a screen smaller than the main
// window, in English and in German, that window is shrunk to fit with its texts and its quit
// button whole. The pictures are saved in the build folder.
#include "Pellant/DialogImages.h"
#include "Pellant/KorvanPellantDlg.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/Resources.h"
#include "Platform/Process.h"
#include "Platform/ProcessTree.h"
#include "Platform/Ui.h"
#include "Platform/UiImage.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/ScreenPicture.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using LauncherRun::Contains;
using LauncherRun::WaitFor;

class LargeTextTest : public LauncherRunFixture {
protected:
    LargeTextTest() : LauncherRunFixture({LauncherRun::ReleaseServer::Scripted, "Text", {"WAYLAND_DISPLAY"}}) { }

    // Where the window stands on the screen; empty when it is gone.
    Ui::Rect Geometry(const std::string& id)
    {
        const std::string out = Root + "geometry.txt";
        std::map<std::string, int> values;
        if (TestPeers::RunCommand({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, out) != 0) return {};
        std::istringstream lines(TestPeers::ReadFile(out));
        for (std::string line; std::getline(lines, line);)
            if (size_t eq = line.find('='); eq != std::string::npos)
                values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        return Ui::MakeRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
    }

    // A shown window whose title matches name, and where it stands; an empty id when none
    // appeared. GTK may map a dialog's window and replace it: a window that went meanwhile is
    // passed over.
    std::string FindWindow(const std::string& name, Ui::Rect& where)
    {
        const std::string found = Root + "windows.txt";
        std::string id;
        WaitFor(
            [&] {
                if (TestPeers::RunCommand({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name}, found) != 0)
                    return false;
                std::istringstream ids(TestPeers::ReadFile(found));
                for (std::string line; std::getline(ids, line);) {
                    where = Geometry(line);
                    if (where.Width() > 0) {
                        id = line;
                        return true;
                    }
                }
                return false;
            },
            TestWait::GenerousMs);
        return id;
    }
};

}  // namespace

// "Netzwerkfehler" -> Ja opens the settings, which show every label whole: the window is wider
// and taller than its template to hold them.
TEST_F(LargeTextTest, NetworkSettingsGrowForTheirTexts)
{
    std::string display = SavedVariable("DISPLAY");
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    TestXServer x;
    if (!x.Ensure()) GTEST_SKIP() << "no X server";
    fs::copy_file(NewestLauncher(), Launcher, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server, R"({"/connectiontest.html": {"status": 403}})"));
    auto process = StartLauncher(
        {}, {.Variables = {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"GDK_DPI_SCALE", "1.5"}}});
    ASSERT_TRUE(process);
    Ui::Rect window;
    std::string question = FindWindow("^Netzwerkfehler$", window);
    ASSERT_FALSE(question.empty()) << LauncherLog();
    // Its first button, Ja, has the focus: the space bar presses it, typed as a user would.
    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/xdotool", "windowfocus", question}), 0);
    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/xdotool", "mousemove", "--window", question, "5", "5"}), 0);
    ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/xdotool", "key", "space"}), 0);
    ASSERT_FALSE(FindWindow("Einstellungen$", window).empty()) << LauncherLog();
    // Painted by then.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_FALSE(FindWindow("Einstellungen$", window).empty());
    const Ui::Rect placed = Ui::DialogUnitsToPixels(0, 0, 247, 247);
    EXPECT_GT(window.Width(), placed.Width()) << LauncherLog();
    EXPECT_GT(window.Height(), placed.Height());
    Ui::Bitmap picture;
    EXPECT_TRUE(
        CaptureScreen(window, std::string(PELLANT_BINARY_DIR) + "/LargeTextTest-network-settings-de.png", picture));
    Platform::EndProcessTree(process->Id(), 2000);
    process->Wait(60000);
}

// An 800 x 600 screen, smaller than the 840 x 420 window, while the client archive comes in:
// the window lies within the screen with its picture's proportions, and the screen shows the
// status line of the download (the German one is the longest), the speed and the quit button
// whole, drawn smaller with the window.
TEST_F(LargeTextTest, MainWindowFitsASmallScreen)
{
    TestXServer x;
    if (!x.StartOwn(800, 600)) GTEST_SKIP() << "no X server";
    setenv("DISPLAY", x.Display().c_str(), 1);
    Offer({Full(LauncherRun::NewClient)});
    fs::copy_file(NewestLauncher(), Launcher, fs::copy_options::overwrite_existing);
    // Half the archive, then nothing until the test has looked.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(Server,
        std::string(R"({"/tavrin/deve/client/)") + Full(LauncherRun::NewClient) +
            R"(": {"stall-mid-body": 60, "after": "never"}})"));
    const struct {
        int Language;
        const char* Lang;
    } languages[] = {{LanguageEnglish, "en_US.UTF-8"}, {LanguageGerman, "de_DE.UTF-8"}};
    for (const auto& l : languages) {
        SCOPED_TRACE(l.Lang);
        InitLocalization(l.Language);
        Ui::BitmapHandle quit =
            LoadPngResourceBitmap(static_cast<uint16_t>(GetLocalizedResourceId(ResourceQuitButton)));
        FreeLocalization();
        ASSERT_TRUE(quit);
        fs::remove(LogPath());
        auto process = StartLauncher(
            {}, {.Variables = {{"DISPLAY", x.Display()}, {"LANG", l.Lang}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}}});
        ASSERT_TRUE(process);
        // Where the status line, the speed and the quit button stand in the window's picture.
        Ui::Rect status = Ui::DialogUnitsToPixels(9, 188, 543, 17);
        status.Top += 15;
        status.Bottom += 15;
        const Ui::Rect rate = Ui::MakeRect(740, 358, 65, 18);
        const Ui::Rect button = Ui::MakeRect(680, 376, 160, 44);
        Ui::Rect window;
        Ui::Bitmap picture;
        double scale = 1;
        auto scaled = [&](const Ui::Rect& r) {
            auto v = [&](int p) { return static_cast<int>(std::lround(p * scale)); };
            return Ui::Rect {v(r.Left), v(r.Top), v(r.Right), v(r.Bottom)};
        };
        const std::string shot = std::string(PELLANT_BINARY_DIR) + "/LargeTextTest-small-screen-" +
            (l.Language == LanguageGerman ? "de" : "en") + ".png";
        // The download's status and its speed once they are painted. A window that is mapped but
        // not yet painted is dark all over: the Quit button's picture tells that it is painted.
        int left = 0;
        int right = 0;
        std::string why;
        bool shown = WaitFor(
            [&] {
                if (!Contains(LauncherLog(), Full(LauncherRun::NewClient))) return false;
                if (FindWindow("^Korvan", window).empty() || window.Width() <= 0) return false;
                scale = window.Width() / static_cast<double>(CKorvanPellantDlg::Width);
                return CaptureScreen(window, shot, picture) && ShowsPicture(picture, *quit, scaled(button), why) &&
                    DarkColumns(picture, scaled(rate), left, right) &&
                    DarkColumns(picture, scaled(status), left, right);
            },
            TestWait::GenerousMs);
        ASSERT_TRUE(shown) << why << "\n" << LauncherLog();
        EXPECT_TRUE(window.Left >= 0 && window.Top >= 0 && window.Right <= 800 && window.Bottom <= 600)
            << window.Left << "," << window.Top << " - " << window.Right << "," << window.Bottom;
        EXPECT_LE(std::abs(window.Width() * CKorvanPellantDlg::Height - window.Height() * CKorvanPellantDlg::Width),
            CKorvanPellantDlg::Width)
            << window.Width() << "x" << window.Height();
        // The status line is centred: a text cut at its ends would reach both.
        ASSERT_TRUE(DarkColumns(picture, scaled(status), left, right));
        EXPECT_GT(left, scaled(status).Left + 1);
        EXPECT_LT(right, scaled(status).Right - 2);
        // The speed is right-aligned: a text cut would reach the label's left end.
        ASSERT_TRUE(DarkColumns(picture, scaled(rate), left, right));
        EXPECT_GT(left, scaled(rate).Left + 1);
        EXPECT_LT(right, picture.Width - 1);
        Platform::EndProcessTree(process->Id(), 2000);
        process->Wait(60000);
    }
}
