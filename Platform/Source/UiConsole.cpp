#include "Platform/UiConsole.h"

#include "Platform/Clock.h"
#include "Platform/UiControls.h"
#include "UiTimers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace Ui {

namespace {

// The loop looks at its posted work at least this often, and this often while it has no
// wake-up pipe.
constexpr std::chrono::milliseconds LoopWakeInterval {1000};
constexpr std::chrono::milliseconds PipelessPoll {10};
// The wake-up pipe is emptied in pieces of this size.
constexpr size_t WakeDrainChunk = 64;

// The signal handler reaches the loop only through these.
std::atomic<int> interruptFd {-1};
// Handlers between their look at interruptFd and their write: the pipe is closed only once none
// is, so that a late interrupt never writes into a descriptor that has been reused.
std::atomic<int> interruptWriters {0};
std::atomic<bool> interrupted {false};
struct sigaction previousInterrupt;

void OnInterrupt(int)
{
    int saved = errno;
    // The next interrupt finds the program's own way again: a quit that does not end still can
    // be.
    sigaction(SIGINT, &previousInterrupt, nullptr);
    interrupted = true;
    interruptWriters.fetch_add(1);
    int fd = interruptFd.load();
    if (fd >= 0) {
        char byte = 1;
        ssize_t written = write(fd, &byte, 1);
        (void)written;
    }
    interruptWriters.fetch_sub(1);
    errno = saved;
}

bool TakesInput(ControlKind kind)
{
    switch (kind) {
    case ControlKind::Edit:
    case ControlKind::PasswordEdit:
    case ControlKind::DigitsEdit:
    case ControlKind::ComboBox:
    case ControlKind::Radio:
    case ControlKind::CheckBox: return true;
    default: return false;
    }
}

}  // namespace

const char* AnswerName(int answer)
{
    switch (answer) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    default: return "closed";
    }
}

// A window as state only: nothing is drawn, the dialogs read back what they set.
class ConsoleWindow final : public StateWindow {
public:
    ConsoleWindow(ConsoleBackend& backend, const WindowTemplate& layout, WindowEvents& events)
        : StateWindow(layout), backend_(backend), events_(events), title_(layout.Title),
          rect_(MakeRect(layout.X, layout.Y, layout.Width, layout.Height))
    {
        RegisterWindow(this, &events_);
    }

    ~ConsoleWindow() override
    {
        UnregisterWindow(this);
        backend_.timers_->KillAll(*this);
    }

    WindowEvents& Events() { return events_; }

    // A window that waits for typing or a choice cannot be answered here.
    bool WaitsForInput() const
    {
        for (const ControlState& c : controls_)
            if (c.Visible && c.Enabled && TakesInput(c.Template.Kind)) return true;
        return false;
    }

    void SetTitle(const std::string& title) override { title_ = title; }
    std::string GetTitle() const override { return title_; }
    void SetIcon(BitmapHandle) override { }
    void SetBackgroundImage(BitmapHandle, bool) override { }
    Rect GetWindowRect() const override { return rect_; }
    void MoveWindow(const Rect& rect, bool) override { rect_ = rect; }
    void Invalidate() override { }
    void InvalidateRect(const Rect&) override { }
    void SetCursor(Cursor) override { }
    void BringToFront() override { }

    void SetTimer(int timerId, unsigned milliseconds) override
    {
        backend_.timers_->Set(*this, events_, timerId, milliseconds);
    }
    void KillTimer(int timerId) override { backend_.timers_->Kill(*this, timerId); }

    int RunModal() override
    {
        if (!run_.Begin()) return QuitResult;
        if (backend_.modal_.empty()) backend_.CatchInterrupts(true);
        backend_.modal_.push_back(this);
        events_.OnInit(*this);
        if (!run_.Ended() && WaitsForInput()) {
            backend_.Report("\"" + title_ + "\" needs a display to be answered; closed\n");
            events_.OnCancel(*this);
            if (!run_.Ended()) EndModal(IDCANCEL);
        }
        int result = run_.Ended() ? run_.Result() : backend_.RunLoop(*this);
        events_.OnDestroy(*this);
        backend_.timers_->KillAll(*this);
        run_.Finish();
        std::erase(backend_.modal_, this);
        if (backend_.modal_.empty()) backend_.CatchInterrupts(false);
        return result;
    }

