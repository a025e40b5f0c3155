/*
 * Runs the launcher's main dialog: it builds the borderless window from a template, lays out its
 * controls and drives the workflow as a chain of tasks. The dialog holds one step task at a time
 * in CurrentTask. StartStepTask cancels any running step before it queues the next one, and every
 * completion starts with AcceptStepCompletion, so a task that has been replaced is ignored. The
 * 100 ms timer polls StartGate or TakeOver, calls ProcessFinishedTasks to run completions, and
 * samples the transfer rate. Worker threads report progress and proxy prompts through window
 * messages. Error prompts end the run through EmptyStatusAndQuit.
 */
#include "Pellant/KorvanPellantDlg.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "Base/Log.h"
#include "Base/TaskPool.h"
#include "Base/Timer.h"
#include "Pellant/CheckProxyTask.h"
#include "Pellant/Deployment.h"
#include "Pellant/DialogImages.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/NetworkSettingsDlg.h"
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/ReleaseServer.h"
#include "Pellant/StatisticsUpload.h"
#include "Pellant/TaskMessages.h"
#include "Server/DownloadFileTask.h"

// Each step's share of the full bar, indexed by step value. The ten weights add up to 1.0, but
// each share is truncated to whole pixels, so all steps together give 774 of the 779 pixels.
const float StepWeights[StepCount] = {0.0f, 0.10f, 0.02f, 0.03f, 0.0f, 0.05f, 0.63f, 0.02f, 0.15f, 0.0f};

namespace {

// Replaces the table weight for StepLauncherDownload's own fraction. At fraction 1 it adds 662
// pixels (0.85 × 779) to the earlier steps' sum, and ComputeProgressWidth then caps the result at
// 779.
constexpr float LauncherDownloadWeight = 0.85f;
constexpr int ProgressLeft = 29;
constexpr int ProgressTop = 360;
constexpr int ProgressHeight = 8;
constexpr int StatusLineShift = 15;
// The quit button's place in the bottom right corner; the hidden button lies outside the window.
constexpr Ui::Rect QuitButtonRect = {680, 376, 680 + 160, 376 + 44};
constexpr Ui::Rect HiddenButtonRect = {1000, 500, 1000, 500};
// The timer ticks every 100 ms, so the rate is taken at most on every fifth tick.
constexpr std::chrono::duration<double, std::milli> RateSamplePeriod {500.0};
// Exponential smoothing. Each sample moves the shown rate a quarter of the way towards the
// measured one, so with 0 shown, a measured 1000 B/s shows 250 B/s.
constexpr float RateSmoothing = 0.25f;
// The rate label's units and the room of its text.
constexpr float BytesPerKilobyte = 1024.0f;
constexpr float BytesPerMegabyte = 1048576.0f;
constexpr size_t RateTextSize = 64;
const Ui::Font StatusFont {"Arial", 120};
const Ui::Font RateFont {"Arial", 75};

// Template geometry stays in dialog units; DialogUnitsToPixels turns x, y, w, h into the pixel
// rectangle the template needs.
Ui::ControlTemplate Control(int id, Ui::ControlKind kind, const char* text, int x, int y, int w, int h, unsigned style)
{
    return {id, kind, text, Ui::DialogUnitsToPixels(x, y, w, h), style};
}

// The command ids that get the hand cursor on hover. Two of them (network settings, retry) have no
// control in the template.
bool IsHotButton(int id)
{
    switch (id) {
    case CKorvanPellantDlg::IDC_NETWORK_SETTINGS:
    case CKorvanPellantDlg::IDC_RETRY:
    case CKorvanPellantDlg::IDC_QUIT:
    case CKorvanPellantDlg::IDC_CHOICE1:
    case CKorvanPellantDlg::IDC_CHOICE2: return true;
    default: return false;
    }
}

// Empties the status line and ends the program. From the worker the status change waits
// for the UI thread, so that it is shown before the quit ends the dialog.
void EmptyStatusAndQuit(CKorvanPellantDlg* dialog)
{
    if (Ui::IsUiThread())
        dialog->SetStatus(StepNone, u"");
    else
        Ui::SendMessage(dialog->WindowId(), CKorvanPellantDlg::WM_EMPTY_STATUS, 0, 0);
    Ui::PostQuit();
}

}  // namespace

