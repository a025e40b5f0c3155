/*
 * Checks the console backend, which has no display. A window that waits for typed input is closed
 * with Cancel as soon as its modal loop starts. SIGINT closes the innermost open window. Message
 * boxes get a fixed answer for each button set. Each test builds a Ui::ConsoleBackend that sends
 * its report lines to a Sink, then drives windows through an Events object whose Step runs once,
 * from the first timer tick, so that the nested work happens inside the outer modal loop.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/UiConsole.h"

namespace {

enum { IdStatus = 1, IdUser = 2, IdOk = 3 };

Ui::WindowTemplate Layout(const std::string& title, bool withInput)
{
    Ui::WindowTemplate t;
    t.Title = title;
    t.Width = 300;
    t.Height = 200;
    t.Controls = {{IdStatus, Ui::ControlKind::Static, "", Ui::MakeRect(10, 10, 280, 20), 0},
        {IdOk, Ui::ControlKind::Button, "OK", Ui::MakeRect(10, 150, 80, 22), 0}};
    // Only the edit makes the window one that waits for input; Main, built without it, stays open
    // until the interrupt closes it.
    if (withInput) t.Controls.push_back({IdUser, Ui::ControlKind::Edit, "", Ui::MakeRect(10, 40, 280, 22), 0});
    return t;
}

// Records how its window ended; runs Step once from its first timer tick.
struct Events : Ui::WindowEvents {
    std::function<void(Ui::Window&)> Step;
    int Cancels = 0;
    void OnInit(Ui::Window& window) override { window.SetTimer(1, 10); }
    void OnTimer(Ui::Window& window, int) override
    {
        // Step is moved out and cleared before it runs, so any later tick finds it empty and it
        // runs once. A moved-from std::function is not guaranteed to be empty, hence the explicit
        // reset.
        if (auto step = std::move(Step)) {
            Step = nullptr;
            step(window);
        }
    }
    void OnCancel(Ui::Window& window) override
    {
        ++Cancels;
        Ui::WindowEvents::OnCancel(window);
    }
};

struct Sink {
    std::vector<std::string> Lines;
    Ui::ConsoleLog Log()
    {
        return [this](const std::string& line) { Lines.push_back(line); };
    }
};

}  // namespace

TEST(UiConsole, WindowsThatWaitForInputCloseAndAnInterruptClosesTheInnermost)
{
    Sink log;
    Ui::ConsoleBackend backend(log.Log());
    Events main, settings;
    int settingsResult = 0;
    main.Step = [&](Ui::Window&) {
        auto window = Ui::CreateWindow(Layout("Settings", true), settings);
        settingsResult = window->RunModal();
        // Nobody can type here: the user's close box answers at once, the outer loop goes on.
        raise(SIGINT);
    };
    auto window = Ui::CreateWindow(Layout("Main", false), main);
    // Main ends with Cancel because of the SIGINT raised in Step, and main.Cancels shows that
    // OnCancel was the path.
    EXPECT_EQ(Ui::IDCANCEL, window->RunModal());
    EXPECT_EQ(Ui::IDCANCEL, settingsResult);
    EXPECT_EQ(1, settings.Cancels);
    EXPECT_EQ(1, main.Cancels);
    EXPECT_EQ((std::vector<std::string> {
                  "\"Settings\" needs a display to be answered; closed\n", "Interrupted: closing \"Main\"\n"}),
        log.Lines);
}

TEST(UiConsole, MessageBoxesTakeTheSafeAnswerAndAreReported)
{
    Sink log;
    Ui::ConsoleBackend backend(log.Log());
    struct Case {
        unsigned Type;
        int Answer;
    };
    // Each button set gets the answer that commits to nothing: No, Cancel or Abort, and OK where
    // it is the only button.
    const Case cases[] = {{Ui::MB_YESNO, Ui::IDNO}, {Ui::MB_YESNOCANCEL, Ui::IDCANCEL}, {Ui::MB_OKCANCEL, Ui::IDCANCEL},
        {Ui::MB_RETRYCANCEL, Ui::IDCANCEL}, {Ui::MB_OK, Ui::IDOK}, {Ui::MB_ABORTRETRYIGNORE, Ui::IDABORT}};
    std::vector<int> answers;
    std::thread worker;
    Events main;
    main.Step = [&](Ui::Window& window) {
        // From a worker each box is marshalled to the UI thread, which answers it from its loop.
        worker = std::thread([&] {
            // The cases are asked in order, so answers[i] and log.Lines[i] line up with cases[i]
            // in the loop below.
            for (const Case& c : cases) answers.push_back(Ui::MessageBox(0, "Go on?\n", "Question", c.Type));
            Ui::Post([&window] { window.EndModal(Ui::IDOK); });
        });
    };
    auto window = Ui::CreateWindow(Layout("Main", false), main);
    EXPECT_EQ(Ui::IDOK, window->RunModal());
    worker.join();
    ASSERT_EQ(std::size(cases), answers.size());
    ASSERT_EQ(std::size(cases), log.Lines.size());
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(cases[i].Answer, answers[i]);
        EXPECT_EQ(std::string("Message box \"Question\": Go on?\nAnswered without a display: ") +
                Ui::AnswerName(cases[i].Answer) + "\n",
            log.Lines[i]);
    }
}
