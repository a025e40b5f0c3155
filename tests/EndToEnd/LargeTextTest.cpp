// The built launcher's window on an X server as the desktop shows it with larger text
// (GDK_DPI_SCALE 1.5), in German: the network settings, opened from the failed network check's
// question, grow past their template for their texts. The pictures are saved in the build
// folder.
#include "Platform/Process.h"
#include "Platform/ProcessTree.h"
#include "Platform/Ui.h"
#include "Platform/UiImage.h"
#include "Support/LauncherRunFixture.h"
#include "Support/ReleasePeer.h"
#include "Support/Waiting.h"
#include "Support/XServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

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
