/*
 * A backend with no display, for tests: dialogs run real modal loops, but message boxes, folder
 * pickers, first actions on windows and document openings are answered from scripted queues and
 * recorded for later checks. Scripting calls and readers share mutex_, while windows_, modal_ and
 * the timers are changed without it. RunModal pushes the window on modal_, calls OnInit, runs at
 * most one queued action, then enters RunLoop. RunLoop dispatches posted work, fires due timers
 * unless they are manual, and sleeps on wake_ until WakeUiThread, the next timer or
 * LoopWakeInterval. A loop that outlasts loopLimit_ is recorded as a problem and gives QuitResult.
 */
#include "Platform/UiHeadless.h"

#include "UiTimers.h"

#include <algorithm>
#include <cctype>

namespace Ui {

namespace {
// Centred windows are placed as on a screen of this size: a 400 by 300 window lands at (760, 390).
constexpr int ScreenWidth = 1920;
constexpr int ScreenHeight = 1080;
// A modal loop looks at its posted work, its timers and its time limit at least this often.
constexpr std::chrono::milliseconds LoopWakeInterval {50};
}  // namespace

HeadlessBackend::HeadlessBackend() : timers_(std::make_unique<TimerList>())
{
    SetBackend(this);
}

HeadlessBackend::~HeadlessBackend()
{
    SetBackend(nullptr);
}

// Each answer is taken by the next message box in order; an empty expectCaption accepts any
// caption.
void HeadlessBackend::AnswerMessageBox(int answer, const std::string& expectCaption)
{
    std::lock_guard lock(mutex_);
    answers_.emplace_back(answer, expectCaption);
}

// Each action runs once, on the next window to begin its modal run, after its OnInit.
void HeadlessBackend::ActOnNextWindow(std::function<void(HeadlessWindow&)> action)
{
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
}

// Each folder answers one picker, in order; once the queue is empty a picker gives back its start
// folder.
void HeadlessBackend::AnswerFolderPicker(const std::string& folder)
{
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
}

void HeadlessBackend::SetOpener(const std::string& program)
{
    std::lock_guard lock(mutex_);
    opener_ = program;
}

// With manual timers the loop neither fires timers nor shortens its wait for them; FireTimers
// fires them instead.
void HeadlessBackend::SetManualTimers(bool manual)
{
    manualTimers_ = manual;
}

void HeadlessBackend::SetLoopLimit(std::chrono::milliseconds limit)
{
    loopLimit_ = limit;
}

void HeadlessBackend::SetCursorPos(Point p)
{
    std::lock_guard lock(mutex_);
    cursor_ = p;
}

std::vector<MessageBoxRecord> HeadlessBackend::MessageBoxes() const
{
    std::lock_guard lock(mutex_);
    return boxes_;
}

std::vector<std::string> HeadlessBackend::OpenedDocuments() const
{
    std::lock_guard lock(mutex_);
    return documents_;
}

std::vector<std::string> HeadlessBackend::Problems() const
{
    std::lock_guard lock(mutex_);
    return problems_;
}

// Returns a copy of windows_, taken without the lock.
std::vector<HeadlessWindow*> HeadlessBackend::Windows() const
{
    return windows_;
}

HeadlessWindow* HeadlessBackend::TopModal() const
{
    return modal_.empty() ? nullptr : modal_.back();
}

void HeadlessBackend::AddProblem(const std::string& problem)
{
    std::lock_guard lock(mutex_);
    problems_.push_back(problem);
}

std::unique_ptr<Window> HeadlessBackend::CreateWindow(const WindowTemplate& layout, WindowEvents& events)
{
    return std::make_unique<HeadlessWindow>(*this, layout, events);
}

// Starts from the answer a closed box gives. A queued answer replaces it only if its expected
// caption is empty or matches, and it is a button of this box type. A mismatch still uses up the
// queued answer, keeps the closed answer and is recorded as a problem. Every box is recorded,
// scripted or not.
int HeadlessBackend::ShowMessageBox(WindowId owner, const std::string& text, const std::string& caption, unsigned type)
{
    MessageBoxRecord record {owner, text, caption, type, ClosedAnswer(type), false, IsUiThread()};
    std::string problem;
    {
        std::lock_guard lock(mutex_);
        if (answers_.empty()) {
            problem = "unscripted message box: " + caption + ": " + text;
        } else {
            auto [answer, expected] = answers_.front();
            answers_.pop_front();
            std::vector<int> buttons = MessageBoxButtons(type);
            if (!expected.empty() && expected != caption) {
                problem = "message box \"" + caption + "\" where \"" + expected + "\" was expected";
            } else if (std::find(buttons.begin(), buttons.end(), answer) == buttons.end()) {
                problem = "answer " + std::to_string(answer) + " is not a button of \"" + caption + "\"";
            } else {
                record.Answer = answer;
                record.Scripted = true;
            }
        }
        boxes_.push_back(record);
    }
    // AddProblem takes mutex_ itself, so it is called only after the lock above is released.
    if (!problem.empty()) AddProblem(problem);
    return record.Answer;
}

std::string HeadlessBackend::PickFolder(WindowId, const std::string& startFolder)
{
    std::lock_guard lock(mutex_);
    if (folders_.empty()) return startFolder;
    std::string folder = folders_.front();
    folders_.pop_front();
    return folder;
}

// Every target is recorded; with no opener set the opening counts as a success without starting
// anything.
bool HeadlessBackend::OpenDocument(const std::string& target)
{
    std::string opener;
    {
        std::lock_guard lock(mutex_);
        documents_.push_back(target);
        opener = opener_;
    }
    return opener.empty() ? true : SpawnOpener(opener, target);
}

Point HeadlessBackend::GetCursorPos() const
{
    std::lock_guard lock(mutex_);
    return cursor_;
}

// woken_ lets a wake sent before the loop starts waiting still end its next wait; wakes_ counts
// every call.
void HeadlessBackend::WakeUiThread()
{
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
        ++wakes_;
    }
    wake_.notify_all();
}