// Adds the truncated shares of all steps before step, then the current step's weight times
// fraction. Example: for step 2 at fraction 0.5, the sum is 0 + 77 and the share is 0.5 × 779 ×
// 0.02 = 7.79, which truncates to 7, giving 84. For a step at or past StepCount, the loop stops at
// StepCount and the weight is 0, so the result is 774.
uint32_t ComputeProgressWidth(uint32_t step, float fraction)
{
    int sum = 0;
    for (uint32_t i = 0; i < step && i < StepCount; ++i)
        sum += static_cast<int>(StepWeights[i] * static_cast<float>(ProgressBarFullWidth));
    float weight = step == StepLauncherDownload ? LauncherDownloadWeight : step < StepCount ? StepWeights[step] : 0.0f;
    sum += static_cast<int>(fraction * static_cast<float>(ProgressBarFullWidth) * weight);
    uint32_t width = static_cast<uint32_t>(sum);
    // The cap keeps fractions above 1, or the launcher download's larger weight, inside the bar.
    return width > ProgressBarFullWidth ? ProgressBarFullWidth : width;
}

// Rates above 1 MiB/s show in MB with two decimals, rates above 1 KiB/s in KB with one, and
// anything else in whole bytes. For example, 1536 gives "1.5 KB/s", 2621440 gives "2.50 MB/s", and
// exactly 1024 gives "1024 B/s".
String FormatTransferRate(float rate)
{
    char text[RateTextSize];
    if (rate > BytesPerMegabyte)
        snprintf(text, sizeof(text), "%0.2f MB/s", static_cast<double>(rate * (1.0f / BytesPerMegabyte)));
    else if (rate > BytesPerKilobyte)
        snprintf(text, sizeof(text), "%0.1f KB/s", static_cast<double>(rate * (1.0f / BytesPerKilobyte)));
    else
        snprintf(text, sizeof(text), "%1.0f B/s", static_cast<double>(rate));
    return String(text);
}

CKorvanPellantDlg::CKorvanPellantDlg(class Environment* environment) : Environment(environment) { }

CKorvanPellantDlg::~CKorvanPellantDlg()
{
    // A dialog that never ran its window still owns the reference of a task it started.
    if (CurrentTask) CancelCurrentTask(true);
}

// A fixed 840×420 window without caption, not centred. The template's German texts are
// placeholders: OnInitDialog replaces the status text, empties the bar's text and gives quit its
// image. The choice buttons and their labels start hidden.
Ui::WindowTemplate CKorvanPellantDlg::Template()
{
    using Ui::ControlKind;
    Ui::WindowTemplate t;
    t.Width = Width;
    t.Height = Height;
    t.Captioned = false;
    t.Centred = false;
    t.FixedSize = true;
    t.DefaultFont = {"Microsoft Sans Serif", 80};
    t.Controls = {
        Control(IDC_QUIT, ControlKind::Button, "Abbrechen", 446, 230, 113, 28, Ui::StyleBitmap),
        Control(IDC_STATUS, ControlKind::Static, "Bitte warten, der Launcher wird vorbereitet.", 9, 188, 543, 17,
            Ui::StyleCentre),
        Control(IDC_PROGRESS, ControlKind::Static, "Progressbar", 6, 209, 549, 9, Ui::StyleCentre),
        Control(IDC_RATE, ControlKind::Static, "21 kB/s", 509, 162, 40, 9, Ui::StyleRight),
        Control(IDC_HIDDEN_BUTTON, ControlKind::Button, "Abbrechen", 103, 246, 35, 12, Ui::StyleBitmap),
        Control(IDC_CHOICE1, ControlKind::Button, "Button1", 184, 79, 133, 68, Ui::StyleBitmap | Ui::StyleHidden),
        Control(IDC_CHOICE2, ControlKind::Button, "Button1", 350, 79, 133, 68, Ui::StyleBitmap | Ui::StyleHidden),
        Control(IDC_CHOICE1_LABEL, ControlKind::Static, "Static", 184, 152, 133, 16, Ui::StyleCentre | Ui::StyleHidden),
        Control(IDC_CHOICE2_LABEL, ControlKind::Static, "Static", 350, 152, 133, 16, Ui::StyleCentre | Ui::StyleHidden),
    };
    return t;
}

