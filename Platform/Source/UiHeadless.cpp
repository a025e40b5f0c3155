#include "Platform/UiHeadless.h"

#include <algorithm>
#include <cctype>

namespace Ui {

namespace {
constexpr int ScreenWidth = 1920;
constexpr int ScreenHeight = 1080;
}  // namespace

HeadlessBackend::HeadlessBackend()
{
    SetBackend(this);
}

HeadlessBackend::~HeadlessBackend()
{
    SetBackend(nullptr);
}

void HeadlessBackend::AnswerMessageBox(int answer, const std::string& expectCaption)
{
    std::lock_guard lock(mutex_);
    answers_.emplace_back(answer, expectCaption);
}

void HeadlessBackend::ActOnNextWindow(std::function<void(HeadlessWindow&)> action)
{
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
}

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

bool HeadlessBackend::WaitForWake(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    bool woken = wake_.wait_for(lock, limit, [&] { return woken_; });
    woken_ = false;
    return woken;
}

void HeadlessBackend::EndAllLoops()
{
    for (HeadlessWindow* window : modal_) window->EndModal(QuitResult);
}

void HeadlessBackend::AddTimer(HeadlessWindow* owner, int id, unsigned milliseconds)
{
    RemoveTimer(owner, id);
    auto period = std::chrono::milliseconds(milliseconds);
    timers_.push_back({owner, id, period, std::chrono::steady_clock::now() + period, timerOrder_++});
}

void HeadlessBackend::RemoveTimer(HeadlessWindow* owner, int id)
{
    std::erase_if(timers_, [&](const Timer& t) { return t.Owner == owner && t.Id == id; });
}

void HeadlessBackend::RemoveTimers(HeadlessWindow* owner)
{
    std::erase_if(timers_, [&](const Timer& t) { return t.Owner == owner; });
}

int HeadlessBackend::FireTimers()
{
    std::vector<Timer> all = timers_;
    std::sort(all.begin(), all.end(), [](const Timer& a, const Timer& b) { return a.Order < b.Order; });
    int fired = 0;
    for (const Timer& t : all) {
        if (QuitRequested()) break;
        // A handler may have killed a later timer or destroyed its window.
        auto it = std::find_if(timers_.begin(), timers_.end(),
            [&](const Timer& x) { return x.Owner == t.Owner && x.Id == t.Id && x.Order == t.Order; });
        if (it == timers_.end()) continue;
        t.Owner->events_.OnTimer(*t.Owner, t.Id);
        ++fired;
    }
    return fired;
}

bool HeadlessBackend::FireDueTimers()
{
    auto now = std::chrono::steady_clock::now();
    std::vector<Timer> due;
    for (Timer& t : timers_) {
        if (t.Due <= now) {
            due.push_back(t);
            t.Due = now + t.Period;
        }
    }
    std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.Order < b.Order; });
    for (const Timer& t : due) {
        if (QuitRequested()) break;
        auto it = std::find_if(timers_.begin(), timers_.end(),
            [&](const Timer& x) { return x.Owner == t.Owner && x.Id == t.Id && x.Order == t.Order; });
        if (it == timers_.end()) continue;
        t.Owner->events_.OnTimer(*t.Owner, t.Id);
    }
    return !due.empty();
}

int HeadlessBackend::RunLoop(HeadlessWindow& window)
{
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        Dispatch();
        if (window.ended_) return window.result_;
        if (QuitRequested()) return QuitResult;
        if (!manualTimers_) FireDueTimers();
        if (window.ended_) return window.result_;
        if (QuitRequested()) return QuitResult;
        auto now = std::chrono::steady_clock::now();
        if (now - start > loopLimit_) {
            AddProblem("modal loop of \"" + window.GetTitle() + "\" did not end in time");
            return QuitResult;
        }
        auto until = now + std::chrono::milliseconds(50);
        if (!manualTimers_) {
            for (const Timer& t : timers_) until = std::min(until, t.Due);
        }
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, until, [&] { return woken_; });
        woken_ = false;
    }
}

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, const WindowTemplate& layout, WindowEvents& events)
    : backend_(backend), layout_(layout), events_(events), title_(layout.Title)
{
    for (const ControlTemplate& t : layout.Controls) {
        ControlState state;
        state.Template = t;
        state.Text = t.Text;
        state.Bounds = t.Bounds;
        state.Visible = !(t.Style & StyleHidden);
        state.Enabled = !(t.Style & StyleDisabled);
        state.ControlFont = layout.DefaultFont;
        controls_.push_back(std::move(state));
    }
    int x = layout.Centred ? (ScreenWidth - layout.Width) / 2 : layout.X;
    int y = layout.Centred ? (ScreenHeight - layout.Height) / 2 : layout.Y;
    rect_ = MakeRect(x, y, layout.Width, layout.Height);
    backend_.windows_.push_back(this);
    RegisterWindow(this, &events_);
}

HeadlessWindow::~HeadlessWindow()
{
    UnregisterWindow(this);
    backend_.RemoveTimers(this);
    std::erase(backend_.windows_, this);
}

