#pragma once
// The UI layer the dialogs stand on: windows built from templates of placed
// controls, timers, messages between the worker and the UI thread, message
// boxes, a folder picker and the desktop's opener.
//
// The UI thread is the thread that created the back end. Window operations
// are UI thread only; the functions marked "any thread" may be called from a
// worker, which never touches a widget itself: its requests are marshalled.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UiImage.h"

namespace Ui {

// Answers, with the numbers the dialogs compare against.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
// What a modal loop returns when it was ended by a quit request.
constexpr int QuitResult = -1;

// Message box button sets and icons; a type is one of each, or'ed.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONEXCLAMATION = MB_ICONWARNING;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr unsigned MB_TYPEMASK = 0xF;
constexpr unsigned MB_ICONMASK = 0xF0;

// The buttons of a type, in the order they are shown.
std::vector<int> MessageBoxButtons(unsigned type);
// The answer of a box that is closed without a button: Cancel where the set
// has one, OK for a lone OK, No for Yes/No, Abort for Abort/Retry/Ignore.
int ClosedAnswer(unsigned type);

// The language of the message boxes' buttons, which the launcher switches
// together with its texts. Any thread.
enum class ButtonLanguage { English, German };
void SetButtonLanguage(ButtonLanguage language);
ButtonLanguage GetButtonLanguage();
// The label of the button that gives answer, its access key marked by '&'.
std::string ButtonLabel(int answer);

// 0xRRGGBB.
using Colour = uint32_t;
constexpr Colour NoColour = 0xFFFFFFFFu;  // transparent: the window shows through
constexpr Colour Rgb(unsigned r, unsigned g, unsigned b)
{
    return (r << 16) | (g << 8) | b;
}

struct Point {
    int X = 0;
    int Y = 0;
    bool operator==(const Point&) const = default;
};

// Edges in pixels; Right and Bottom lie just outside.
struct Rect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool Contains(Point p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
    bool operator==(const Rect&) const = default;
};
inline Rect MakeRect(int x, int y, int width, int height)
{
    return {x, y, x + width, y + height};
}

// Dialog units of an 8 pt dialog font (average character 6 x 13 pixels) in pixels.
Rect DialogUnitsToPixels(int x, int y, int width, int height);

// Face and size in tenths of a point. "Arial" and the dialog faces are drawn
// with Liberation Sans.
struct Font {
    std::string Face = "Liberation Sans";
    int TenthsOfPoint = 80;
    bool operator==(const Font&) const = default;
};

enum class ControlKind {
    Static,   // text, transparent unless given a background colour
    Picture,  // shows a bitmap
    Button,   // push button; with StyleBitmap it shows only its image
    Edit,
    PasswordEdit,  // characters hidden
    DigitsEdit,    // typing takes digits only; pasted text is kept as it is
    ComboBox,      // drop-down list with an edit field
    Radio,         // radios of a window form one group: a click clears the others
    CheckBox,
    Hyperlink,  // text may carry <a>...</a>; a click is a command, nothing opens by itself
    TextView,   // read-only, multi-line, scrollable
};

// Style bits of a control template.
constexpr unsigned StyleHidden = 0x1;
constexpr unsigned StyleDisabled = 0x2;
constexpr unsigned StyleCentre = 0x4;    // text centred
constexpr unsigned StyleRight = 0x8;     // text right-aligned
constexpr unsigned StyleDefault = 0x10;  // the button Enter presses
constexpr unsigned StyleBitmap = 0x20;   // a button that shows only its image, drawn by us

struct ControlTemplate {
    int Id = 0;
    ControlKind Kind = ControlKind::Static;
    std::string Text;
    Rect Bounds;  // client pixels
    unsigned Style = 0;
};

struct WindowTemplate {
    std::string Title;
    int Width = 0;  // client area in pixels
    int Height = 0;
    bool Captioned = false;  // caption bar with close box; otherwise borderless
    bool Centred = false;    // centred on the screen; otherwise at (X, Y)
    int X = 0;
    int Y = 0;
    // A window drawn for its size (a picture of its own): a back end that makes
    // room for longer texts keeps it and fits the texts inside instead.
    bool FixedSize = false;
    Font DefaultFont;
    std::vector<ControlTemplate> Controls;
};

enum class Cursor { Default, Hand, SizeAll };

// Identifies a live window from any thread; 0 is no window.
using WindowId = uint64_t;

class Window;

// What a dialog handles. Every call comes on the UI thread.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    // Controls exist, the window is not shown yet.
    virtual void OnInit(Window&) { }
    // A button, radio, check box or link was clicked (radios and check boxes
    // have changed state already).
    virtual void OnCommand(Window&, int /*id*/) { }
    // Enter and Escape (Escape also stands for the close box).
    virtual void OnOk(Window& window);
    virtual void OnCancel(Window& window);
    virtual void OnTimer(Window&, int /*timerId*/) { }
    // A message posted or sent to the window.
    virtual intptr_t OnMessage(Window&, unsigned /*message*/, uintptr_t /*wParam*/, intptr_t /*lParam*/) { return 0; }
    // The mouse over the window's own area (not over a control); screen pixels.
    virtual void OnMouseDown(Window&, Point) { }
    virtual void OnMouseMove(Window&, Point) { }
    virtual void OnMouseUp(Window&, Point) { }
    // The mouse entered or left a button.
    virtual void OnHover(Window&, int /*id*/, bool /*entering*/) { }
    // The modal loop has ended; timers still run until here.
    virtual void OnDestroy(Window&) { }
};