int CKorvanPellantDlg::DoModal()
{
    int result = RunModal(Template());
    // Once RunModal returns, WindowId reports 0, so worker threads no longer address the closed
    // window.
    WindowHandle = 0;
    return result;
}

void CKorvanPellantDlg::OnInit(Ui::Window& window)
{
    // The handle is stored before the base class's OnInit runs, so WindowId already works during
    // initialisation.
    WindowHandle = window.Id();
    Ui::SetMainWindow(window.Id());
    ModalDialog::OnInit(window);
}

// Lays out the window, then picks the start: wait on StartGate, leave TakeOver to the first timer
// tick, or start the network check at once.
bool CKorvanPellantDlg::OnInitDialog()
{
    Ui::Window& w = *Window;
    SetDialogIcon();
    const String& name = Environment->DisplayName();
    w.SetTitle(name.CStr());
    SetBackground(MainBackgroundResourceId, false);

    Ui::Rect status = w.GetControlRect(IDC_STATUS);
    status.Top += StatusLineShift;
    status.Bottom += StatusLineShift;
    w.MoveControl(IDC_STATUS, status, false);
    w.SetFont(IDC_STATUS, StatusFont);
    w.SetText(IDC_STATUS, name.CStr());
    w.SetFont(IDC_CHOICE1_LABEL, StatusFont);
    w.SetFont(IDC_CHOICE2_LABEL, StatusFont);

    w.SetFont(IDC_RATE, RateFont);
    // RateLabelRect holds edges, while MakeRect takes width and height. The label ends up exactly
    // where SampleTransferRate invalidates.
    w.MoveControl(IDC_RATE,
        Ui::MakeRect(RateLabelRect.Left, RateLabelRect.Top, RateLabelRect.Width(), RateLabelRect.Height()), false);

    // Colours: the bar paints green, the rate label keeps the default, other statics black text.
    w.SetBackgroundColour(IDC_PROGRESS, ProgressBrush);
    w.SetText(IDC_PROGRESS, "");
    SetBlackText({IDC_STATUS, IDC_CHOICE1_LABEL, IDC_CHOICE2_LABEL});

    w.SetImage(IDC_QUIT, LoadPngResourceBitmap(static_cast<uint16_t>(GetLocalizedResourceId(ResourceQuitButton))));
    w.MoveControl(IDC_QUIT, QuitButtonRect, true);
    w.MoveControl(IDC_HIDDEN_BUTTON, HiddenButtonRect, false);

    // This one timer drives gate polling, task completions and rate sampling. TimerId is kept for
    // KillTimer in OnDestroy.
    w.SetTimer(RateTimerId, static_cast<unsigned>(TimerPeriod.count()));
    TimerId = RateTimerId;

    HideApplicationChoice();
    if (StartGate) {
        String folder(Environment->InstallFolder);
        SetStatus(StepNone, GetFormattedText(TextWaitingForInstallFolder, folder.ToWide()));
        PollStartGate();
    } else if (TakeOver) {
        // The first timer tick, once the window shows, takes over and starts the check.
        SetStatus(StepNetworkCheck, GetLocalizedText(TextCheckingNetwork));
    } else {
        StartNetworkCheck();
    }
    return true;
}

// Waiting keeps the gate for the next tick. Ready and GaveUp clear StartGate before they act, so
// OnTimer stops polling.
void CKorvanPellantDlg::PollStartGate()
{
    switch (StartGate()) {
    case StartGateState::Waiting: return;
    case StartGateState::Ready:
        StartGate = nullptr;
        StartNetworkCheck();
        return;
    case StartGateState::GaveUp: {
        StartGate = nullptr;
        String folder(Environment->InstallFolder);
        Ui::MessageBox(WindowId(), GetFormattedText(TextInstallFolderBusy, folder.ToWide()),
            GetLocalizedText(TextInstallFolderBusyCaption), Ui::MB_OK | Ui::MB_ICONERROR);
        EmptyStatusAndQuit(this);
        return;
    }
    }
}

