#pragma once
// The back end without a display. It keeps every window's and control's state
// for inspection, answers message boxes, folder pickers and dialogs from a
// script the test supplies, and lets the test drive the timers.
//
// Construct it on the thread that is to be the UI thread; it is the current
// back end until it is destroyed. Script and inspection calls: UI thread,
// or any thread while the UI thread is not running a loop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/UiControls.h"

namespace Ui {

class HeadlessWindow;
class TimerList;

struct MessageBoxRecord {
    WindowId Owner = 0;
    std::string Text;
    std::string Caption;
    unsigned Type = 0;
    int Answer = 0;
    bool Scripted = false;  // false: nothing in the script, answered as closed
    bool OnUiThread = false;
};

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();
    ~HeadlessBackend() override;
    HeadlessBackend(const HeadlessBackend&) = delete;
    HeadlessBackend& operator=(const HeadlessBackend&) = delete;

    // Script. Message boxes take the next answer in order; when expectCaption is
    // not empty the box's caption must equal it, or the box is answered as closed
    // and the mismatch recorded in Problems().
    void AnswerMessageBox(int answer, const std::string& expectCaption = {});
    // Runs once in the next modal window after its OnInit, on the UI thread;
    // it may act like a user (Click, Type, ...) and end the window.
    void ActOnNextWindow(std::function<void(HeadlessWindow&)> action);
    void AnswerFolderPicker(const std::string& folder);
    // Opened documents are recorded; with an opener program they are also
    // handed to it (SpawnOpener), without one nothing starts.
    void SetOpener(const std::string& program);

    // Timers run on real time by default; with manual timers they fire only
    // through FireTimers (UI thread), once each, in the order they were set.
    void SetManualTimers(bool manual);
    int FireTimers();
    // A modal loop that runs longer than this ends with QuitResult and records a
    // problem, so a stuck test ends.
    void SetLoopLimit(std::chrono::milliseconds limit);
    static constexpr std::chrono::milliseconds DefaultLoopLimit {120000};

    void SetCursorPos(Point p);

    // How often the UI thread was asked to wake. Any thread.
    uint64_t Wakes() const;
    // For a test that drives Dispatch itself, UI thread: waits until a wake is
    // asked (or was asked since the last wait) and takes it; false when none came
    // within the limit.
    bool WaitForWake(std::chrono::milliseconds limit);

    // Inspection.
    std::vector<MessageBoxRecord> MessageBoxes() const;
    std::vector<std::string> OpenedDocuments() const;
    std::vector<std::string> Problems() const;
    // Windows that exist now, oldest first; the innermost modal one.
    std::vector<HeadlessWindow*> Windows() const;
    HeadlessWindow* TopModal() const;

    // Backend.
    std::unique_ptr<Window> CreateWindow(const WindowTemplate& layout, WindowEvents& events) override;
    int ShowMessageBox(WindowId owner, const std::string& text, const std::string& caption, unsigned type) override;
    std::string PickFolder(WindowId owner, const std::string& startFolder) override;
    bool OpenDocument(const std::string& target) override;
    Point GetCursorPos() const override;
    void WakeUiThread() override;
    void EndAllLoops() override;

private:
    friend class HeadlessWindow;
    int RunLoop(HeadlessWindow& window);
    void AddProblem(const std::string& problem);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    uint64_t wakes_ = 0;
    std::deque<std::pair<int, std::string>> answers_;
    std::deque<std::function<void(HeadlessWindow&)>> actions_;
    std::deque<std::string> folders_;
    std::string opener_;
    std::vector<MessageBoxRecord> boxes_;
    std::vector<std::string> documents_;
    std::vector<std::string> problems_;
    std::vector<HeadlessWindow*> windows_;
    std::vector<HeadlessWindow*> modal_;
    std::unique_ptr<TimerList> timers_;
    bool manualTimers_ = false;
    std::chrono::milliseconds loopLimit_ {DefaultLoopLimit};
    Point cursor_;
};

class HeadlessWindow final : public StateWindow {
public:
    HeadlessWindow(HeadlessBackend& backend, const WindowTemplate& layout, WindowEvents& events);
    ~HeadlessWindow() override;

    // Inspection.
    const WindowTemplate& Layout() const { return layout_; }
    bool Visible() const { return visible_; }
    BitmapHandle Icon() const { return icon_; }
    BitmapHandle BackgroundImage() const { return background_; }
    bool BackgroundTiled() const { return tiled_; }
    Cursor ForcedCursor() const { return cursor_; }
    std::vector<int> Timers() const;

    // Acting like a user, UI thread. Each returns false when the control is
    // missing, hidden or disabled, as a user could not reach it then.
    bool Click(int id);
    bool Type(int id, const std::string& text);
    bool Choose(int id, int index);  // combo box item
    void PressEnter() { events_.OnOk(*this); }
    void PressEscape() { events_.OnCancel(*this); }
    void MouseDown(Point screen) { events_.OnMouseDown(*this, screen); }
    void MouseMove(Point screen) { events_.OnMouseMove(*this, screen); }
    void MouseUp(Point screen) { events_.OnMouseUp(*this, screen); }
    bool Hover(int id, bool entering);
    WindowEvents& Events() { return events_; }

    // Window.
    void SetTitle(const std::string& title) override { title_ = title; }
    std::string GetTitle() const override { return title_; }
    void SetIcon(BitmapHandle icon) override { icon_ = std::move(icon); }
    void SetBackgroundImage(BitmapHandle picture, bool tiled) override;
    Rect GetWindowRect() const override { return rect_; }
    void MoveWindow(const Rect& rect, bool repaint) override;
    void Invalidate() override { }
    void InvalidateRect(const Rect&) override { }
    void SetCursor(Cursor cursor) override { cursor_ = cursor; }
    void BringToFront() override { }
    void SetTimer(int timerId, unsigned milliseconds) override;
    void KillTimer(int timerId) override;
    int RunModal() override;
    void EndModal(int result) override;

private:
    friend class HeadlessBackend;
    bool Reachable(int id);

    HeadlessBackend& backend_;
    WindowTemplate layout_;
    WindowEvents& events_;
    std::string title_;
    BitmapHandle icon_;
    BitmapHandle background_;
    bool tiled_ = false;
    Rect rect_;
    Cursor cursor_ = Cursor::Default;
    bool visible_ = false;
    ModalRun run_;
};

}  // namespace Ui