uint64_t HeadlessBackend::Wakes() const
{
    std::lock_guard lock(mutex_);
    return wakes_;
}

// Returns whether a wake came within limit, and clears the flag either way.
bool HeadlessBackend::WaitForWake(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    bool woken = wake_.wait_for(lock, limit, [&] { return woken_; });
    woken_ = false;
    return woken;
}

// Every running modal window, nested ones included, is asked to end with QuitResult; each such
// ending wakes the loop.
void HeadlessBackend::EndAllLoops()
{
    for (HeadlessWindow* window : modal_) window->EndModal(QuitResult);
}

int HeadlessBackend::FireTimers()
{
    return timers_->FireAll();
}

// The end and quit checks repeat after the timers, so a timer handler that closes the window
// returns before any wait.
int HeadlessBackend::RunLoop(HeadlessWindow& window)
{
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        Dispatch();
        if (window.run_.Ended()) return window.run_.Result();
        if (QuitRequested()) return QuitResult;
        if (!manualTimers_) timers_->FireDue();
        if (window.run_.Ended()) return window.run_.Result();
        if (QuitRequested()) return QuitResult;
        auto now = std::chrono::steady_clock::now();
        // The limit counts from the loop's start, so even a loop kept busy by timers ends after
        // loopLimit_.
        if (now - start > loopLimit_) {
            AddProblem("modal loop of \"" + window.GetTitle() + "\" did not end in time");
            return QuitResult;
        }
        // Waits at most LoopWakeInterval, and less when an automatic timer falls due sooner.
        auto until = now + LoopWakeInterval;
        if (!manualTimers_) {
            if (auto due = timers_->NextDue()) until = std::min(until, *due);
        }
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, until, [&] { return woken_; });
        // Cleared so the next turn waits again; after a timeout it is already false.
        woken_ = false;
    }
}

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, const WindowTemplate& layout, WindowEvents& events)
    : StateWindow(layout), backend_(backend), layout_(layout), events_(events), title_(layout.Title)
{
    int x = layout.Centred ? (ScreenWidth - layout.Width) / 2 : layout.X;
    int y = layout.Centred ? (ScreenHeight - layout.Height) / 2 : layout.Y;
    rect_ = MakeRect(x, y, layout.Width, layout.Height);
    backend_.windows_.push_back(this);
    RegisterWindow(this, &events_);
}

HeadlessWindow::~HeadlessWindow()
{
    UnregisterWindow(this);
    backend_.timers_->KillAll(*this);
    std::erase(backend_.windows_, this);
}

std::vector<int> HeadlessWindow::Timers() const
{
    return backend_.timers_->Ids(*this);
}

