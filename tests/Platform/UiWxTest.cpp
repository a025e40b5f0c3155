#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Pellant/DialogImages.h"
#include "Platform/UiWx.h"
#include "Support/XServer.h"

namespace {

enum { IdStatus = 1, IdProgress = 2, IdQuit = 3, IdEdit = 4, IdCheck = 5, IdDots = 6, IdTight = 7, IdBlank = 8 };

struct SmokeWindow : Ui::WindowEvents {
    int Ticks = 0;
    bool Captured = false;
    Ui::Bitmap Shot;
    std::vector<Ui::ButtonLabelFit> Buttons;
    Ui::BitmapHandle Background;
    std::thread Worker;
    std::atomic<int> WorkerAnswer {0};
    std::atomic<int> ClosedAnswer {0};
    int BoxesAnswered = 0;
    bool MessageArrived = false;

    void OnInit(Ui::Window& w) override
    {
        Ui::SetMainWindow(w.Id());
        Background = LoadPngResourceBitmap(MainBackgroundResourceId);
        w.SetBackgroundImage(Background, false);
        w.SetIcon(LoadPngResourceBitmap(128));
        w.SetImage(IdQuit, LoadPngResourceBitmap(QuitButtonEnglishResourceId));
        w.SetFont(IdStatus, {"Arial", 120});
        w.SetTextColour(IdStatus, Ui::Rgb(0, 0, 0));
        w.SetText(IdStatus, "Checking the network settings...");
        w.SetBackgroundColour(IdProgress, Ui::Rgb(0, 180, 40));
        w.SetText(IdEdit, "proxy.example.test");
        w.SetCheck(IdCheck, true);
        w.SetTimer(1, 50);
    }

    void OnTimer(Ui::Window& w, int) override
    {
        ++Ticks;
        if (Ticks == 8) {
            // The window has been shown and painted by now.
            Captured = Ui::CaptureWindow(w, Shot);
            Buttons = Ui::DescribeButtons(w);
            // A worker's boxes go through the UI thread.
            Worker = std::thread([this, id = w.Id()] {
                WorkerAnswer = Ui::MessageBox(id, "Would you like to adjust the network settings?", "Network error",
                    Ui::MB_YESNO | Ui::MB_ICONQUESTION);
                ClosedAnswer = Ui::MessageBox(id, "Retry?", "Start error", Ui::MB_YESNO | Ui::MB_ICONERROR);
                Ui::PostMessage(id, 0x465, 1000, 6);
            });
        }
        if (Ticks > 8 && Ui::MessageBoxOpen()) {
            // The first box by its Yes button, the second by its close box.
            if (Ui::AnswerOpenMessageBox(BoxesAnswered == 0 ? Ui::IDYES : 0)) ++BoxesAnswered;
        }
        if (Ticks > 400) w.EndModal(Ui::IDABORT);
    }

