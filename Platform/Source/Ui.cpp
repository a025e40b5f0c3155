#include "Platform/Ui.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/Process.h"
#include "Platform/Utf.h"

namespace Ui {

namespace {

// The slots the posted-work ring starts with; it doubles when full.
constexpr size_t PostQueueStartSlots = 64;
// A blocked sender looks at its cancel checks again this often.
constexpr std::chrono::milliseconds SenderCancelPoll {5};
// The dialog font's average character cell in pixels: a dialog unit is a quarter of its
// width and an eighth of its height.
constexpr int DialogBaseUnitX = 6;
constexpr int DialogBaseUnitY = 13;

std::atomic<WindowId> nextWindowId {1};
std::atomic<WindowId> mainWindow {0};
thread_local CancelCheck threadCancelCheck;

// One piece of posted work: a call, or a window message that needs no
// allocation to post. A message with a key replaces a waiting one of the same
// window, number and key (the newer progress of one task).
struct Posted {
    std::function<void()> Fn;
    WindowId Window = 0;
    unsigned Message = 0;
    uintptr_t WParam = 0;
    intptr_t LParam = 0;
    const void* Key = nullptr;
};

// A ring of posted work that keeps its storage, so that a post in the steady
// state of a download allocates nothing.
class PostQueue {
public:
    PostQueue() : items_(PostQueueStartSlots) { }
    bool Empty() const { return count_ == 0; }
    void PushBack(Posted&& item)
    {
        if (count_ == items_.size()) Grow();
        items_[(head_ + count_) % items_.size()] = std::move(item);
        ++count_;
    }
    Posted PopFront()
    {
        Posted item = std::move(items_[head_]);
        items_[head_] = Posted();
        head_ = (head_ + 1) % items_.size();
        --count_;
        return item;
    }
    // Removes the waiting message of that window, number and key, if any; the
    // others keep their order.
    void RemoveKeyed(WindowId window, unsigned message, const void* key)
    {
        for (size_t i = 0; i < count_; ++i) {
            Posted& item = At(i);
            if (item.Fn || item.Key != key || item.Window != window || item.Message != message) continue;
            for (size_t j = i; j + 1 < count_; ++j) At(j) = std::move(At(j + 1));
            At(count_ - 1) = Posted();
            --count_;
            return;  // at most one waits: every keyed post removes its forerunner
        }
    }
    void Clear()
    {
        while (count_) PopFront();
    }

private:
    Posted& At(size_t i) { return items_[(head_ + i) % items_.size()]; }
    void Grow()
    {
        std::vector<Posted> bigger(items_.size() * 2);
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(At(i));
        items_.swap(bigger);
        head_ = 0;
    }
    std::vector<Posted> items_;
    size_t head_ = 0;
    size_t count_ = 0;
};

// Posted work and the state blocked senders wait on.
struct Dispatcher {
    std::mutex mutex;
    std::condition_variable sendersWake;
    PostQueue queue;
    // A wake has been asked of the back end and the UI thread has not yet taken
    // the work it was for: further posts need not wake it again.
    bool wakePending = false;
    Backend* backend = nullptr;
    std::thread::id uiThread;
    std::atomic<bool> quit {false};
    uint64_t generation = 0;  // changes with every back end, so stale senders give up
};

Dispatcher& D()
{
    static Dispatcher dispatcher;
    return dispatcher;
}

// One sent call. The UI thread moves it from Pending to Running; a sender that
// gives up first moves it to Abandoned, so it never runs.
struct SendState {
    enum { Pending, Running, Done, Abandoned };
    std::atomic<int> phase {Pending};
};

}  // namespace

std::vector<int> MessageBoxButtons(unsigned type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
    }
}

int ClosedAnswer(unsigned type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL: return IDCANCEL;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNO: return IDNO;
    default: return IDOK;
    }
}