// A window built from a template. UI thread only, Id() excepted.
class Window {
public:
    virtual ~Window();
    WindowId Id() const { return id_; }

    virtual void SetTitle(const std::string& title) = 0;
    virtual std::string GetTitle() const = 0;
    virtual void SetIcon(BitmapHandle icon) = 0;
    // At the top left, or tiled; null removes it.
    virtual void SetBackgroundImage(BitmapHandle picture, bool tiled) = 0;
    // Outer rectangle in screen pixels.
    virtual Rect GetWindowRect() const = 0;
    virtual void MoveWindow(const Rect& rect, bool repaint) = 0;
    virtual void Invalidate() = 0;
    virtual void InvalidateRect(const Rect& clientRect) = 0;
    // Forced over the whole window; Default gives the controls their own.
    virtual void SetCursor(Cursor cursor) = 0;
    virtual void BringToFront() = 0;

    virtual bool HasControl(int id) const = 0;
    virtual void SetText(int id, const std::string& text) = 0;
    virtual std::string GetText(int id) const = 0;
    virtual Rect GetControlRect(int id) const = 0;
    virtual void MoveControl(int id, const Rect& clientRect, bool repaint) = 0;
    virtual void ShowControl(int id, bool visible) = 0;
    virtual bool IsControlVisible(int id) const = 0;
    virtual void EnableControl(int id, bool enabled) = 0;
    virtual bool IsControlEnabled(int id) const = 0;
    virtual void SetFont(int id, const Font& font) = 0;
    virtual void SetTextColour(int id, Colour colour) = 0;
    virtual void SetBackgroundColour(int id, Colour colour) = 0;
    virtual void SetImage(int id, BitmapHandle picture) = 0;
    virtual void SetCheck(int id, bool checked) = 0;
    virtual bool GetCheck(int id) const = 0;
    // Combo box items; returns the new item's index.
    virtual int AddItem(int id, const std::string& text) = 0;
    virtual void SetSelection(int id, int index) = 0;
    virtual int GetSelection(int id) const = 0;  // -1: none

    // Repeating; a second SetTimer with the same id restarts it.
    virtual void SetTimer(int timerId, unsigned milliseconds) = 0;
    virtual void KillTimer(int timerId) = 0;

    // Shows the window and runs its loop until EndModal or a quit request;
    // nested loops keep delivering timers and posted work of every window.
    virtual int RunModal() = 0;
    virtual void EndModal(int result) = 0;

protected:
    Window();

private:
    WindowId id_;
};

// Returns true when the sender's task has been cancelled.
using CancelCheck = std::function<bool()>;

class Backend {
public:
    virtual ~Backend();
    virtual std::unique_ptr<Window> CreateWindow(const WindowTemplate& layout, WindowEvents& events) = 0;
    // UI thread; owner may be 0.
    virtual int ShowMessageBox(WindowId owner, const std::string& text, const std::string& caption, unsigned type) = 0;
    // UI thread; the folder the picker ended on (startFolder when cancelled).
    virtual std::string PickFolder(WindowId owner, const std::string& startFolder) = 0;
    // Any thread; default: xdg-open.
    virtual bool OpenDocument(const std::string& target);
    virtual Point GetCursorPos() const = 0;
    // Any thread: have the UI thread call Ui::Dispatch soon.
    virtual void WakeUiThread() = 0;
    // UI thread: end every running modal loop with QuitResult.
    virtual void EndAllLoops() = 0;
};

