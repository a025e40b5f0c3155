#pragma once
// The back end of a launcher that runs without a display (install modes,
// servers, remote shells). Windows exist only as state; their loops run until
// the program ends them, with no time limit. Nobody can answer here, so every
// message box takes its safe default (Cancel, No or OK: ClosedAnswer) and its
// caption, text and answer go to standard error and the log; a window that
// waits for typed or chosen input is closed through its cancel at once, and
// the folder picker keeps its start folder.
//
// While a modal window runs, an interrupt (Ctrl+C, SIGINT) stands for the
// close box of the innermost one; a second interrupt, or one outside any
// window, goes the program's own way (the default: it ends the process). An
// interrupt that was ignored when the outermost loop started stays ignored.
// Each box's lines go to the log before standard error, which may be a pipe
// nobody reads.
//
// Construct it on the thread that is to be the UI thread; it is the current
// back end until it is destroyed. One at a time.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Ui.h"

namespace Ui {

// Takes one line (with its line break) for the program's log.
using ConsoleLog = std::function<void(const std::string& line)>;

// The name of an answer as a user reads it ("OK", "Cancel", "No", ...).
const char* AnswerName(int answer);

class ConsoleWindow;
class TimerList;

class ConsoleBackend final : public Backend {
public:
    explicit ConsoleBackend(ConsoleLog log = {});
    ~ConsoleBackend() override;
    ConsoleBackend(const ConsoleBackend&) = delete;
    ConsoleBackend& operator=(const ConsoleBackend&) = delete;

    // Backend.
    std::unique_ptr<Window> CreateWindow(const WindowTemplate& layout, WindowEvents& events) override;
    int ShowMessageBox(WindowId owner, const std::string& text, const std::string& caption, unsigned type) override;
    std::string PickFolder(WindowId owner, const std::string& startFolder) override;
    Point GetCursorPos() const override { return {}; }
    void WakeUiThread() override;
    void EndAllLoops() override;

private:
    friend class ConsoleWindow;
    // The SIGINT handler, from the outermost loop's start to its end.
    void CatchInterrupts(bool on);
    void Report(const std::string& line);
    int RunLoop(ConsoleWindow& window);
    // Waits until the next timer is due or the UI thread is woken.
    void Wait();

    ConsoleLog log_;
    // The SIGINT handler is ours while the outermost loop runs.
    bool catching_ = false;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::vector<ConsoleWindow*> modal_;
    std::unique_ptr<TimerList> timers_;
};

}  // namespace Ui