// A control can be acted on only while it is shown and enabled and its window is between OnInit
// and the end of its modal run.
bool HeadlessWindow::Reachable(int id)
{
    ControlState* c = Find(id);
    return c && c->Visible && c->Enabled && visible_;
}

// Clicking a radio unchecks every radio in the window, not one group, before checking this one; a
// check box toggles. Only radios, check boxes, buttons and hyperlinks send OnCommand; any other
// kind returns false with no event.
bool HeadlessWindow::Click(int id)
{
    if (!Reachable(id)) return false;
    ControlState* c = Find(id);
    switch (c->Template.Kind) {
    case ControlKind::Radio:
        for (ControlState& other : controls_)
            if (other.Template.Kind == ControlKind::Radio) other.Checked = false;
        c->Checked = true;
        break;
    case ControlKind::CheckBox: c->Checked = !c->Checked; break;
    case ControlKind::Button:
    case ControlKind::Hyperlink: break;
    default: return false;
    }
    events_.OnCommand(*this, id);
    return true;
}

// Typing changes only the text and sends no event; for a combo box it also clears the selection. A
// digits box keeps only the digits: "a1b2" gives "12".
bool HeadlessWindow::Type(int id, const std::string& text)
{
    if (!Reachable(id)) return false;
    ControlState* c = Find(id);
    switch (c->Template.Kind) {
    case ControlKind::DigitsEdit: {
        // Typing refuses what is not a digit.
        std::string digits;
        for (char ch : text)
            if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
        c->Text = digits;
        return true;
    }
    case ControlKind::ComboBox:
        c->Selection = -1;
        c->Text = text;
        return true;
    case ControlKind::Edit:
    case ControlKind::PasswordEdit: c->Text = text; return true;
    default: return false;
    }
}

// Unlike SetSelection, an index out of range is refused here and leaves the selection as it was.
bool HeadlessWindow::Choose(int id, int index)
{
    if (!Reachable(id)) return false;
    ControlState* c = Find(id);
    if (c->Template.Kind != ControlKind::ComboBox || index < 0 || index >= static_cast<int>(c->Items.size()))
        return false;
    SetSelection(id, index);
    return true;
}

// Hover needs only a visible button: a disabled button, or one in a window not running, still gets
// OnHover.
bool HeadlessWindow::Hover(int id, bool entering)
{
    ControlState* c = Find(id);
    if (!c || c->Template.Kind != ControlKind::Button || !c->Visible) return false;
    events_.OnHover(*this, id, entering);
    return true;
}

void HeadlessWindow::SetBackgroundImage(BitmapHandle picture, bool tiled)
{
    background_ = std::move(picture);
    tiled_ = tiled;
}

void HeadlessWindow::MoveWindow(const Rect& rect, bool)
{
    rect_ = rect;
}

void HeadlessWindow::SetTimer(int timerId, unsigned milliseconds)
{
    backend_.timers_->Set(*this, events_, timerId, milliseconds);
}

void HeadlessWindow::KillTimer(int timerId)
{
    backend_.timers_->Kill(*this, timerId);
}

// A window that cannot begin its run returns QuitResult at once, without OnInit.
int HeadlessWindow::RunModal()
{
    if (!run_.Begin()) return QuitResult;
    backend_.modal_.push_back(this);
    events_.OnInit(*this);
    // Set after OnInit, so controls become reachable only for the queued action and the loop.
    visible_ = true;
    if (!run_.Ended()) {
        std::function<void(HeadlessWindow&)> action;
        {
            // The action is taken out under the lock but run after it is released, so it may
            // script further answers itself.
            std::lock_guard lock(backend_.mutex_);
            if (!backend_.actions_.empty()) {
                action = std::move(backend_.actions_.front());
                backend_.actions_.pop_front();
            }
        }
        if (action) action(*this);
    }
    // OnInit or the action may already have ended the run; then no loop is entered.
    int result = run_.Ended() ? run_.Result() : backend_.RunLoop(*this);
    events_.OnDestroy(*this);
    // A window's timers end with it.
    backend_.timers_->KillAll(*this);
    visible_ = false;
    run_.Finish();
    std::erase(backend_.modal_, this);
    return result;
}

void HeadlessWindow::EndModal(int result)
{
    // The loop is woken only when End accepts the result, so it sees the ending without waiting
    // out its interval.
    if (run_.End(result)) backend_.WakeUiThread();
}

}  // namespace Ui
