#pragma once
// The launcher's main window: a fixed-size borderless dialog with a background
// picture, a status line, a green progress bar, a transfer-rate label and a
// quit button, and the workflow that runs in it as a chain of steps. Each step
// is one task that the dialog holds as its current task; the step's completion
// (run by the 100 ms timer's pump on the UI thread) starts the next step.
//
// Use, UI thread only, with the UI layer's back end, the task pool, the timer
// and the deployment started:
//     CKorvanPellantDlg dialog(environment);
//     int result = dialog.DoModal();
// DoModal returns Ui::IDOK when the client was started, Ui::IDCANCEL after the
// quit button, Ui::QuitResult after an error prompt ended the program.
//
// The step chain (the steps are named in WorkflowSteps.h):
//   StepNetworkCheck: StartNetworkCheck -> CheckProxyTask -> OnNetworkCheckDone
//     -> the statistics upload and InitAutoUpdateCheck (success), or the
//     network-check-failed prompt;
//   StepLauncherCheck, StepLauncherDownload: the launcher's self-update,
//     InitAutoUpdateCheck and what follows it, which hands over to the client
//     update check (StepClientCheck to StepToolDownload), the archive
//     installation (StepPrepareClient) and the client start (StepStartClient).
// The units of the later steps add their members in the section marked below
// and define them in their own sources; the helpers that both updates use for the files
// they download and run are in UpdateFiles.h. InitAutoUpdateCheck, which the network
// check calls after it succeeded, is virtual so that the tests of the first
// step can end the workflow there in a dialog class of their own. Every
// step shows itself with SetStatus, starts its task with StartStepTask (a
// download step with StartVersionQuery or StartDownloadStep) and begins its
// completion with AcceptStepCompletion; failures end in ShowUpdateErrorAndQuit /
// ShowDownloadErrorAndQuit or their own prompts. NewDownloadTask makes the
// download tasks: a PellantDownloadTask on Environment->WorkingHttpsProxy with
// OnHttpStatus as HTTP error callback, the dialog as owner and the step as step
// id. The archive installation keeps its path in ArchivePath, the client start
// reads NetworkCheckFailed and ends the dialog with OnOK.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

#include "Base/String.h"
#include "Base/Task.h"
#include "Pellant/ModalDialog.h"
#include "Pellant/TaskMessages.h"
#include "Pellant/WorkflowSteps.h"
#include "Platform/Ui.h"

class Environment;
class PellantDownloadTask;

inline constexpr uint32_t ProgressBarFullWidth = 779;
extern const float StepWeights[StepCount];

// Width of the progress bar in pixels (0 to 779) for a step and the fraction
// of its own share that is done. Any thread.
uint32_t ComputeProgressWidth(uint32_t step, float fraction);

// The rate label's text for a rate in bytes per second.
String FormatTransferRate(float bytesPerSecond);

class CKorvanPellantDlg : public ModalDialog {
public:
    enum : int {
        IDD = 101,
        IDC_STATUS = -1,
        IDC_NETWORK_SETTINGS = 1002,  // no control carries it; a command only
        IDC_RETRY = 1038,             // no control carries it; a command only
        IDC_QUIT = 1039,
        IDC_HIDDEN_BUTTON = 1040,
        IDC_PROGRESS = 1042,
        IDC_RATE = 1043,
        IDC_CHOICE1 = 1063,
        IDC_CHOICE2 = 1064,
        IDC_CHOICE1_LABEL = 1065,
        IDC_CHOICE2_LABEL = 1066,
    };
    // The worker's way to have the status line emptied (wParam, lParam 0).
    static constexpr unsigned WM_EMPTY_STATUS = WM_USER + 102;
    static constexpr int RateTimerId = 1;
    static constexpr std::chrono::milliseconds TimerPeriod {100};
    static constexpr int Width = 840;
    static constexpr int Height = 420;
    static constexpr Ui::Colour ProgressColour = Ui::Rgb(0, 180, 40);
    static constexpr Ui::Rect RateLabelRect = {740, 358, 805, 371};

    int TimerId = 0;
    Korvan::Task* CurrentTask = nullptr;  // one reference held by the dialog
    class Environment* Environment;       // not owned
    Ui::Cursor HandCursor = Ui::Cursor::Hand;
    Ui::Cursor SizeAllCursor = Ui::Cursor::SizeAll;
    Ui::Cursor ActiveCursor = Ui::Cursor::Default;  // Default: the controls' own
    Ui::Colour ProgressBrush = ProgressColour;
    bool Dragging = false;
    Ui::Point DragCursorPos;
    Ui::Rect DragWindowRect;
    String ArchivePath;
    double LastRateTime = 0;
    int64_t LastRateBytes = 0;
    float SmoothedRate = 0;
    int32_t ProgressStep = StepNone;
    bool NetworkCheckFailed = false;
    // The 7-Zip tool failed its check once and was fetched afresh in this run.
    bool ToolFetchedAfresh = false;
    // The 7-Zip tool is the copy that was already there: the server confirmed its entity tag.
    bool ToolFromCache = false;
    // The client archive being installed is the copy that was already in the download cache:
    // the server confirmed its entity tag, and no byte of it came in this run.
    bool ArchiveFromCache = false;
    // The archive that failed its check as a cached copy and was fetched again in this run.
    String RefetchedArchive;
    // The update helper failed its check as a cached copy and was fetched again in this run.
    bool HelperRefetched = false;
    // The version name of the newest launcher that this run's self-update fetched.
    String OfferedLauncher;
    // The user asked for a repair after a failed delta: the next client check
    // asks for a full archive, whatever is installed.
    bool RepairClient = false;
    // Set before DoModal when another launcher holds the install folder: the window shows the
    // wait and asks on every timer tick; the workflow starts once it is Ready, and GaveUp ends
    // the program after a message that names the folder.
    std::function<StartGateState()> StartGate;
    // Set before DoModal for a launcher that runs from its staged file: called once, when the
    // window shows (its first timer tick, after StartGate) and before the network check starts;
    // false ends the program.
    std::function<bool()> TakeOver;