// Does nothing without a window. Otherwise it restores the main background picture and hides both
// choice buttons and both labels.
void CKorvanPellantDlg::HideApplicationChoice()
{
    if (!Window) return;
    Window->SetBackgroundImage(LoadPngResourceBitmap(MainBackgroundResourceId), false);
    for (int id : {IDC_CHOICE1, IDC_CHOICE1_LABEL, IDC_CHOICE2, IDC_CHOICE2_LABEL}) Window->ShowControl(id, false);
}

// The step is recorded even without a window, because OnProgressMessage and SampleTransferRate
// compare against it. The bar is reset to the start of the step's share (fraction 0). The rate
// label is enabled only for StepClientDownload and is emptied each time.
void CKorvanPellantDlg::SetStatus(WorkflowStep step, const char16_t* text)
{
    ProgressStep = step;
    if (!Window) return;
    Window->EnableControl(IDC_QUIT, true);
    Window->EnableControl(IDC_RATE, step == StepClientDownload);
    Window->SetText(IDC_RATE, "");
    Window->SetText(IDC_STATUS, Utf8(text));
    int width = static_cast<int>(ComputeProgressWidth(static_cast<uint32_t>(step), 0.0f));
    Window->MoveControl(IDC_PROGRESS, Ui::MakeRect(ProgressLeft, ProgressTop, width, ProgressHeight), false);
    Window->Invalidate();
}

bool CKorvanPellantDlg::StartStepTask(Korvan::Task* task, Korvan::TaskCompletion completion)
{
    // One step at a time: a step started over a running one replaces it.
    if (CurrentTask) CancelCurrentTask(true);
    CurrentTask = task;
    // Resets the rate state so that samples do not carry over from the previous step's bytes.
    LastRateTime = 0;
    LastRateBytes = 0;
    SmoothedRate = 0;
    if (AddTask(task, completion, this)) return true;
    Log("ERROR: The task pool refused the task of step %d\n", ProgressStep);
    return false;
}

PellantDownloadTask* CKorvanPellantDlg::NewDownloadTask(WorkflowStep step, bool allowCdn)
{
    return new PellantDownloadTask(&Environment->WorkingHttpsProxy, OnHttpStatus, this, step, allowCdn);
}

bool CKorvanPellantDlg::StartVersionQuery(WorkflowStep step, const String& prefix, const String& suffix,
    const String& version, Korvan::TaskCompletion completion)
{
    // Version queries never allow the CDN hosts, while StartDownloadStep always does.
    PellantDownloadTask* task = NewDownloadTask(step, false);
    AddVersionQuery(*task, prefix, suffix, version);
    return StartStepTask(task, completion);
}

bool CKorvanPellantDlg::StartDownloadStep(
    WorkflowStep step, std::initializer_list<std::pair<String, String>> files, Korvan::TaskCompletion completion)
{
    PellantDownloadTask* task = NewDownloadTask(step, true);
    // The pairs are added in list order, and the task fetches them in turn.
    for (const auto& [url, path] : files) {
        task->AddDownload(url.CStr(), path.CStr());
        Log("Enqueued download of %s to %s\n", url.CStr(), path.CStr());
    }
    return StartStepTask(task, completion);
}

bool CKorvanPellantDlg::AcceptCompletion(Korvan::Task* task)
{
    // A null task, or one that is no longer current, has been replaced, so its completion does
    // nothing.
    if (!task || task != CurrentTask) return false;
    CurrentTask = nullptr;
    task->Release();
    return true;
}

CKorvanPellantDlg* AcceptStepCompletion(Korvan::Task* task, void* user)
{
    auto* dialog = static_cast<CKorvanPellantDlg*>(user);
    if (!dialog || !dialog->AcceptCompletion(task)) return nullptr;
    return dialog;
}

// The completion is cleared before the cancel, so a cancelled step's completion never runs. The
// dialog's reference is dropped only after Cancel has returned, waiting if asked to.
void CKorvanPellantDlg::CancelCurrentTask(bool wait)
{
    Korvan::Task* task = CurrentTask;
    if (!task) return;
    task->ClearCompletion();
    task->Cancel(wait);
    CurrentTask = nullptr;
    task->Release();
}

