#include "Platform/UiConsole.h"

#include "Platform/Clock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace Ui {

namespace {

// The signal handler reaches the loop only through these.
std::atomic<int> interruptFd {-1};
std::atomic<bool> interrupted {false};
struct sigaction previousInterrupt;

void OnInterrupt(int)
{
    interrupted = true;
    int fd = interruptFd.load();
    if (fd >= 0) {
        char byte = 1;
        ssize_t written = write(fd, &byte, 1);
        (void)written;
    }
}

int64_t NowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

struct ConsoleControl {
    ControlTemplate Template;
    std::string Text;
    Rect Bounds;
    bool Visible = true;
    bool Enabled = true;
    bool Checked = false;
    std::vector<std::string> Items;
    int Selection = -1;
};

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
class ConsoleWindow final : public Window {
public:
    ConsoleWindow(ConsoleBackend& backend, const WindowTemplate& layout, WindowEvents& events)
        : backend_(backend), events_(events), title_(layout.Title),
          rect_(MakeRect(layout.X, layout.Y, layout.Width, layout.Height))
    {
        for (const ControlTemplate& t : layout.Controls) {
            ConsoleControl c;
            c.Template = t;
            c.Text = t.Text;
            c.Bounds = t.Bounds;
            c.Visible = !(t.Style & StyleHidden);
            c.Enabled = !(t.Style & StyleDisabled);
            controls_.push_back(std::move(c));
        }
        RegisterWindow(this, &events_);
    }

    ~ConsoleWindow() override
    {
        UnregisterWindow(this);
        backend_.RemoveTimers(this);
    }

    WindowEvents& Events() { return events_; }

