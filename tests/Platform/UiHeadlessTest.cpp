/*
 * Drives the headless backend the way a user and worker threads would, with no display. Each test
 * creates a Ui::HeadlessBackend that holds the script: ActOnNextWindow runs a callback on the next
 * window after its OnInit; AnswerMessageBox, AnswerFolderPicker and SetCursorPos queue answers.
 * MessageBoxes, Problems, OpenedDocuments and Wakes record what happened. The windows are
 * Ui::WindowEvents handlers whose fields the tests read after RunModal returns. Work from other
 * threads reaches the UI thread through Post, PostMessage, PostLatestMessage and SendMessage, and
 * runs only when a modal loop or Dispatch takes it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/UiHeadless.h"
#include "Support/Waiting.h"

using namespace std::chrono_literals;

namespace {

enum {
    IdUser = 10,
    IdPassword = 11,
    IdPort = 12,
    IdModeA = 13,
    IdModeB = 14,
    IdKeep = 15,
    IdAgent = 16,
    IdSave = 17,
    IdCancel = 18,
    IdStatus = 19
};

Ui::WindowTemplate SettingsLayout()
{
    Ui::WindowTemplate t;
    t.Title = "Settings";
    t.Width = 370;
    t.Height = 401;
    t.Captioned = true;
    t.Centred = true;
    t.Controls = {
        {IdUser, Ui::ControlKind::Edit, "", Ui::MakeRect(90, 80, 279, 22), 0},
        {IdPassword, Ui::ControlKind::PasswordEdit, "", Ui::MakeRect(90, 110, 279, 22), 0},
        {IdPort, Ui::ControlKind::DigitsEdit, "", Ui::MakeRect(90, 140, 50, 22), Ui::StyleDisabled},
        {IdModeA, Ui::ControlKind::Radio, "A", Ui::MakeRect(10, 170, 200, 16), 0},
        {IdModeB, Ui::ControlKind::Radio, "B", Ui::MakeRect(10, 190, 200, 16), 0},
        {IdKeep, Ui::ControlKind::CheckBox, "Keep", Ui::MakeRect(10, 210, 200, 16), 0},
        {IdAgent, Ui::ControlKind::ComboBox, "", Ui::MakeRect(10, 240, 200, 22), 0},
        {IdSave, Ui::ControlKind::Button, "Save", Ui::MakeRect(150, 360, 75, 22), Ui::StyleDefault},
        {IdCancel, Ui::ControlKind::Button, "Cancel", Ui::MakeRect(280, 360, 75, 22), 0},
        {IdStatus, Ui::ControlKind::Static, "", Ui::MakeRect(10, 10, 350, 40), Ui::StyleCentre},
    };
    return t;
}

// A small dialog in the shape the launcher's dialogs take.
struct SettingsDialog : Ui::WindowEvents {
    std::string User, Password, Port, Agent;
    bool Keep = false;
    int Mode = 0;
    bool Destroyed = false;
    // Atomic because the user thread polls it while the UI thread counts it.
    std::atomic<int> Ticks {0};

    void OnInit(Ui::Window& w) override
    {
        w.SetText(IdUser, "alice");
        w.SetCheck(IdKeep, true);
        w.AddItem(IdAgent, "First");
        w.AddItem(IdAgent, "Second");
        w.SetSelection(IdAgent, 0);
        w.SetTimer(1, 10);
    }
    void OnCommand(Ui::Window& w, int id) override
    {
        // A radio click records the mode and enables the port edit only for B; clicking A disables
        // it again.
        if (id == IdModeA || id == IdModeB) {
            Mode = id == IdModeA ? 1 : 2;
            w.EnableControl(IdPort, id == IdModeB);
        }
        // Save goes through OnOk, so the fields are read only on that path; Escape or Cancel
        // leaves them empty, as EscapeAndCloseCancel checks.
        if (id == IdSave) OnOk(w);
        if (id == IdCancel) OnCancel(w);
    }
    void OnOk(Ui::Window& w) override
    {
        User = w.GetText(IdUser);
        Password = w.GetText(IdPassword);
        Port = w.GetText(IdPort);
        Agent = w.GetText(IdAgent);
        Keep = w.GetCheck(IdKeep);
        w.EndModal(Ui::IDOK);
    }
    void OnTimer(Ui::Window&, int) override { ++Ticks; }
    void OnDestroy(Ui::Window&) override { Destroyed = true; }
};

// A window that only waits, for the threading tests.
struct Waiting : Ui::WindowEvents {
    std::function<void(Ui::Window&)> Init;
    std::function<intptr_t(Ui::Window&, unsigned, uintptr_t, intptr_t)> Message;
    std::function<void(Ui::Window&, int)> Timer;
    void OnInit(Ui::Window& w) override
    {
        if (Init) Init(w);
    }
    // Each hook is optional; without Message every message is answered with 0.
    intptr_t OnMessage(Ui::Window& w, unsigned m, uintptr_t wp, intptr_t lp) override
    {
        return Message ? Message(w, m, wp, lp) : 0;
    }
    void OnTimer(Ui::Window& w, int id) override
    {
        if (Timer) Timer(w, id);
    }
};

Ui::WindowTemplate Plain(const std::string& title)
{
    Ui::WindowTemplate t;
    t.Title = title;
    t.Width = 200;
    t.Height = 100;
    return t;
}

}  // namespace

TEST(UiHeadless, ScriptedDialogIsDrivenLikeAUser)
{
    Ui::HeadlessBackend ui;
    SettingsDialog dialog;
    ui.ActOnNextWindow([&](Ui::HeadlessWindow& w) {
        // Centred on a 1920 by 1080 screen: (1920 - 370) / 2 = 775 and (1080 - 401) / 2 = 339 with
        // integer division.
        EXPECT_EQ(w.GetWindowRect(), Ui::MakeRect((1920 - 370) / 2, (1080 - 401) / 2, 370, 401));
        EXPECT_EQ(w.GetText(IdUser), "alice");
        EXPECT_EQ(w.Control(IdAgent)->Items.size(), 2u);
        // The port edit starts with StyleDisabled and only the click on B below enables it.
        EXPECT_FALSE(w.Type(IdPort, "80")) << "a disabled edit cannot be typed into";
        EXPECT_TRUE(w.Click(IdModeA));
        EXPECT_TRUE(w.Click(IdModeB));
        EXPECT_FALSE(w.GetCheck(IdModeA)) << "radios of a window clear each other";
        EXPECT_TRUE(w.GetCheck(IdModeB));
        // The port is a DigitsEdit, so "8a0x8" is stored as "808".
        EXPECT_TRUE(w.Type(IdPort, "8a0x8"));
        EXPECT_TRUE(w.Type(IdPassword, "secret"));
        // Keep was checked in OnInit, so this click clears it and dialog.Keep ends false.
        EXPECT_TRUE(w.Click(IdKeep));
        EXPECT_TRUE(w.Choose(IdAgent, 1));
        EXPECT_FALSE(w.Click(IdStatus)) << "a static is no button";
        EXPECT_EQ(w.Timers(), std::vector<int> {1});
    });
    // The timer keeps running until the user saves.
    Ui::Post([] {});
    std::thread user([&] {
        // The save click is posted so it runs on the UI thread inside the modal loop, and only
        // after two ticks, which shows the timer ran while the dialog waited.
        TestWait::Until([&] { return dialog.Ticks >= 2; });
        Ui::Post([&] { ui.TopModal()->Click(IdSave); });
    });
    auto window = Ui::CreateWindow(SettingsLayout(), dialog);
    int result = window->RunModal();
    user.join();

    EXPECT_EQ(result, Ui::IDOK);
    EXPECT_EQ(dialog.Mode, 2);
    EXPECT_EQ(dialog.User, "alice");
    EXPECT_EQ(dialog.Password, "secret");
    EXPECT_EQ(dialog.Port, "808") << "typing keeps digits only";
    EXPECT_EQ(dialog.Agent, "Second");
    EXPECT_FALSE(dialog.Keep);
    EXPECT_TRUE(dialog.Destroyed);
    EXPECT_GE(dialog.Ticks, 2);
    // The cast relies on this backend creating HeadlessWindow objects, as ActOnNextWindow's
    // parameter type shows.
    auto* headless = static_cast<Ui::HeadlessWindow*>(window.get());
    EXPECT_TRUE(headless->Timers().empty()) << "timers end with the modal loop";
    EXPECT_FALSE(headless->Visible());
    EXPECT_TRUE(ui.Problems().empty());
}

TEST(UiHeadless, EscapeAndCloseCancel)
{
    Ui::HeadlessBackend ui;
    SettingsDialog dialog;
    // Escape reaches OnCancel and ends with IDCANCEL; OnOk never runs, so nothing is read.
    ui.ActOnNextWindow([](Ui::HeadlessWindow& w) { w.PressEscape(); });
    auto window = Ui::CreateWindow(SettingsLayout(), dialog);
    EXPECT_EQ(window->RunModal(), Ui::IDCANCEL);
    EXPECT_TRUE(dialog.User.empty()) << "nothing was read on cancel";
}

TEST(UiHeadless, MessageBoxesAnswerFromTheScript)
{
    Ui::HeadlessBackend ui;
    ui.AnswerMessageBox(Ui::IDYES, "Network error");
    ui.AnswerMessageBox(Ui::IDOK, "Other caption");
    ui.AnswerMessageBox(Ui::IDRETRY);
    // The first box matches its scripted caption. The second has a caption the script names
    // differently and is answered as closed, Cancel. The third gets Retry, which an MB_YESNO box
    // cannot show, so it too answers as closed, No.
    struct Box {
        const char* note;
        const char* text;
        const char* caption;
        unsigned type;
        int answer;
        bool scripted;
    } shown[] = {
        {"the script's answer", "Adjust?", "Network error", Ui::MB_YESNO | Ui::MB_ICONQUESTION, Ui::IDYES, true},
        {"a caption the script does not expect: answered as closed", "Activate?", "Expert mode", Ui::MB_OKCANCEL,
            Ui::IDCANCEL, false},
        {"Retry is not a Yes/No button", "Start?", "Start error", Ui::MB_YESNO, Ui::IDNO, false},
    };
    for (const Box& b : shown) EXPECT_EQ(Ui::MessageBox(0, b.text, b.caption, b.type), b.answer) << b.note;
    // Nothing left in the script; the wide texts arrive as UTF-8.
    EXPECT_EQ(Ui::MessageBox(0, u"Kaputt", u"Fehler \u00e4", Ui::MB_OK | Ui::MB_ICONERROR), Ui::IDOK);

    // Every box is recorded, scripted or not; this run also leaves three problems on record.
    auto boxes = ui.MessageBoxes();
    ASSERT_EQ(boxes.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(boxes[i].Text, shown[i].text);
        EXPECT_EQ(boxes[i].Caption, shown[i].caption);
        EXPECT_EQ(boxes[i].Type, shown[i].type) << shown[i].note;
        EXPECT_EQ(boxes[i].Scripted, shown[i].scripted) << shown[i].note;
    }
    EXPECT_EQ(boxes[3].Text, "Kaputt");
    // "\xC3\xA4" is the UTF-8 encoding of U+00E4.
    EXPECT_EQ(boxes[3].Caption, "Fehler \xC3\xA4");
    EXPECT_EQ(ui.Problems().size(), 3u);
}

TEST(UiHeadless, ButtonSetsAndTheAnswerOfAClosedBox)
{
    struct Case {
        unsigned type;
        std::vector<int> buttons;
        int closed;
    };
    // The closed answer is Cancel where the set has it, otherwise No for Yes/No, Abort for
    // Abort/Retry/Ignore and OK for OK alone.
    const Case cases[] = {
        {Ui::MB_OK, {Ui::IDOK}, Ui::IDOK},
        {Ui::MB_OKCANCEL, {Ui::IDOK, Ui::IDCANCEL}, Ui::IDCANCEL},
        {Ui::MB_ABORTRETRYIGNORE, {Ui::IDABORT, Ui::IDRETRY, Ui::IDIGNORE}, Ui::IDABORT},
        {Ui::MB_YESNOCANCEL, {Ui::IDYES, Ui::IDNO, Ui::IDCANCEL}, Ui::IDCANCEL},
        {Ui::MB_YESNO | Ui::MB_ICONWARNING, {Ui::IDYES, Ui::IDNO}, Ui::IDNO},
        {Ui::MB_RETRYCANCEL, {Ui::IDRETRY, Ui::IDCANCEL}, Ui::IDCANCEL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ui::MessageBoxButtons(c.type), c.buttons) << c.type;
        EXPECT_EQ(Ui::ClosedAnswer(c.type), c.closed) << c.type;
    }
}

TEST(UiHeadless, WorkerMessagesReachTheWindowOnTheUiThread)
{
    Ui::HeadlessBackend ui;
    ui.AnswerMessageBox(Ui::IDNO, "Download error");
    Waiting events;
    std::vector<uintptr_t> progress;
    std::atomic<bool> uiThreadOnly {true};
    std::optional<intptr_t> sent;
    int boxAnswer = 0;
    std::thread worker;
    events.Init = [&](Ui::Window& w) {
        // Registered in Init so the worker can reach the window through MainWindow() alone.
        Ui::SetMainWindow(w.Id());
        worker = std::thread([&] {
            // Fifty posts from one thread, checked below to arrive in the order sent.
            for (uintptr_t i = 0; i < 50; ++i) Ui::PostMessage(Ui::MainWindow(), 0x465, i, 6);
            // The send blocks the worker until the UI thread runs the handler, which returns lp +
            // 1, so 1235.
            sent = Ui::SendMessage(Ui::MainWindow(), 0x464, 0, 1234);
            // The script answers No; the box is shown by the UI thread and owned by the main
            // window.
            boxAnswer = Ui::MessageBox(Ui::MainWindow(), "failed", "Download error", Ui::MB_YESNO);
            // Ends the modal loop, so RunModal returns QuitResult rather than an EndModal code.
            Ui::PostQuit();
        });
    };
    events.Message = [&](Ui::Window&, unsigned m, uintptr_t wp, intptr_t lp) -> intptr_t {
        if (!Ui::IsUiThread()) uiThreadOnly = false;
        if (m == 0x465) progress.push_back(wp);
        return m == 0x464 ? lp + 1 : 0;
    };
    auto window = Ui::CreateWindow(Plain("Main"), events);
    EXPECT_EQ(window->RunModal(), Ui::QuitResult);
    worker.join();

    ASSERT_EQ(progress.size(), 50u);
    for (uintptr_t i = 0; i < 50; ++i) EXPECT_EQ(progress[i], i) << "posts arrive in order";
    EXPECT_TRUE(uiThreadOnly);
    EXPECT_EQ(sent, 1235);
    EXPECT_EQ(boxAnswer, Ui::IDNO);
    ASSERT_EQ(ui.MessageBoxes().size(), 1u);
    EXPECT_TRUE(ui.MessageBoxes()[0].OnUiThread) << "a worker's box is shown by the UI thread";
    EXPECT_EQ(ui.MessageBoxes()[0].Owner, window->Id());
    EXPECT_TRUE(ui.Problems().empty());
}

TEST(UiHeadless, CancelWaitAndBlockingSendDoNotWaitForEachOther)
{
    Ui::HeadlessBackend ui;
    Waiting events;
    std::atomic<bool> cancelled {false};
    std::atomic<bool> handled {false};
    // Starting at 7 makes the nullopt check prove that SendMessage returned no value, not that it
    // was never assigned.
    std::optional<intptr_t> sent = 7;
    int box = 0;
    events.Init = [&](Ui::Window& w) {
        // A blocked send looks at its cancel check as it waits, so the first look shows the
        // send queued and its sender waiting.
        std::atomic<int> looks {0};
        // The task: blocked in a send, then in a box, as a download asking for credentials.
        std::thread worker([&, id = w.Id()] {
            // The blocked send consults this check while it waits; once it returns true the send
            // is abandoned.
            Ui::ScopedCancelCheck check([&] {
                ++looks;
                return cancelled.load();
            });
            sent = Ui::SendMessage(id, 0x464, 0, 0);
            // The cancel check is still in scope, so this box answers as closed, No, without being
            // shown or recorded.
            box = Ui::MessageBox(id, "text", "caption", Ui::MB_YESNO);
        });
        EXPECT_TRUE(TestWait::Until([&] { return looks > 0; })) << "the worker never waited in its send";
        // The UI thread cancels and waits for the task's end without handling messages.
        cancelled = true;
        // The UI thread is held in join below and cannot take the send, so the waiting sender must
        // be woken to see its check turn true.
        Ui::WakeBlockedSenders();
        worker.join();
        // The timer lets the loop run for a while before it ends, long enough to show that the
        // abandoned send is never handled.
        w.SetTimer(1, 30);
    };
    events.Message = [&](Ui::Window&, unsigned, uintptr_t, intptr_t) -> intptr_t {
        handled = true;
        return 1;
    };
    events.Timer = [](Ui::Window& w, int) { w.EndModal(Ui::IDOK); };
    auto window = Ui::CreateWindow(Plain("Main"), events);
    EXPECT_EQ(window->RunModal(), Ui::IDOK);
    EXPECT_EQ(sent, std::nullopt);
    EXPECT_EQ(box, Ui::IDNO) << "a cancelled box answers as closed";
    EXPECT_FALSE(handled) << "a send abandoned before it was taken is never handled";
    EXPECT_TRUE(ui.MessageBoxes().empty());
}

TEST(UiHeadless, QuitEndsNestedLoopsAndStopsTimers)
{
    Ui::HeadlessBackend ui;
    Waiting outer, inner;
    std::atomic<int> outerTicks {0};
    std::atomic<int> innerTicks {0};
    int innerResult = 0;
    std::thread quitter;
    std::atomic<bool> quitPosted {false};
    std::unique_ptr<Ui::Window> innerWindow;
    outer.Init = [&](Ui::Window& w) { w.SetTimer(1, 5); };
    outer.Timer = [&](Ui::Window&, int) {
        ++outerTicks;
        if (quitPosted) ADD_FAILURE() << "a timer fired after the quit request";
        // The inner window's whole modal loop runs inside the outer timer's callback; the
        // innerWindow check keeps later outer ticks from opening a second one.
        if (!innerWindow) {
            innerWindow = Ui::CreateWindow(Plain("Inner"), inner);
            innerResult = innerWindow->RunModal();
        }
    };
    inner.Init = [&](Ui::Window& w) {
        quitter = std::thread([&] {
            // The outer window's timer goes on while the inner loop runs, and so does the inner one's.
            TestWait::Until([&] { return outerTicks >= 2 && innerTicks >= 2; });
            // Asked on the UI thread, so that no timer runs between the request and its note.
            Ui::Post([&] {
                // Set in the same UI-thread call as PostQuit, so a timer tick after it can only
                // come after the quit request.
                quitPosted = true;
                Ui::PostQuit();
            });
        });
        w.SetTimer(2, 5);
    };
    inner.Timer = [&](Ui::Window&, int) { ++innerTicks; };
    auto window = Ui::CreateWindow(Plain("Outer"), outer);
    EXPECT_EQ(window->RunModal(), Ui::QuitResult);
    quitter.join();
    EXPECT_EQ(innerResult, Ui::QuitResult);
    EXPECT_GE(innerTicks, 2);
    // After a quit no loop starts again.
    Waiting later;
    // A quit already requested makes a new modal loop return QuitResult at once.
    EXPECT_EQ(Ui::CreateWindow(Plain("Later"), later)->RunModal(), Ui::QuitResult);
}

TEST(UiHeadless, ManualTimersFireOnlyWhenDriven)
{
    Ui::HeadlessBackend ui;
    ui.SetManualTimers(true);
    Waiting events;
    std::vector<int> fired;
    events.Init = [](Ui::Window& w) {
        // Timer 2 is set before timer 1 and fires first, as the expected firing order shows. On
        // the first FireTimers, timer 2 kills timer 1 before its turn, so each call fires one
        // timer and fired ends as {2, 2}.
        w.SetTimer(2, 1);
        w.SetTimer(1, 1);
    };
    events.Timer = [&](Ui::Window& w, int id) {
        fired.push_back(id);
        if (id == 2) w.KillTimer(1);
    };
    ui.ActOnNextWindow([&](Ui::HeadlessWindow& w) {
        // Long past the timers' 1 ms: the check is that they did not fire on their own.
        std::this_thread::sleep_for(10ms);
        // Dispatch runs waiting work but, with manual timers, never fires a timer.
        Ui::Dispatch();
        EXPECT_TRUE(fired.empty());
        EXPECT_EQ(ui.FireTimers(), 1) << "timer 2 killed timer 1 before its turn";
        EXPECT_EQ(ui.FireTimers(), 1);
        w.EndModal(Ui::IDOK);
    });
    auto window = Ui::CreateWindow(Plain("Timers"), events);
    EXPECT_EQ(window->RunModal(), Ui::IDOK);
    EXPECT_EQ(fired, (std::vector<int> {2, 2}));
}

TEST(UiHeadless, MessagesToAGoneWindowAreDropped)
{
    Ui::HeadlessBackend ui;
    Waiting events;
    int handled = 0;
    events.Message = [&](Ui::Window&, unsigned, uintptr_t, intptr_t) -> intptr_t { return ++handled; };
    Ui::WindowId id;
    {
        auto window = Ui::CreateWindow(Plain("Short"), events);
        id = window->Id();
        Ui::SetMainWindow(id);
        // On the UI thread the send calls the handler directly, so handled becomes 1 here.
        EXPECT_EQ(Ui::SendMessage(id, 1, 0, 0), 1) << "a send on the UI thread runs at once";
        // This post waits in the queue while the window is destroyed at the end of the block.
        EXPECT_TRUE(Ui::PostMessage(id, 1, 0, 0));
    }
    EXPECT_EQ(Ui::MainWindow(), 0u) << "the main window id ends with the window";
    // The queued post is dropped, so handled stays 1.
    Ui::Dispatch();
    EXPECT_EQ(handled, 1);
    std::optional<intptr_t> sent = 5;
    // From a worker too: the sender does not wait for a window that is gone.
    std::thread([&] { sent = Ui::SendMessage(id, 1, 0, 0); }).join();
    EXPECT_EQ(sent, std::nullopt);
}

TEST(UiHeadless, OpenerGetsTheTargetAsOneArgument)
{
    Ui::HeadlessBackend ui;
    // The process id keeps parallel runs from sharing a directory.
    auto dir = std::filesystem::temp_directory_path() / ("ui-opener-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto script = dir / "opener.sh";
    auto out = dir / "out.txt";
    {
        std::ofstream s(script);
        // The script writes its argument count and first argument to a .tmp file and then renames
        // it, so the reader never sees a half-written out.txt.
        s << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << out.string() << ".tmp'\nmv '" << out.string() << ".tmp' '"
          << out.string() << "'\n";
    }
    // Grants the owner execute permission so the opener can be run.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ui.SetOpener(script.string());
    // The target holds spaces and shell metacharacters; "1|" plus the unchanged target in out.txt
    // shows it reached the opener as exactly one argument.
    const std::string target = "/tmp/a file; rm -rf x $(id) `id`.log";
    EXPECT_TRUE(Ui::OpenDocument(target));
    std::string text;
    // The opener runs in its own process, so the test polls until out.txt appears.
    TestWait::Until([&] {
        std::ifstream in(out);
        std::getline(in, text);
        return !text.empty();
    });
    EXPECT_EQ(text, "1|" + target);
    EXPECT_FALSE(Ui::OpenDocument("--help")) << "a target never reads as an option";
    EXPECT_FALSE(Ui::SpawnOpener((dir / "missing").string(), "x"));
    // "--help" is refused yet still recorded, as is every target handed to OpenDocument.
    EXPECT_EQ(ui.OpenedDocuments(), (std::vector<std::string> {target, "--help"}));
    std::filesystem::remove_all(dir);
}

TEST(UiHeadless, FolderPickerAndCursorComeFromTheScript)
{
    Ui::HeadlessBackend ui;
    ui.AnswerFolderPicker("/data/cache");
    EXPECT_EQ(Ui::PickFolder(0, "/start"), "/data/cache");
    // The script held one folder answer; with none left, the picker returns the folder it started
    // from.
    EXPECT_EQ(Ui::PickFolder(0, "/start"), "/start") << "a cancelled picker stays on its folder";
    ui.SetCursorPos({40, 50});
    EXPECT_EQ(Ui::GetCursorPos(), (Ui::Point {40, 50}));
}

TEST(UiHeadless, DialogUnitsBecomePixels)
{
    // The expected values work out to a factor of 1.5 across and about 1.625 down, rounded: 558 ×
    // 1.5 = 837 and 257 × 1.625 = 417.6, giving 418. The second case gives edges: 54 × 1.625 =
    // 87.75, giving 88, and 90 + 186 × 1.5 = 369.
    EXPECT_EQ(Ui::DialogUnitsToPixels(0, 0, 558, 257), Ui::MakeRect(0, 0, 837, 418));
    EXPECT_EQ(Ui::DialogUnitsToPixels(60, 54, 186, 14), (Ui::Rect {90, 88, 369, 111}));
}

namespace {

// What a window was handed, for the posting tests.
struct Recorded {
    Ui::WindowId Window;
    unsigned Message;
    uintptr_t Value;
    bool operator==(const Recorded&) const = default;
};

struct Recording : Ui::WindowEvents {
    // Must point at a live vector before any message arrives; it is dereferenced without a check.
    std::vector<Recorded>* Log = nullptr;
    intptr_t OnMessage(Ui::Window& w, unsigned m, uintptr_t wp, intptr_t) override
    {
        Log->push_back({w.Id(), m, wp});
        return 0;
    }
};

constexpr unsigned Progress = 0x465;
constexpr unsigned Other = 0x466;

}  // namespace

TEST(UiHeadless, NewerProgressReplacesOnlyItsOwnWaitingValue)
{
    Ui::HeadlessBackend ui;
    std::vector<Recorded> log;
    Recording first, second;
    first.Log = second.Log = &log;
    auto one = Ui::CreateWindow(Plain("One"), first);
    auto two = Ui::CreateWindow(Plain("Two"), second);
    int taskA = 0, taskB = 0;
    constexpr unsigned Call = 0;  // a posted function, recorded as message 0
    struct Post {
        int Window;  // 1 or 2
        unsigned Message;
        uintptr_t Value;
        const void* Key;  // null: a plain post
    };
    struct Case {
        const char* Name;
        std::vector<Post> Posts;
        std::vector<std::pair<int, uintptr_t>> Delivered;  // window and value, in order
    };
    // A keyed post drops the value still waiting for the same window, message number and key, and
    // the new value goes to the back of the queue. In "two tasks", taskA's 1 is dropped, taskB's 2
    // stays, and taskA's 3 arrives last: {2, 3}. Plain posts and posted calls are never merged.
    const std::vector<Case> cases = {
        {"one task's values", {{1, Progress, 1, &taskA}, {1, Progress, 2, &taskA}, {1, Progress, 3, &taskA}}, {{1, 3}}},
        {"two tasks", {{1, Progress, 1, &taskA}, {1, Progress, 2, &taskB}, {1, Progress, 3, &taskA}}, {{1, 2}, {1, 3}}},
        {"a plain message between", {{1, Progress, 1, &taskA}, {1, Other, 2, nullptr}, {1, Progress, 3, &taskA}},
            {{1, 2}, {1, 3}}},
        {"a posted call between", {{1, Progress, 1, &taskA}, {1, Call, 2, nullptr}, {1, Progress, 3, &taskA}},
            {{1, 2}, {1, 3}}},
        {"another message number", {{1, Progress, 1, &taskA}, {1, Other, 2, &taskA}}, {{1, 1}, {1, 2}}},
        {"another window", {{1, Progress, 1, &taskA}, {2, Progress, 2, &taskA}}, {{1, 1}, {2, 2}}},
        {"plain posts of equal values", {{1, Progress, 1, nullptr}, {1, Progress, 1, nullptr}}, {{1, 1}, {1, 1}}},
    };
    for (const Case& c : cases) {
        log.clear();
        for (const Post& p : c.Posts) {
            Ui::WindowId id = p.Window == 1 ? one->Id() : two->Id();
            // A posted call records itself as message 0, so it shows in the same log as the
            // messages.
            if (p.Message == Call)
                Ui::Post([&log, id, value = p.Value] { log.push_back({id, Call, value}); });
            else if (p.Key)
                Ui::PostLatestMessage(id, p.Message, p.Value, 0, p.Key);
            else
                Ui::PostMessage(id, p.Message, p.Value, 0);
        }
        Ui::Dispatch();
        std::vector<std::pair<int, uintptr_t>> delivered;
        // Maps window ids back to 1 and 2 so the result can be compared with the table.
        for (const Recorded& r : log) delivered.push_back({r.Window == one->Id() ? 1 : 2, r.Value});
        EXPECT_EQ(delivered, c.Delivered) << c.Name;
    }
}

TEST(UiHeadless, WakesOnlyWhenNoWakeIsPending)
{
    Ui::HeadlessBackend ui;
    std::vector<Recorded> log;
    Recording events;
    events.Log = &log;
    auto window = Ui::CreateWindow(Plain("Main"), events);
    int task = 0;
    uint64_t before = ui.Wakes();
    Ui::PostLatestMessage(window->Id(), Progress, 1, 0, &task);
    for (uintptr_t i = 2; i < 100; ++i) {
        Ui::PostLatestMessage(window->Id(), Progress, i, 0, &task);
        Ui::PostMessage(window->Id(), Other, i, 0);
    }
    // The first post found the queue empty; the 197 posts after it found work already waiting and
    // woke nothing.
    EXPECT_EQ(ui.Wakes(), before + 1) << "only the post into an empty queue wakes";
    Ui::Dispatch();
    // All 98 progress values merge into one, 99, and the 98 Other posts for 2 to 99 stay, so 99
    // entries.
    EXPECT_EQ(log.size(), 99u);
    EXPECT_EQ(ui.Wakes(), before + 2) << "one wake for the work behind the first, however much";
    Ui::Dispatch();  // the run that wake asks for
    for (uint64_t expected = before + 3; expected < before + 6; ++expected) {
        Ui::PostMessage(window->Id(), Other, 0, 0);
        // Each post into a queue drained by the Dispatch before it wakes once.
        EXPECT_EQ(ui.Wakes(), expected) << "a drained queue wakes again";
        Ui::Dispatch();
    }

    // Work that opens a nested loop: the loop must be woken for what waits behind it.
    ui.WaitForWake(0ms);  // takes the wakes asked so far
    bool nestedWoken = false;
    // This call waits for a wake from inside dispatched work, as a nested loop would; the message
    // posted after it must still wake it.
    Ui::Post([&] { nestedWoken = ui.WaitForWake(0ms); });
    Ui::PostMessage(window->Id(), Other, 1, 0);
    EXPECT_TRUE(ui.WaitForWake(0ms));
    Ui::Dispatch();
    EXPECT_TRUE(nestedWoken);
}

TEST(UiHeadless, WorkerProgressIsNeitherLostNorReordered)
{
    Ui::HeadlessBackend ui;
    std::vector<Recorded> log;
    Recording events;
    events.Log = &log;
    auto window = Ui::CreateWindow(Plain("Main"), events);
    // 20000 progress posts with an Other after every seventh: 20000 / 7 = 2857 plain messages.
    constexpr uintptr_t Posts = 20000;
    constexpr unsigned Done = 0x467;
    int task = 0;
    std::thread worker([&, id = window->Id()] {
        for (uintptr_t i = 1; i <= Posts; ++i) {
            Ui::PostLatestMessage(id, Progress, i, 0, &task);
            // Other i follows Progress i, so the values delivered must never decrease.
            if (i % 7 == 0) Ui::PostMessage(id, Other, i, 0);
        }
        Ui::PostMessage(id, Done, Posts, 0);
    });
    // The UI thread sleeps until it is woken: a lost wake-up shows as a wait that runs out.
    bool done = false;
    while (!done) {
        // A wait that times out means a post woke nothing, so the loop gives up rather than
        // hanging.
        if (!ui.WaitForWake(30s)) {
            ADD_FAILURE() << "the UI thread was not woken for waiting work";
            break;
        }
        Ui::Dispatch();
        // The worker's Done is its last post, so seeing it at the end of the log means the worker
        // has posted everything.
        done = !log.empty() && log.back().Message == Done;
    }
    worker.join();
    // Takes anything dispatched too late for the loop, after the worker has finished.
    Ui::Dispatch();

    uintptr_t last = 0, others = 0, lastProgress = 0;
    for (const Recorded& r : log) {
        EXPECT_GE(r.Value, last) << "delivered out of order";
        last = r.Value;
        if (r.Message == Other) ++others;
        if (r.Message == Progress) lastProgress = r.Value;
    }
    EXPECT_EQ(others, Posts / 7) << "plain messages are never merged";
    EXPECT_EQ(lastProgress, Posts) << "the newest progress always arrives";
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().Message, Done);
}