// The gate or take-over comes first, then ProcessFinishedTasks runs due completions on this
// thread, then the rate is sampled.
void CKorvanPellantDlg::OnTimer()
{
    if (StartGate)
        PollStartGate();
    else if (TakeOver)
        StartNetworkCheck();
    ProcessFinishedTasks();
    SampleTransferRate(GetMilliseconds());
}

// Samples only during the client download, only while the current task is a DownloadFileTask, and
// at most every 500 ms. Example: 300000 new bytes in 500 ms measure 600000 B/s. With 0 shown
// before, smoothing gives 150000 B/s, which shows as "146.5 KB/s".
void CKorvanPellantDlg::SampleTransferRate(double now)
{
    if (ProgressStep != StepClientDownload || !CurrentTask) return;
    double elapsed = now - LastRateTime;
    if (elapsed < RateSamplePeriod.count()) return;
    auto* download = dynamic_cast<Korvan::DownloadFileTask*>(CurrentTask);
    if (!download) return;
    int64_t bytes = static_cast<int64_t>(download->BytesDone.load());
    float instant = static_cast<float>(bytes - LastRateBytes) / static_cast<float>(elapsed * 0.001);
    SmoothedRate = (instant - SmoothedRate) * RateSmoothing + SmoothedRate;
    if (Window) {
        Window->SetText(IDC_RATE, FormatTransferRate(SmoothedRate).CStr());
        Window->InvalidateRect(RateLabelRect);
    }
    LastRateBytes = bytes;
    LastRateTime = now;
}

// The low 16 bits of lParam carry the step id and the next 32 bits a transfer index. Progress for
// any step other than the current one, such as late messages from a replaced task, is ignored.
// During the client download, a transfer above 0 is drawn as StepToolDownload's share. wParam
// divided by ProgressPerMilleDone gives the fraction.
intptr_t CKorvanPellantDlg::OnProgressMessage(uintptr_t wParam, intptr_t lParam)
{
    uint32_t step = static_cast<uint32_t>(lParam) & 0xFFFFu;
    if (static_cast<int32_t>(step) != ProgressStep) return 0;
    int32_t transfer = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(lParam) >> 16));
    if (step == StepClientDownload && transfer > 0) step = StepToolDownload;
    float fraction = static_cast<float>(static_cast<uint32_t>(wParam)) * (1.0f / ProgressPerMilleDone);
    if (Window) {
        int width = static_cast<int>(ComputeProgressWidth(step, fraction));
        Window->MoveControl(IDC_PROGRESS, Ui::MakeRect(ProgressLeft, ProgressTop, width, ProgressHeight), true);
    }
    return 0;
}

intptr_t CKorvanPellantDlg::OnProxyAuthMessage(intptr_t lParam)
{
    // lParam carries the download task that wants proxy credentials.
    AskProxyCredentials(reinterpret_cast<PellantDownloadTask*>(lParam));
    return 0;
}

void CKorvanPellantDlg::OnQuitButton()
{
    // The task is cancelled and waited for before the dialog ends with IDCANCEL, so no completion
    // runs afterwards.
    CancelCurrentTask(true);
    if (Window) Window->EndModal(Ui::IDCANCEL);
}

void CKorvanPellantDlg::OnOK()
{
    if (Window) Window->EndModal(Ui::IDOK);
}

void CKorvanPellantDlg::OnRetryButton()
{
    StartNetworkCheck();
}

void CKorvanPellantDlg::OnChoiceButton()
{
    // The check writes the environment on the worker; it has to end before the defaults return.
    CancelCurrentTask(true);
    // Defaults come first, then the saved settings over them; the check then starts again from the
    // first step.
    Environment->SetDefaults();
    Environment->LoadSettings();
    HideApplicationChoice();
    StartNetworkCheck();
}

void CKorvanPellantDlg::OnDestroy()
{
    Log("CKorvanPellantDlg::OnDestroy()\n");
    // OnDestroy empties the brush, cancels any step and stops the timer.
    ProgressBrush = Ui::NoColour;
    if (CurrentTask) CancelCurrentTask(true);
    if (Window) Window->KillTimer(TimerId);
}