    void EndModal(int result) override
    {
        if (run_.End(result)) backend_.WakeUiThread();
    }

    bool Ended() const { return run_.Ended(); }
    int Result() const { return run_.Result(); }

private:
    ConsoleBackend& backend_;
    WindowEvents& events_;
    std::string title_;
    Rect rect_;
    ModalRun run_;
};

ConsoleBackend::ConsoleBackend(ConsoleLog log) : log_(std::move(log)), timers_(std::make_unique<TimerList>())
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
    SetBackend(this);
}

ConsoleBackend::~ConsoleBackend()
{
    SetBackend(nullptr);
    CatchInterrupts(false);
    while (interruptWriters.load() > 0) std::this_thread::yield();
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

void ConsoleBackend::CatchInterrupts(bool on)
{
    if (!on) {
        if (catching_) sigaction(SIGINT, &previousInterrupt, nullptr);
        catching_ = false;
        interruptFd = -1;
        return;
    }
    // An interrupt that the parent had ignored (a job in the background) stays ignored.
    struct sigaction current = {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    previousInterrupt = current;
    interrupted = false;
    interruptFd = wakeWrite_;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    catching_ = sigaction(SIGINT, &action, nullptr) == 0;
}

void ConsoleBackend::Report(const std::string& line)
{
    // The log first: a standard error that cannot be written loses the line there only.
    if (log_) log_(line);
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

std::unique_ptr<Window> ConsoleBackend::CreateWindow(const WindowTemplate& layout, WindowEvents& events)
{
    return std::make_unique<ConsoleWindow>(*this, layout, events);
}

int ConsoleBackend::ShowMessageBox(WindowId, const std::string& text, const std::string& caption, unsigned type)
{
    int answer = ClosedAnswer(type);
    std::string line = "Message box \"" + caption + "\": " + text;
    if (line.empty() || line.back() != '\n') line += '\n';
    Report(line + "Answered without a display: " + AnswerName(answer) + "\n");
    return answer;
}

std::string ConsoleBackend::PickFolder(WindowId, const std::string& startFolder)
{
    return startFolder;
}

void ConsoleBackend::WakeUiThread()
{
    if (wakeWrite_ < 0) return;
    char byte = 1;
    ssize_t written = write(wakeWrite_, &byte, 1);
    (void)written;  // a full pipe wakes the loop as well
}

void ConsoleBackend::EndAllLoops()
{
    for (ConsoleWindow* window : modal_) window->EndModal(QuitResult);
}

void ConsoleBackend::Wait()
{
    int64_t timeout = LoopWakeInterval.count();
    if (auto due = timers_->NextDue()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - TimerList::Clock::now()).count();
        timeout = std::clamp<int64_t>(left, 0, timeout);
    }
    if (wakeRead_ < 0) {
        Platform::SleepMilliseconds(static_cast<uint32_t>(std::min<int64_t>(timeout, PipelessPoll.count())));
        return;
    }
    pollfd fd = {wakeRead_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout)) > 0) {
        char buffer[WakeDrainChunk];
        while (read(wakeRead_, buffer, sizeof(buffer)) > 0) { }
    }
}

int ConsoleBackend::RunLoop(ConsoleWindow& window)
{
    for (;;) {
        Dispatch();
        if (window.Ended()) return window.Result();
        if (QuitRequested()) return QuitResult;
        if (interrupted.exchange(false) && !modal_.empty()) {
            ConsoleWindow* top = modal_.back();
            Report("Interrupted: closing \"" + top->GetTitle() + "\"\n");
            top->Events().OnCancel(*top);
            continue;
        }
        timers_->FireDue();
        if (window.Ended()) return window.Result();
        if (QuitRequested()) return QuitResult;
        Wait();
    }
}

}  // namespace Ui