// The back end a window, box or message goes to; set by a back end for its
// lifetime. Null before and after.
Backend* CurrentBackend();
void SetBackend(Backend* backend);
bool IsUiThread();

std::unique_ptr<Window> CreateWindow(const WindowTemplate& layout, WindowEvents& events);

// Posted work runs on the UI thread in the order it was posted. The back end is
// woken only when a post finds no wake pending (the queue was empty), so a
// worker that posts often costs the UI thread one wake per batch.
//
// Any thread. Runs fn on the UI thread after earlier posts. False without a back end.
bool Post(std::function<void()> fn);
// Any thread. Runs fn on the UI thread and waits for it; on the UI thread it
// runs at once. Returns false when the wait ended without fn having run to its
// end: the cancel check (or the thread's, see below) said so, or the back end
// went. A send cancelled before the UI thread took it never runs; one cancelled
// while running finishes on its own, so fn must own what it touches.
bool Send(std::function<void()> fn, const CancelCheck& cancelled = {});
// Wakes blocked senders at once so that they look at their cancel checks;
// without it they look every few milliseconds.
void WakeBlockedSenders();

// The cancel check of the calling thread: every blocking call that thread
// makes (Send, SendMessage, a marshalled MessageBox) also ends when it says so.
// The task worker sets it to the running task's state for as long as the
// scope lasts.
class ScopedCancelCheck {
public:
    explicit ScopedCancelCheck(CancelCheck check);
    ~ScopedCancelCheck();
    ScopedCancelCheck(const ScopedCancelCheck&) = delete;
    ScopedCancelCheck& operator=(const ScopedCancelCheck&) = delete;

private:
    CancelCheck previous_;
};

// Messages to a window by id. Any thread. A message to a window that no
// longer exists is dropped.
bool PostMessage(WindowId window, unsigned message, uintptr_t wParam, intptr_t lParam);
// Like PostMessage, for a value where only the newest counts (a task's
// progress): a message of the same window, number and key that the UI thread
// has not taken yet is dropped, and this one queues after everything posted
// before it. Messages without a key, or with another, are never merged.
// Allocates nothing once the queue has grown to its working size.
bool PostLatestMessage(WindowId window, unsigned message, uintptr_t wParam, intptr_t lParam, const void* key);
// Blocks until handled; nullopt when cancelled or the window is gone.
std::optional<intptr_t> SendMessage(
    WindowId window, unsigned message, uintptr_t wParam, intptr_t lParam, const CancelCheck& cancelled = {});

// The application's main window, which workers address. Any thread.
void SetMainWindow(WindowId window);
WindowId MainWindow();

// Any thread: every modal loop ends with QuitResult; timers stop firing from now on.
void PostQuit();
bool QuitRequested();

// Any thread: on a worker the box is shown by the UI thread and the worker
// waits; a cancelled wait answers ClosedAnswer(type).
int MessageBox(WindowId owner, const std::string& text, const std::string& caption, unsigned type,
    const CancelCheck& cancelled = {});
int MessageBox(
    WindowId owner, const char16_t* text, const char16_t* caption, unsigned type, const CancelCheck& cancelled = {});

// UI thread.
std::string PickFolder(WindowId owner, const std::string& startFolder);
// Any thread: opens a page or file with the desktop's handler. False with
// errno set when no handler could be started.
bool OpenDocument(const std::string& target);
Point GetCursorPos();

// Starts program with the single argument target, without a shell, and reaps
// it in the background. False with errno set when it could not be started
// (ENOENT: no such program on PATH).
bool SpawnOpener(const std::string& program, const std::string& target);

// For back ends, UI thread: runs the posted work that is waiting now.
void Dispatch();
// For back ends: a window is addressable by id from its creation to its end.
void RegisterWindow(Window* window, WindowEvents* events);
void UnregisterWindow(Window* window);

// For back ends: a window's modal run. A window runs one loop at a time and
// the first EndModal of a run gives its result; later ones, and one outside a
// run, are ignored.
class ModalRun {
public:
    // False when the window runs already or a quit was requested: RunModal
    // answers QuitResult then.
    bool Begin();
    // False when there is no run to end, or it has ended already.
    bool End(int result);
    void Finish() { running_ = false; }
    bool Ended() const { return ended_; }
    int Result() const { return result_; }

private:
    bool running_ = false;
    bool ended_ = false;
    int result_ = 0;
};

}  // namespace Ui