namespace {
std::atomic<ButtonLanguage> buttonLanguage {ButtonLanguage::English};
}  // namespace

void SetButtonLanguage(ButtonLanguage language)
{
    buttonLanguage = language;
}
ButtonLanguage GetButtonLanguage()
{
    return buttonLanguage;
}

// The labels of the message box buttons in each language.
std::string ButtonLabel(int answer)
{
    bool german = buttonLanguage == ButtonLanguage::German;
    switch (answer) {
    case IDCANCEL: return german ? "Abbrechen" : "Cancel";
    case IDABORT: return german ? "&Abbrechen" : "&Abort";
    case IDRETRY: return german ? "&Wiederholen" : "&Retry";
    case IDIGNORE: return german ? "&Ignorieren" : "&Ignore";
    case IDYES: return german ? "&Ja" : "&Yes";
    case IDNO: return german ? "&Nein" : "&No";
    default: return "OK";
    }
}

Rect DialogUnitsToPixels(int x, int y, int width, int height)
{
    auto px = [](int v) { return (v * DialogBaseUnitX + 2) / 4; };
    auto py = [](int v) { return (v * DialogBaseUnitY + 4) / 8; };
    return {px(x), py(y), px(x + width), py(y + height)};
}

void WindowEvents::OnOk(Window& window)
{
    window.EndModal(IDOK);
}
void WindowEvents::OnCancel(Window& window)
{
    window.EndModal(IDCANCEL);
}

Window::Window() : id_(nextWindowId.fetch_add(1)) { }
Window::~Window()
{
    WindowId self = id_;
    mainWindow.compare_exchange_strong(self, 0);
}

Backend::~Backend() = default;

bool Backend::OpenDocument(const std::string& target)
{
    return SpawnOpener("xdg-open", target);
}

Backend* CurrentBackend()
{
    std::lock_guard lock(D().mutex);
    return D().backend;
}

void SetBackend(Backend* backend)
{
    Dispatcher& d = D();
    {
        std::lock_guard lock(d.mutex);
        d.backend = backend;
        d.uiThread = backend ? std::this_thread::get_id() : std::thread::id();
        d.queue.Clear();
        d.wakePending = false;
        d.quit = false;
        ++d.generation;
    }
    mainWindow = 0;
    d.sendersWake.notify_all();
}

bool IsUiThread()
{
    std::lock_guard lock(D().mutex);
    return D().backend && D().uiThread == std::this_thread::get_id();
}

std::unique_ptr<Window> CreateWindow(const WindowTemplate& layout, WindowEvents& events)
{
    Backend* backend = CurrentBackend();
    return backend ? backend->CreateWindow(layout, events) : nullptr;
}

namespace {

bool Enqueue(Posted&& item)
{
    Dispatcher& d = D();
    // Woken under the lock, so a back end going away on the UI thread cannot be
    // woken after it has gone.
    std::lock_guard lock(d.mutex);
    if (!d.backend) return false;
    if (item.Key) d.queue.RemoveKeyed(item.Window, item.Message, item.Key);
    d.queue.PushBack(std::move(item));
    if (!d.wakePending) {
        d.wakePending = true;
        d.backend->WakeUiThread();
    }
    return true;
}

void Deliver(const Posted& item);

}  // namespace

bool Post(std::function<void()> fn)
{
    Posted item;
    item.Fn = std::move(fn);
    return Enqueue(std::move(item));
}

void Dispatch()
{
    Dispatcher& d = D();
    bool first = true;
    for (;;) {
        Posted item;
        {
            std::lock_guard lock(d.mutex);
            // This run sees the whole queue: the wake that was pending is used up.
            if (first) d.wakePending = false;
            first = false;
            if (d.queue.Empty()) return;
            item = d.queue.PopFront();
            // Work may open a nested loop (a modal window, a message box) that waits
            // for a wake before it dispatches: what is left needs a wake of its own.
            if (!d.queue.Empty() && !d.wakePending && d.backend) {
                d.wakePending = true;
                d.backend->WakeUiThread();
            }
        }
        if (item.Fn)
            item.Fn();
        else
            Deliver(item);
    }
}