    // A window that waits for typing or a choice cannot be answered here.
    bool WaitsForInput() const
    {
        for (const ConsoleControl& c : controls_)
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

    bool HasControl(int id) const override { return Find(id) != nullptr; }
    void SetText(int id, const std::string& text) override
    {
        if (ConsoleControl* c = Find(id)) c->Text = text;
    }
    std::string GetText(int id) const override
    {
        const ConsoleControl* c = Find(id);
        return c ? c->Text : std::string();
    }
    Rect GetControlRect(int id) const override
    {
        const ConsoleControl* c = Find(id);
        return c ? c->Bounds : Rect {};
    }
    void MoveControl(int id, const Rect& clientRect, bool) override
    {
        if (ConsoleControl* c = Find(id)) c->Bounds = clientRect;
    }
    void ShowControl(int id, bool visible) override
    {
        if (ConsoleControl* c = Find(id)) c->Visible = visible;
    }
    bool IsControlVisible(int id) const override
    {
        const ConsoleControl* c = Find(id);
        return c && c->Visible;
    }
    void EnableControl(int id, bool enabled) override
    {
        if (ConsoleControl* c = Find(id)) c->Enabled = enabled;
    }
    bool IsControlEnabled(int id) const override
    {
        const ConsoleControl* c = Find(id);
        return c && c->Enabled;
    }
    void SetFont(int, const Font&) override { }
    void SetTextColour(int, Colour) override { }
    void SetBackgroundColour(int, Colour) override { }
    void SetImage(int, BitmapHandle) override { }
    void SetCheck(int id, bool checked) override
    {
        if (ConsoleControl* c = Find(id)) c->Checked = checked;
    }
    bool GetCheck(int id) const override
    {
        const ConsoleControl* c = Find(id);
        return c && c->Checked;
    }
    int AddItem(int id, const std::string& text) override
    {
        ConsoleControl* c = Find(id);
        if (!c) return -1;
        c->Items.push_back(text);
        return static_cast<int>(c->Items.size()) - 1;
    }
    void SetSelection(int id, int index) override
    {
        ConsoleControl* c = Find(id);
        if (!c) return;
        if (index < 0 || index >= static_cast<int>(c->Items.size())) {
            c->Selection = -1;
            return;
        }
        c->Selection = index;
        c->Text = c->Items[index];
    }
    int GetSelection(int id) const override
    {
        const ConsoleControl* c = Find(id);
        return c ? c->Selection : -1;
    }

    void SetTimer(int timerId, unsigned milliseconds) override { backend_.AddTimer(this, timerId, milliseconds); }
    void KillTimer(int timerId) override { backend_.RemoveTimer(this, timerId); }

    int RunModal() override
    {
        if (QuitRequested() || running_) return QuitResult;
        running_ = true;
        ended_ = false;
        result_ = 0;
        if (backend_.modal_.empty()) backend_.CatchInterrupts(true);
        backend_.modal_.push_back(this);
        events_.OnInit(*this);
        if (!ended_ && WaitsForInput()) {
            backend_.Report("\"" + title_ + "\" needs a display to be answered; closed\n");
            events_.OnCancel(*this);
            if (!ended_) EndModal(IDCANCEL);
        }
        int result = ended_ ? result_ : backend_.RunLoop(*this);
        events_.OnDestroy(*this);
        backend_.RemoveTimers(this);
        running_ = false;
        std::erase(backend_.modal_, this);
        if (backend_.modal_.empty()) backend_.CatchInterrupts(false);
        return result;
    }

    void EndModal(int result) override
    {
        if (!running_ || ended_) return;
        ended_ = true;
        result_ = result;
        backend_.WakeUiThread();
    }

    bool Ended() const { return ended_; }
    int Result() const { return result_; }

private:
    ConsoleControl* Find(int id)
    {
        for (ConsoleControl& c : controls_)
            if (c.Template.Id == id) return &c;
        return nullptr;
    }
    const ConsoleControl* Find(int id) const
    {
        for (const ConsoleControl& c : controls_)
            if (c.Template.Id == id) return &c;
        return nullptr;
    }

    ConsoleBackend& backend_;
    WindowEvents& events_;
    std::string title_;
    Rect rect_;
    std::vector<ConsoleControl> controls_;
    bool running_ = false;
    bool ended_ = false;
    int result_ = 0;
};

ConsoleBackend::ConsoleBackend(ConsoleLog log) : log_(std::move(log))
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
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

void ConsoleBackend::CatchInterrupts(bool on)
{
    if (!on) {
        sigaction(SIGINT, &previousInterrupt, nullptr);
        interruptFd = -1;
        return;
    }
    interrupted = false;
    interruptFd = wakeWrite_;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // The second interrupt finds the default action again: a quit that does not end still can be.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, &previousInterrupt);
}

void ConsoleBackend::Report(const std::string& line)
{
    fputs(line.c_str(), stderr);
    fflush(stderr);
    if (log_) log_(line);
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

void ConsoleBackend::AddTimer(ConsoleWindow* owner, int id, unsigned milliseconds)
{
    RemoveTimer(owner, id);
    timers_.push_back({owner, id, milliseconds, NowMilliseconds() + milliseconds, timerOrder_++});
}

void ConsoleBackend::RemoveTimer(ConsoleWindow* owner, int id)
{
    std::erase_if(timers_, [&](const Timer& t) { return t.Owner == owner && t.Id == id; });
}

void ConsoleBackend::RemoveTimers(ConsoleWindow* owner)
{
    std::erase_if(timers_, [&](const Timer& t) { return t.Owner == owner; });
}

void ConsoleBackend::FireDueTimers()
{
    int64_t now = NowMilliseconds();
    std::vector<Timer> due;
    for (Timer& t : timers_) {
        if (t.Due <= now) {
            due.push_back(t);
            t.Due = now + t.Period;
        }
    }
    std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.Order < b.Order; });
    for (const Timer& t : due) {
        if (QuitRequested()) return;
        // A handler may have killed a later timer or ended its window.
        auto it = std::find_if(timers_.begin(), timers_.end(),
            [&](const Timer& x) { return x.Owner == t.Owner && x.Id == t.Id && x.Order == t.Order; });
        if (it == timers_.end()) continue;
        t.Owner->Events().OnTimer(*t.Owner, t.Id);
    }
}

void ConsoleBackend::Wait()
{
    int64_t timeout = 1000;
    int64_t now = NowMilliseconds();
    for (const Timer& t : timers_) timeout = std::min(timeout, std::max<int64_t>(0, t.Due - now));
    if (wakeRead_ < 0) {
        Platform::SleepMilliseconds(static_cast<uint32_t>(std::min<int64_t>(timeout, 10)));
        return;
    }
    pollfd fd = {wakeRead_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout)) > 0) {
        char buffer[64];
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
        FireDueTimers();
        if (window.Ended()) return window.Result();
        if (QuitRequested()) return QuitResult;
        Wait();
    }
}

}  // namespace Ui