String CKorvanPellantDlg::GetInstalledClientVersion()
{
    // The installed version is read from the client folder's version file.
    return ReadInstalledClientVersion(Environment->ClientFolder, Environment->VersionFile);
}

void CKorvanPellantDlg::OnCommand(Ui::Window&, int id)
{
    switch (id) {
    case IDC_QUIT: OnQuitButton(); break;
    case IDC_RETRY: OnRetryButton(); break;
    case IDC_CHOICE1:
    case IDC_CHOICE2: OnChoiceButton(); break;
    case IDC_NETWORK_SETTINGS: OnNetworkSettingsButton(); break;
    default: break;
    }
}

void CKorvanPellantDlg::OnTimer(Ui::Window&, int)
{
    OnTimer();
}

// Routes the workers' messages. WM_EMPTY_STATUS is the one EmptyStatusAndQuit sends from a worker.
intptr_t CKorvanPellantDlg::OnMessage(Ui::Window&, unsigned message, uintptr_t wParam, intptr_t lParam)
{
    switch (message) {
    case WM_TASK_PROGRESS: return OnProgressMessage(wParam, lParam);
    case WM_ASK_PROXY_CREDENTIALS: return OnProxyAuthMessage(lParam);
    case WM_EMPTY_STATUS: SetStatus(StepNone, u""); return 0;
    default: return 0;
    }
}

void CKorvanPellantDlg::ApplyCursor()
{
    if (Window) Window->SetCursor(ActiveCursor);
}

// Lets the user drag the borderless window. OnMouseMove shifts the saved window rectangle by each
// cursor delta, so a move from (100,100) to (110,95) moves the window 10 right and 5 up.
void CKorvanPellantDlg::OnMouseDown(Ui::Window& window, Ui::Point screen)
{
    Dragging = true;
    DragCursorPos = screen;
    DragWindowRect = window.GetWindowRect();
    ActiveCursor = SizeAllCursor;
    ApplyCursor();
}

void CKorvanPellantDlg::OnMouseMove(Ui::Window& window, Ui::Point screen)
{
    if (!Dragging) return;
    int dx = screen.X - DragCursorPos.X;
    int dy = screen.Y - DragCursorPos.Y;
    DragWindowRect.Left += dx;
    DragWindowRect.Right += dx;
    DragWindowRect.Top += dy;
    DragWindowRect.Bottom += dy;
    DragCursorPos = screen;
    window.MoveWindow(DragWindowRect, true);
}

void CKorvanPellantDlg::OnMouseUp(Ui::Window&, Ui::Point)
{
    ActiveCursor = Ui::Cursor::Default;
    Dragging = false;
    ApplyCursor();
}

void CKorvanPellantDlg::OnHover(Ui::Window&, int id, bool entering)
{
    // Only the hot buttons change the cursor; hovering other controls leaves it as it is.
    if (!IsHotButton(id)) return;
    ActiveCursor = entering ? HandCursor : Ui::Cursor::Default;
    ApplyCursor();
}

void CKorvanPellantDlg::OnDestroy(Ui::Window&)
{
    OnDestroy();
}

void CKorvanPellantDlg::StartNetworkCheck()
{
    // std::exchange clears TakeOver before it is called, so it runs at most once and OnTimer stops
    // calling this. If it returns false, the run ends before any check.
    if (TakeOver && !std::exchange(TakeOver, nullptr)()) {
        EmptyStatusAndQuit(this);
        return;
    }
    SetStatus(StepNetworkCheck, GetLocalizedText(TextCheckingNetwork));
    auto* task = new CheckProxyTask(Environment);
    task->ProgressStepId = StepNetworkCheck;
    StartStepTask(task, OnNetworkCheckDone);
}