    explicit CKorvanPellantDlg(class Environment* environment);
    ~CKorvanPellantDlg() override;

    // Runs the dialog modally; see above.
    int DoModal();
    // Template 101 in pixels.
    static Ui::WindowTemplate Template();

    // The open window, null outside DoModal. UI thread.
    Ui::Window* GetWindow() const { return Window; }
    // The window's id for messages and message boxes, 0 when none. Any thread.
    Ui::WindowId WindowId() const { return WindowHandle.load(); }

    // UI thread.
    void SetStatus(WorkflowStep step, const char16_t* text);
    void CancelCurrentTask(bool wait);
    // Makes the task current (taking over the creator's reference) and queues it.
    bool StartStepTask(Korvan::Task* task, Korvan::TaskCompletion completion);
    // A new download task of the workflow's form for step; allowCdn lets the release host's
    // files come from the CDN hosts.
    PellantDownloadTask* NewDownloadTask(WorkflowStep step, bool allowCdn);
    // Starts step as the release server's version query for files named prefix...suffix,
    // naming version when it is not empty.
    bool StartVersionQuery(WorkflowStep step, const String& prefix, const String& suffix, const String& version,
        Korvan::TaskCompletion completion);
    // Starts step as the download of each (URL, path) pair in turn, the CDN allowed.
    bool StartDownloadStep(
        WorkflowStep step, std::initializer_list<std::pair<String, String>> files, Korvan::TaskCompletion completion);
    // First thing in every completion: false when the task is no longer current
    // (nothing more to do); otherwise drops the dialog's reference and clears
    // CurrentTask; the pool's reference keeps the task until the completion returns.
    bool AcceptCompletion(Korvan::Task* task);
    void HideApplicationChoice();
    // One rate sample at now (milliseconds of the timer base) while the client download runs.
    void SampleTransferRate(double now);
    String GetInstalledClientVersion();

    // Workflow start.
    void StartNetworkCheck();
    // One look at StartGate; see there.
    void PollStartGate();
    void ShowNetworkSettings();

    // Handlers.
    bool OnInitDialog() override;
    void OnTimer();
    intptr_t OnProgressMessage(uintptr_t wParam, intptr_t lParam);
    intptr_t OnProxyAuthMessage(intptr_t lParam);
    void OnQuitButton();
    void OnRetryButton();
    void OnChoiceButton();
    void OnNetworkSettingsButton();
    void OnDestroy();
    // Ends the dialog with Ui::IDOK (the client has been started).
    void OnOK();

    // Ui::WindowEvents.
    void OnInit(Ui::Window& window) override;
    void OnCommand(Ui::Window& window, int id) override;
    void OnTimer(Ui::Window& window, int timerId) override;
    intptr_t OnMessage(Ui::Window& window, unsigned message, uintptr_t wParam, intptr_t lParam) override;
    void OnMouseDown(Ui::Window& window, Ui::Point screen) override;
    void OnMouseMove(Ui::Window& window, Ui::Point screen) override;
    void OnMouseUp(Ui::Window& window, Ui::Point screen) override;
    void OnHover(Ui::Window& window, int id, bool entering) override;
    void OnDestroy(Ui::Window& window) override;

    // ---- Later workflow steps: members added and defined by their own units. ----
    // Launcher self-update, StepLauncherCheck and StepLauncherDownload (SelfUpdate.cpp).
    virtual void InitAutoUpdateCheck();
    void InitAutoUpdate(const String& newestVersion);
    // Client update, download, installation and start, StepClientCheck to StepStartClient
    // (ClientUpdate.cpp).
    void InitClientUpdateCheck();
    void CheckClientVersion(String& reply);
    void InstallClient(const char* archivePath);
    // After an archive failed its signature check (and is gone): fetches a cached one once
    // more, offers the repair for a downloaded delta, or says that the download was damaged.
    void OnArchiveDamaged();
    void FetchSevenZipTool();
    void MoveLegacyInstallation();
    void StartTavrinClient();

private:
    void ApplyCursor();

    std::atomic<Ui::WindowId> WindowHandle {0};
};

// The opening of every step's completion: the dialog (its user pointer) when the task is
// still its current step, after AcceptCompletion; null when there is nothing more to do.
// UI thread.
CKorvanPellantDlg* AcceptStepCompletion(Korvan::Task* task, void* dialog);
// Completion of the network check task. UI thread.
void OnNetworkCheckDone(Korvan::Task* task, void* dialog);
// The update error prompt (offers the download page). UI thread.
void ShowUpdateError(CKorvanPellantDlg* dialog);
// The update error prompt, then the program ends.
// UI thread.
void ShowUpdateErrorAndQuit(CKorvanPellantDlg* dialog);
// The same prompt for a self-update that failed while the running launcher stayed whole;
// then the client update check. UI thread.
void ShowUpdateErrorAndGoOn(CKorvanPellantDlg* dialog);
// The download error prompt (offers the log file), then the program ends.
// Any thread: from the worker the prompt and the status change go through the
// UI thread.
void ShowDownloadErrorAndQuit(CKorvanPellantDlg* dialog);
// The HTTP error callback of the workflow's downloads. Worker.
void OnHttpStatus(CKorvanPellantDlg* owner, int32_t status);