    intptr_t OnMessage(Ui::Window& w, unsigned message, uintptr_t, intptr_t) override
    {
        MessageArrived = message == 0x465;
        w.EndModal(Ui::IDOK);
        return 0;
    }
};

int Distance(uint32_t a, uint32_t b)
{
    int d = 0;
    for (int shift : {0, 8, 16})
        d = std::max(d, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return d;
}

}  // namespace

TEST(UiWx, RealWindowShowsPicturesAndMessageBoxes)
{
    TestXServer server;
    if (!server.Ensure()) GTEST_SKIP() << "no X server could be started";
    char name[] = "UiWxTest";
    char* argv[] = {name, nullptr};
    std::unique_ptr<Ui::Backend> ui = Ui::CreateWxBackend(1, argv);
    ASSERT_TRUE(ui) << "wxWidgets did not start on " << std::getenv("DISPLAY");

    Ui::WindowTemplate layout;
    layout.Title = "Korvan tavrin";
    layout.Width = 840;
    layout.Height = 420;
    layout.X = 40;
    layout.Y = 30;
    // Drawn for its picture, as the main window: it keeps its size whatever its texts need.
    layout.FixedSize = true;
    layout.Controls = {
        {IdStatus, Ui::ControlKind::Static, "", Ui::MakeRect(13, 320, 815, 28), Ui::StyleCentre},
        {IdProgress, Ui::ControlKind::Static, "", Ui::MakeRect(29, 360, 400, 8), 0},
        {IdQuit, Ui::ControlKind::Button, "Quit", Ui::MakeRect(680, 376, 160, 44), Ui::StyleBitmap},
        {IdEdit, Ui::ControlKind::Edit, "", Ui::MakeRect(40, 150, 200, 28), 0},
        {IdCheck, Ui::ControlKind::CheckBox, "Save credentials", Ui::MakeRect(40, 190, 200, 20), 0},
        // Buttons as tight as our dialog templates make them, in a window that cannot grow for
        // them: a short label fits, a long one is clipped, none is missing.
        {IdDots, Ui::ControlKind::Button, "...", Ui::MakeRect(40, 230, 22, 23), Ui::StyleDisabled},
        {IdTight, Ui::ControlKind::Button, "Abbrechen", Ui::MakeRect(70, 230, 22, 23), 0},
        {IdBlank, Ui::ControlKind::Button, "", Ui::MakeRect(100, 230, 75, 23), 0},
    };
    SmokeWindow events;
    auto window = Ui::CreateWindow(layout, events);
    ASSERT_TRUE(window);
    int result = window->RunModal();
    if (events.Worker.joinable()) events.Worker.join();

    EXPECT_EQ(result, Ui::IDOK);
    EXPECT_TRUE(events.MessageArrived);
    EXPECT_EQ(events.WorkerAnswer, Ui::IDYES);
    EXPECT_EQ(events.ClosedAnswer, Ui::IDNO) << "a Yes/No box closed without a button answers No";
    EXPECT_EQ(window->GetText(IdEdit), "proxy.example.test");
    EXPECT_TRUE(window->GetCheck(IdCheck));

    // The quit button shows its picture and is left out.
    ASSERT_EQ(events.Buttons.size(), 3u);
    struct Expected {
        int Id;
        const char* Label;
        bool Fits;
    };
    for (size_t i = 0; i < events.Buttons.size(); ++i) {
        const Ui::ButtonLabelFit& b = events.Buttons[i];
        const Expected e =
            std::vector<Expected> {{IdDots, "...", true}, {IdTight, "Abbrechen", false}, {IdBlank, "", false}}[i];
        EXPECT_EQ(b.Id, e.Id);
        EXPECT_EQ(b.Label, e.Label);
        EXPECT_EQ(b.Fits(), e.Fits) << b.Label << ": " << b.TextWidth << "x" << b.TextHeight << " in " << b.RoomWidth
                                    << "x" << b.RoomHeight;
        EXPECT_TRUE(b.Shown);
        EXPECT_EQ(b.Face, "Liberation Sans");
    }
    ASSERT_TRUE(events.Captured);
    const Ui::Bitmap& shot = events.Shot;
    ASSERT_EQ(shot.Width, 840);
    ASSERT_EQ(shot.Height, 420);
    Ui::SavePng(Ui::ToImage(shot), std::string(PELLANT_BINARY_DIR) + "/UiWxTest-window.png");
    // The background picture at the top left, pixel for pixel where nothing covers it.
    for (auto [x, y] : {std::pair {0, 0}, {5, 5}, {420, 60}, {700, 120}, {800, 280}, {20, 400}})
        EXPECT_LE(Distance(shot.At(x, y), events.Background->At(x, y)), 2) << x << "," << y;
    // The progress static painted green.
    EXPECT_LE(Distance(shot.At(100, 364), 0xFF00B428u), 2);
    // The quit picture in place of the button.
    Ui::BitmapHandle quit = LoadPngResourceBitmap(QuitButtonEnglishResourceId);
    EXPECT_LE(Distance(shot.At(680 + 80, 376 + 5), quit->At(80, 5)), 2);
    // The status line drawn in black somewhere on its light band.
    int dark = 0;
    for (int y = 320; y < 348; ++y)
        for (int x = 13; x < 828; ++x)
            if ((shot.At(x, y) & 0xFFFFFF) < 0x404040) ++dark;
    EXPECT_GT(dark, 50) << "the status text is missing";
    window.reset();
}