// On success the settings are saved, the statistics upload is queued and the virtual
// InitAutoUpdateCheck continues. On failure NetworkCheckFailed is set (the client start reads it)
// and the user is asked: Yes opens the network settings and checks again, No quits.
void OnNetworkCheckDone(Korvan::Task* task, void* user)
{
    CKorvanPellantDlg* dialog = AcceptStepCompletion(task, user);
    if (!dialog) return;
    auto* check = static_cast<CheckProxyTask*>(task);
    if (check->Found) {
        Log("Networkcheck successfully completed\n");
        dialog->Environment->SaveSettings();
        // Queued before the next step's task, so the single worker runs it first; nobody waits.
        UploadHardwareStatistics(dialog->Environment);
        dialog->InitAutoUpdateCheck();
        return;
    }
    dialog->NetworkCheckFailed = true;
    Log("Networkcheck failed\n");
    int answer = Ui::MessageBox(dialog->WindowId(), GetLocalizedText(TextNoConnection),
        GetLocalizedText(TextNetworkError), Ui::MB_YESNO | Ui::MB_ICONQUESTION);
    if (answer == Ui::IDYES)
        dialog->ShowNetworkSettings();
    else
        EmptyStatusAndQuit(dialog);
}

void CKorvanPellantDlg::ShowNetworkSettings()
{
    // The settings dialog rewrites the lists that a running check changes on the worker.
    CancelCurrentTask(true);
    NetworkSettingsDlg settings(Environment);
    if (settings.DoModal() != Ui::IDOK) {
        // Nothing changed, but the run must not stop here with only quit left: the check
        // runs again with the settings as they were. It took its candidates out of the
        // lists, so they are built anew as a save would.
        Log("Network settings left unchanged, checking the network again\n");
        Environment->UpdateProxyList();
    }
    // Runs whether the settings were saved or left unchanged.
    StartNetworkCheck();
}

void CKorvanPellantDlg::OnNetworkSettingsButton()
{
    // The expert-mode question is asked until the user answers OK once; the answer is kept in the
    // environment.
    if (!Environment->ExpertModeEntered) {
        int answer = Ui::MessageBox(WindowId(), GetLocalizedText(TextExpertModeQuestion),
            GetLocalizedText(TextExpertModeCaption), Ui::MB_OKCANCEL | Ui::MB_ICONQUESTION);
        Environment->ExpertModeEntered = answer == Ui::IDOK;
        if (!Environment->ExpertModeEntered) return;
    }
    ShowNetworkSettings();
}

// Its answer Yes opens the product's download page.
void ShowUpdateError(CKorvanPellantDlg* dialog)
{
    int answer = Ui::MessageBox(dialog->WindowId(), GetLocalizedText(TextUpdateFailed),
        GetLocalizedText(TextUpdateError), Ui::MB_YESNO | Ui::MB_ICONQUESTION);
    if (answer == Ui::IDYES) {
        // The page is built from the deployment's web host.
        String page = String("https://") + GetDeployment().ProductWebHost + "/downloads/";
        OpenForUser(page.CStr());
    }
}

void ShowUpdateErrorAndQuit(CKorvanPellantDlg* dialog)
{
    ShowUpdateError(dialog);
    EmptyStatusAndQuit(dialog);
}

void ShowUpdateErrorAndGoOn(CKorvanPellantDlg* dialog)
{
    ShowUpdateError(dialog);
    // Unlike ShowUpdateErrorAndQuit, the run goes on with the client update check.
    dialog->InitClientUpdateCheck();
}

void ShowDownloadErrorAndQuit(CKorvanPellantDlg* dialog)
{
    int answer = Ui::MessageBox(dialog->WindowId(), GetLocalizedText(TextDownloadFailed),
        GetLocalizedText(TextDownloadError), Ui::MB_YESNO | Ui::MB_ICONQUESTION);
    // Yes opens the log file. Either answer ends the program.
    if (answer == Ui::IDYES) dialog->Environment->OpenLogFile(dialog->WindowId());
    EmptyStatusAndQuit(dialog);
}

void OnHttpStatus(CKorvanPellantDlg* owner, int32_t status)
{
    Log("CKorvanPellantDlg -> HTTP statusCode = %d\n.", status);
    if (!owner) return;
    // A 403 gets the proxy-refused message and returns without quitting. Every other status goes
    // to the download error prompt, which ends the program. A null owner only logs.
    if (status == 403) {
        Ui::MessageBox(owner->WindowId(), GetLocalizedText(TextProxyRefused), GetLocalizedText(TextProxyError),
            Ui::MB_OK | Ui::MB_ICONERROR);
        return;
    }
    ShowDownloadErrorAndQuit(owner);
}