void WakeBlockedSenders()
{
    D().sendersWake.notify_all();
}

bool Send(std::function<void()> fn, const CancelCheck& cancelled)
{
    if (IsUiThread()) {
        fn();
        return true;
    }
    Dispatcher& d = D();
    auto state = std::make_shared<SendState>();
    uint64_t generation;
    {
        std::lock_guard lock(d.mutex);
        generation = d.generation;
    }
    bool posted = Post([state, fn = std::move(fn)] {
        int expected = SendState::Pending;
        if (!state->phase.compare_exchange_strong(expected, SendState::Running)) return;
        fn();
        {
            std::lock_guard lock(D().mutex);
            state->phase = SendState::Done;
        }
        D().sendersWake.notify_all();
    });
    if (!posted) return false;

    const CancelCheck& own = threadCancelCheck;
    std::unique_lock lock(d.mutex);
    for (;;) {
        if (state->phase == SendState::Done) return true;
        if (d.generation != generation) return false;
        lock.unlock();
        bool stop = (cancelled && cancelled()) || (own && own());
        lock.lock();
        if (state->phase == SendState::Done) return true;
        if (stop) {
            int expected = SendState::Pending;
            state->phase.compare_exchange_strong(expected, SendState::Abandoned);
            return false;
        }
        // Never waits for the UI thread without looking at the cancel checks again
        // soon, so a UI thread blocked in a cancel cannot hold the sender forever.
        d.sendersWake.wait_for(lock, SenderCancelPoll);
    }
}

ScopedCancelCheck::ScopedCancelCheck(CancelCheck check) : previous_(std::move(threadCancelCheck))
{
    threadCancelCheck = std::move(check);
}
ScopedCancelCheck::~ScopedCancelCheck()
{
    threadCancelCheck = std::move(previous_);
}

namespace {

// Windows are found by id on the UI thread, so a message never reaches a
// window that has gone.
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<WindowId, std::pair<Window*, WindowEvents*>>> windows;
};
Registry& R()
{
    static Registry registry;
    return registry;
}

}  // namespace

void RegisterWindow(Window* window, WindowEvents* events)
{
    std::lock_guard lock(R().mutex);
    R().windows.push_back({window->Id(), {window, events}});
}

void UnregisterWindow(Window* window)
{
    std::lock_guard lock(R().mutex);
    auto& w = R().windows;
    for (auto it = w.begin(); it != w.end(); ++it) {
        if (it->first == window->Id()) {
            w.erase(it);
            return;
        }
    }
}

static bool FindWindow(WindowId id, Window*& window, WindowEvents*& events)
{
    std::lock_guard lock(R().mutex);
    for (auto& entry : R().windows) {
        if (entry.first == id) {
            window = entry.second.first;
            events = entry.second.second;
            return true;
        }
    }
    return false;
}

namespace {

void Deliver(const Posted& item)
{
    Window* window;
    WindowEvents* events;
    if (FindWindow(item.Window, window, events)) events->OnMessage(*window, item.Message, item.WParam, item.LParam);
}

bool EnqueueMessage(WindowId id, unsigned message, uintptr_t wParam, intptr_t lParam, const void* key)
{
    Posted item;
    item.Window = id;
    item.Message = message;
    item.WParam = wParam;
    item.LParam = lParam;
    item.Key = key;
    return Enqueue(std::move(item));
}

}  // namespace

bool PostMessage(WindowId id, unsigned message, uintptr_t wParam, intptr_t lParam)
{
    return EnqueueMessage(id, message, wParam, lParam, nullptr);
}

bool PostLatestMessage(WindowId id, unsigned message, uintptr_t wParam, intptr_t lParam, const void* key)
{
    return EnqueueMessage(id, message, wParam, lParam, key);
}