const ControlState* HeadlessWindow::Control(int id) const
{
    for (const ControlState& c : controls_)
        if (c.Template.Id == id) return &c;
    return nullptr;
}

ControlState* HeadlessWindow::Find(int id)
{
    for (ControlState& c : controls_)
        if (c.Template.Id == id) return &c;
    return nullptr;
}

std::vector<int> HeadlessWindow::Timers() const
{
    std::vector<int> ids;
    for (const auto& t : backend_.timers_)
        if (t.Owner == this) ids.push_back(t.Id);
    return ids;
}

bool HeadlessWindow::Reachable(int id)
{
    ControlState* c = Find(id);
    return c && c->Visible && c->Enabled && visible_;
}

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

bool HeadlessWindow::Choose(int id, int index)
{
    if (!Reachable(id)) return false;
    ControlState* c = Find(id);
    if (c->Template.Kind != ControlKind::ComboBox || index < 0 || index >= static_cast<int>(c->Items.size()))
        return false;
    SetSelection(id, index);
    return true;
}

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

void HeadlessWindow::SetText(int id, const std::string& text)
{
    if (ControlState* c = Find(id)) c->Text = text;
}

std::string HeadlessWindow::GetText(int id) const
{
    const ControlState* c = Control(id);
    return c ? c->Text : std::string();
}

Rect HeadlessWindow::GetControlRect(int id) const
{
    const ControlState* c = Control(id);
    return c ? c->Bounds : Rect {};
}

void HeadlessWindow::MoveControl(int id, const Rect& clientRect, bool)
{
    if (ControlState* c = Find(id)) c->Bounds = clientRect;
}

void HeadlessWindow::ShowControl(int id, bool visible)
{
    if (ControlState* c = Find(id)) c->Visible = visible;
}

bool HeadlessWindow::IsControlVisible(int id) const
{
    const ControlState* c = Control(id);
    return c && c->Visible;
}

void HeadlessWindow::EnableControl(int id, bool enabled)
{
    if (ControlState* c = Find(id)) c->Enabled = enabled;
}

bool HeadlessWindow::IsControlEnabled(int id) const
{
    const ControlState* c = Control(id);
    return c && c->Enabled;
}

void HeadlessWindow::SetFont(int id, const Font& font)
{
    if (ControlState* c = Find(id)) c->ControlFont = font;
}

void HeadlessWindow::SetTextColour(int id, Colour colour)
{
    if (ControlState* c = Find(id)) c->TextColour = colour;
}

void HeadlessWindow::SetBackgroundColour(int id, Colour colour)
{
    if (ControlState* c = Find(id)) c->BackgroundColour = colour;
}

void HeadlessWindow::SetImage(int id, BitmapHandle picture)
{
    if (ControlState* c = Find(id)) c->Image = std::move(picture);
}

void HeadlessWindow::SetCheck(int id, bool checked)
{
    if (ControlState* c = Find(id)) c->Checked = checked;
}

bool HeadlessWindow::GetCheck(int id) const
{
    const ControlState* c = Control(id);
    return c && c->Checked;
}

int HeadlessWindow::AddItem(int id, const std::string& text)
{
    ControlState* c = Find(id);
    if (!c) return -1;
    c->Items.push_back(text);
    return static_cast<int>(c->Items.size()) - 1;
}

void HeadlessWindow::SetSelection(int id, int index)
{
    ControlState* c = Find(id);
    if (!c) return;
    if (index < 0 || index >= static_cast<int>(c->Items.size())) {
        c->Selection = -1;
        return;
    }
    c->Selection = index;
    c->Text = c->Items[index];
}

int HeadlessWindow::GetSelection(int id) const
{
    const ControlState* c = Control(id);
    return c ? c->Selection : -1;
}

void HeadlessWindow::SetTimer(int timerId, unsigned milliseconds)
{
    backend_.AddTimer(this, timerId, milliseconds);
}

void HeadlessWindow::KillTimer(int timerId)
{
    backend_.RemoveTimer(this, timerId);
}

int HeadlessWindow::RunModal()
{
    if (QuitRequested() || running_) return QuitResult;
    running_ = true;
    ended_ = false;
    result_ = 0;
    backend_.modal_.push_back(this);
    events_.OnInit(*this);
    visible_ = true;
    if (!ended_) {
        std::function<void(HeadlessWindow&)> action;
        {
            std::lock_guard lock(backend_.mutex_);
            if (!backend_.actions_.empty()) {
                action = std::move(backend_.actions_.front());
                backend_.actions_.pop_front();
            }
        }
        if (action) action(*this);
    }
    int result = ended_ ? result_ : backend_.RunLoop(*this);
    events_.OnDestroy(*this);
    // A window's timers end with it.
    backend_.RemoveTimers(this);
    visible_ = false;
    running_ = false;
    std::erase(backend_.modal_, this);
    return result;
}

void HeadlessWindow::EndModal(int result)
{
    if (!running_ || ended_) return;
    ended_ = true;
    result_ = result;
    backend_.WakeUiThread();
}

}  // namespace Ui