std::optional<intptr_t> SendMessage(
    WindowId id, unsigned message, uintptr_t wParam, intptr_t lParam, const CancelCheck& cancelled)
{
    Window* window;
    WindowEvents* events;
    if (!FindWindow(id, window, events)) return std::nullopt;
    auto result = std::make_shared<std::optional<intptr_t>>();
    bool done = Send(
        [=] {
            Window* window;
            WindowEvents* events;
            if (FindWindow(id, window, events)) *result = events->OnMessage(*window, message, wParam, lParam);
        },
        cancelled);
    if (!done) return std::nullopt;
    return *result;
}

void SetMainWindow(WindowId window)
{
    mainWindow = window;
}
WindowId MainWindow()
{
    return mainWindow;
}

void PostQuit()
{
    D().quit = true;
    Post([] {
        if (Backend* backend = CurrentBackend()) backend->EndAllLoops();
    });
}

bool QuitRequested()
{
    return D().quit;
}

int MessageBox(
    WindowId owner, const std::string& text, const std::string& caption, unsigned type, const CancelCheck& cancelled)
{
    if (IsUiThread()) return CurrentBackend()->ShowMessageBox(owner, text, caption, type);
    auto answer = std::make_shared<int>(ClosedAnswer(type));
    Send(
        [=] {
            if (Backend* backend = CurrentBackend()) *answer = backend->ShowMessageBox(owner, text, caption, type);
        },
        cancelled);
    return *answer;
}

static std::string ToUtf8(const char16_t* text)
{
    if (!text) return {};
    size_t length = Platform::Utf16Length(text);
    std::string out(Platform::Utf16ToUtf8(text, length, nullptr, 0), '\0');
    Platform::Utf16ToUtf8(text, length, out.data(), out.size());
    return out;
}

int MessageBox(
    WindowId owner, const char16_t* text, const char16_t* caption, unsigned type, const CancelCheck& cancelled)
{
    return MessageBox(owner, ToUtf8(text), ToUtf8(caption), type, cancelled);
}

std::string PickFolder(WindowId owner, const std::string& startFolder)
{
    Backend* backend = CurrentBackend();
    return backend ? backend->PickFolder(owner, startFolder) : startFolder;
}

bool OpenDocument(const std::string& target)
{
    Backend* backend = CurrentBackend();
    return backend ? backend->OpenDocument(target) : SpawnOpener("xdg-open", target);
}

Point GetCursorPos()
{
    Backend* backend = CurrentBackend();
    return backend ? backend->GetCursorPos() : Point {};
}

bool ModalRun::Begin()
{
    if (QuitRequested() || running_) return false;
    running_ = true;
    ended_ = false;
    result_ = 0;
    return true;
}

bool ModalRun::End(int result)
{
    if (!running_ || ended_) return false;
    ended_ = true;
    result_ = result;
    return true;
}

bool SpawnOpener(const std::string& program, const std::string& target)
{
    // A target that reads as an option would change what the opener does.
    if (target.empty() || target[0] == '-') {
        errno = EINVAL;
        return false;
    }
    // Never a program of the working folder, whatever PATH says.
    std::string path;
    if (!Platform::FindProgramPath(program, path)) {
        errno = ENOENT;
        return false;
    }
    // Started as every child is: the signals as a program's start finds them, and none of this
    // program's descriptors. What it opens (a browser, say) is the user's and makes its files
    // with the user's umask, in the user's environment.
    Platform::SpawnOptions options;
    options.UserUmask = true;
    options.UserEnvironment = true;
    std::shared_ptr<Platform::Process> opener = Platform::Process::Start({path, target}, options);
    if (!opener) return false;
    auto reap = [opener] { opener->Wait(-1); };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the opener ends quickly, so it is waited for here.
        reap();
    }
    return true;
}

}  // namespace Ui
