// The main dialog on the headless back end: its window, the progress bar and rate label, and
// the workflow's network-check step against real peers (the scripted release server over HTTPS
// with a test CA, squid open, with Basic and with fake NTLM, and the server as a scripted proxy).
#include "Pellant/KorvanPellantDlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <unistd.h>

#include <curl/curl.h>

#include "Base/CommandLine.h"
#include "Base/TaskPool.h"
#include "Base/Timer.h"
#include "Pellant/AuthenticationDlg.h"
#include "Pellant/CheckProxyTask.h"
#include "Pellant/Credentials.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/NetworkSettingsDlg.h"
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/ReleaseServer.h"
#include "Pellant/TaskMessages.h"
#include "Platform/UiHeadless.h"
#include "Support/LauncherPeers.h"
#include "Support/LogCapture.h"
#include "Support/ProxyEnvironment.h"
#include "Support/ReleasePeer.h"
#include "Support/TestDeployment.h"
#include "Support/Waiting.h"

namespace {

// NextStep and NextStepCalls are globals because the dialog's override has no handle on the
// fixture; SetUp clears both before each test.
struct Dlg;
std::function<void(Dlg&)> NextStep;
int NextStepCalls = 0;

// The launcher self-update follows a successful network check; these tests end the workflow
// there, or script the step that follows.
struct Dlg : CKorvanPellantDlg {
    using CKorvanPellantDlg::CKorvanPellantDlg;

    // Takes the place of the launcher self-update. It counts the call, so tests can tell whether
    // the network check got through. It then runs the test's script or, with none, closes with OK,
    // which is where Run's IDOK results come from.
    void InitAutoUpdateCheck() override
    {
        ++NextStepCalls;
        if (NextStep)
            NextStep(*this);
        else
            OnOK();
    }
};

using LauncherTest::Candidate;
using TestPeers::ProxyAuth;

// Turns a localized UTF-16 text into UTF-8, the form headless windows and message boxes report, so
// the two can be compared.
std::string Utf8(const char16_t* text)
{
    return String::FromWide(text).CStr();
}

// Each step owns a span of the bar: network check 0–77, launcher check 92–115, launcher download
// 115–777, client check 115–153, client download 153–643, tool download 643–658, prepare 658–774,
// and start stays at 774. A fraction scales across the span, e.g. launcher download at 0.5 gives
// 115 + 0.5 × 662 = 446.
TEST(ComputeProgressWidthTest, StepsAndShares)
{
    struct Row {
        uint32_t Step;
        float Fraction;
        uint32_t Width;
    } rows[] = {
        {StepNone, 0.0f, 0},
        {StepNetworkCheck, 0.0f, 0},
        {StepNetworkCheck, 0.5f, 38},
        {StepNetworkCheck, 1.0f, 77},
        {StepUnused, 0.0f, 77},
        {StepLauncherCheck, 0.0f, 92},
        {StepLauncherCheck, 1.0f, 115},
        {StepLauncherDownload, 0.0f, 115},
        {StepLauncherDownload, 0.5f, 446},
        {StepLauncherDownload, 1.0f, 777},
        {StepClientCheck, 0.0f, 115},
        {StepClientCheck, 1.0f, 153},
        {StepClientDownload, 0.0f, 153},
        {StepClientDownload, 1.0f, 643},
        {StepToolDownload, 0.0f, 643},
        {StepToolDownload, 1.0f, 658},
        {StepPrepareClient, 0.0f, 658},
        {StepPrepareClient, 1.0f, 774},
        {StepStartClient, 0.0f, 774},
        {StepStartClient, 1.0f, 774},
        {StepLauncherDownload, 2.0f, 779},
        {StepClientDownload, 1.5f, 779},
        {StepNetworkCheck, 1.5f, 116},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.Width, ComputeProgressWidth(row.Step, row.Fraction)) << row.Step << " " << row.Fraction;
}

// Up to 1024 the rate shows whole bytes, so 512.4 gives 512. Above that it shows KB/s with one
// decimal, up to 1048576, which still reads 1024.0 KB/s. Above that it shows MB/s with two
// decimals: 123456789 / 1048576 ≈ 117.737 gives 117.74.
TEST(FormatTransferRateTest, Units)
{
    struct Row {
        float Rate;
        const char* Text;
    } rows[] = {
        {0.0f, "0 B/s"},
        {512.4f, "512 B/s"},
        {1024.0f, "1024 B/s"},
        {1536.0f, "1.5 KB/s"},
        {1048576.0f, "1024.0 KB/s"},
        {1048577.0f, "1.00 MB/s"},
        {3145728.0f, "3.00 MB/s"},
        {123456789.0f, "117.74 MB/s"},
    };
    for (const Row& row : rows) EXPECT_STREQ(row.Text, FormatTransferRate(row.Rate).CStr()) << row.Rate;
}

// The numbers fit a running average that gives each new sample a quarter weight. 6000 bytes in 600
// ms is 10000 B/s, a quarter of which is 2500. The next sample, 10000 more bytes in 500 ms, is
// 20000 B/s, and 0.75 × 2500 + 0.25 × 20000 = 6875.
TEST(TransferRateTest, SampledEveryHalfSecondAndSmoothed)
{
    Dlg dialog(nullptr);
    // Built without proxy, callback or user, since only its BytesDone is read here.
    auto* task = new PellantDownloadTask(nullptr, nullptr, nullptr, StepClientDownload, false);
    dialog.CurrentTask = task;
    dialog.ProgressStep = StepClientDownload;
    task->BytesDone = 6000;
    // The first sample measures from the start of the timer base.
    dialog.SampleTransferRate(600.0);
    EXPECT_FLOAT_EQ(2500.0f, dialog.SmoothedRate);
    EXPECT_EQ(6000, dialog.LastRateBytes);
    task->BytesDone = 16000;
    // At 1099 ms only 499 ms have passed since the last sample, so nothing is sampled.
    // LastRateBytes stays 6000, which is why the next sample counts 10000 bytes.
    dialog.SampleTransferRate(1099.0);  // too early
    EXPECT_FLOAT_EQ(2500.0f, dialog.SmoothedRate);
    dialog.SampleTransferRate(1100.0);
    EXPECT_FLOAT_EQ(6875.0f, dialog.SmoothedRate);
    // Only the client download is measured.
    dialog.ProgressStep = StepClientCheck;
    task->BytesDone = 1000000;
    dialog.SampleTransferRate(5000.0);
    EXPECT_FLOAT_EQ(6875.0f, dialog.SmoothedRate);
}

// The peers started once for the whole suite; SetUpTestSuite creates them and TearDownTestSuite
// deletes them.
LauncherTest::Peers* Shared = nullptr;

// Where a credentials request is when the user quits.
enum class RequestAt { AfterCancel, WaitingForUi, DialogOpen };

int StandInCompletions = 0;

// What a later step's completion does with a failed download.
void OnStandInDownloadDone(Korvan::Task* task, void* user)
{
    // A completion the dialog refuses, as after a quit in these tests, is neither counted nor
    // shown.
    auto* dialog = static_cast<CKorvanPellantDlg*>(user);
    if (!dialog->AcceptCompletion(task)) return;
    ++StandInCompletions;
    // Success closes the dialog with OK; any other status ends in the download error prompt, whose
    // answer each test scripts.
    if (static_cast<PellantDownloadTask*>(task)->Status == StatusCode(Status::Succeeded))
        dialog->OnOK();
    else
        ShowDownloadErrorAndQuit(dialog);
}

// Starts a download the way the next step would. It puts the status and bar on the launcher check,
// sends through the working HTTPS proxy found by the check, and passes the dialog to OnHttpStatus
// and the completion as user data.
void StartStandInDownload(Dlg& d, const String& url)
{
    d.SetStatus(StepLauncherCheck, GetLocalizedText(TextSearchingUpdates));
    auto* task = new PellantDownloadTask(&d.Environment->WorkingHttpsProxy, OnHttpStatus, &d, StepLauncherCheck, false);
    task->AddDownloadToMemory(url.CStr());
    d.StartStepTask(task, OnStandInDownloadDone);
}

class KorvanPellantDlgTest : public ::testing::Test {
public:
    // The order matters: curl's global init comes before any task uses curl, and the timer and
    // task pool come before the peers. TearDownTestSuite stops the task pool before the peers and
    // curl go away.
    static void SetUpTestSuite()
    {
        LauncherTest::DataHome();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        InitTimer();
        InitTasks();
        Shared = new LauncherTest::Peers;
        ASSERT_TRUE(Shared->Start());
    }

    static void TearDownTestSuite()
    {
        ShutdownTasks();
        delete Shared;
        Shared = nullptr;
        curl_global_cleanup();
    }

protected:
    void SetUp() override
    {
        // A failed suite setup leaves Shared null, and this stops every test before it is
        // dereferenced.
        ASSERT_NE(nullptr, Shared);
        // Tests rescript the release server and proxy, so each test starts from the peers' default
        // scripts.
        ASSERT_TRUE(P().ResetScripts());
        // Points the launcher at the test CA's certificate file, so HTTPS answers from the peers
        // can be verified.
        LauncherTest::SetOptions({"-certs", P().Ca.CertFile});
        // Statistics go to the release server too, so its request log shows the upload in the
        // direct-path test. The product web host reappears in the update error test.
        ASSERT_FALSE(LoadTestDeployment(Deployments.Path(),
            {{"ReleaseHost", P().ReleaseHost()}, {"ProductWebHost", "www.example.test"},
                {"StatisticsHost", P().ReleaseHost()}, {"SupportEmail", "support@example.test"}})
                         .empty());
        InitLocalization(LanguageEnglish);
        // A new Environment per test. Its config file is deleted and its proxy queues emptied, so
        // only what the test enqueues is tried and nothing an earlier test saved is read back.
        Env = std::make_unique<Environment>();
        unlink(Env->ConfigFile.CStr());
        Env->HttpProxies.Empty();
        Env->HttpsProxies.Empty();
        // A dialog loop that hangs fails after 60 seconds instead of blocking the suite.
        Backend.SetLoopLimit(std::chrono::seconds(60));
        NextStep = nullptr;
        NextStepCalls = 0;
    }

    void TearDown() override
    {
        // Problems the headless back end recorded during the test become failures here.
        for (const std::string& problem : Backend.Problems()) ADD_FAILURE() << problem;
        DrainPool();
        Env.reset();
        FreeLocalization();
        ResetDeployment();
        FreeCommandLineBuffers();
    }

    LauncherTest::Peers& P() { return *Shared; }

    // Waits until the worker has run everything queued so far (a statistics upload, say), so
    // that nothing of this test runs while the next one sets up, then hands the tasks back.
    static void DrainPool() { EXPECT_TRUE(TestWait::DrainTaskPool()); }

    // Runs the dialog; act runs once its window is up (before the first timer).
    int Run(std::function<void(Ui::HeadlessWindow&)> act = {})
    {
        // Registered before DoModal, which blocks until the dialog ends. Main points at the window
        // only while it exists, so it is cleared afterwards.
        Backend.ActOnNextWindow([this, act](Ui::HeadlessWindow& w) {
            Main = &w;
            if (act) act(w);
        });
        Dialog = std::make_unique<Dlg>(Env.get());
        int result = Dialog->DoModal();
        Main = nullptr;
        DrainPool();
        return result;
    }

    // Has the UI thread run fn once ready() holds (checked on a helper thread).
    void WhenReady(std::function<bool()> ready, std::function<void()> fn)
    {
        // ready is polled off the UI thread so the dialog's loop keeps running, and fn is posted
        // so it runs on the UI thread. Each helper must be joined with JoinHelpers after Run.
        Helpers.emplace_back([ready, fn] {
            TestWait::Until(ready);
            Ui::Post(fn);
        });
    }

    // Clicks quit (UI thread) while the check's request waits at the peer's gate; the gate
    // opens once the check has seen the cancel, so the quit has a running request to wait for.
    void QuitOpeningGate(const std::string& gate)
    {
        // The task is taken before the click, which may clear CurrentTask; with no check, the
        // opener writes the gate at once.
        auto* check = static_cast<CheckProxyTask*>(Dialog->CurrentTask);
        std::thread opener([check, gate] {
            TestWait::Until([check] { return !check || check->Abort.load(); });
            TestPeers::WriteFile(gate, "");
        });
        Main->Click(Dlg::IDC_QUIT);
        // Joined after the click, so the gate has been written before this returns, whatever order
        // the two threads ran in.
        opener.join();
    }

    bool Requested(const TestPeers::Peer& peer, const std::string& part)
    {
        // True once the peer's request log holds a request matching part.
        return !TestPeers::LoggedRequests(peer, {part}).empty();
    }

    // Falls back to LastStatus once the window is gone.
    std::string StatusText() { return Main ? Main->GetText(Dlg::IDC_STATUS) : LastStatus; }

    void QuitAround(RequestAt when);

    void JoinHelpers()
    {
        // Helper lambdas capture the test body's locals by reference, so they are joined before
        // those locals go out of scope.
        for (std::thread& t : Helpers) t.join();
        Helpers.clear();
    }

    ScopedProxyEnvironment ProxyVariables;
    TestPeers::TempFolder Deployments;
    Ui::HeadlessBackend Backend;
    std::unique_ptr<Environment> Env;
    std::unique_ptr<Dlg> Dialog;
    Ui::HeadlessWindow* Main = nullptr;
    std::string LastStatus;
    std::vector<std::thread> Helpers;
};

TEST_F(KorvanPellantDlgTest, WindowProgressBarRateLabelAndDragging)
{
    // The check runs into a closed port; the manual timers never hand it back.
    ASSERT_FALSE(
        LoadTestDeployment(Deployments.Path(), {{"ReleaseHost", "127.0.0.1:" + std::to_string(TestPeers::FreePort())}})
            .empty());
    // Manual timers keep the workflow from moving on by itself, so the controls hold still while
    // they are checked.
    Backend.SetManualTimers(true);
    LogCapture log;
    int result = Run([&](Ui::HeadlessWindow& w) {
        EXPECT_EQ(Ui::MainWindow(), w.Id());
        EXPECT_EQ(w.GetTitle(), "Korvan tavrin \xC2\xAE");
        EXPECT_EQ(840, w.Layout().Width);
        EXPECT_EQ(420, w.Layout().Height);
        EXPECT_FALSE(w.Layout().Captioned);
        ASSERT_TRUE(w.BackgroundImage());
        EXPECT_EQ(840, w.BackgroundImage()->Width);
        EXPECT_FALSE(w.BackgroundTiled());
        EXPECT_TRUE(w.Icon());
        // Only timer id 1 is running when the window first shows.
        EXPECT_EQ(std::vector<int> {1}, w.Timers());

        // The status line is placed in dialog units, then moved 15 pixels down.
        Ui::Rect status = Ui::DialogUnitsToPixels(9, 188, 543, 17);
        status.Top += 15;
        status.Bottom += 15;
        EXPECT_EQ(status, w.Control(Dlg::IDC_STATUS)->Bounds);
        EXPECT_EQ((Ui::Font {"Arial", 120}), w.Control(Dlg::IDC_STATUS)->ControlFont);
        EXPECT_EQ(Ui::Rgb(0, 0, 0), w.Control(Dlg::IDC_STATUS)->TextColour);
        EXPECT_EQ(Utf8(GetLocalizedText(TextCheckingNetwork)), w.GetText(Dlg::IDC_STATUS));
        EXPECT_EQ((Ui::Font {"Arial", 75}), w.Control(Dlg::IDC_RATE)->ControlFont);
        EXPECT_EQ(Ui::MakeRect(740, 358, 65, 13), w.Control(Dlg::IDC_RATE)->Bounds);
        EXPECT_FALSE(w.IsControlEnabled(Dlg::IDC_RATE));
        EXPECT_EQ("", w.GetText(Dlg::IDC_RATE));
        EXPECT_EQ(Ui::Rgb(0, 180, 40), w.Control(Dlg::IDC_PROGRESS)->BackgroundColour);
        EXPECT_EQ("", w.GetText(Dlg::IDC_PROGRESS));
        EXPECT_EQ(Ui::MakeRect(29, 360, 0, 8), w.Control(Dlg::IDC_PROGRESS)->Bounds);
        EXPECT_EQ(Ui::MakeRect(680, 376, 160, 44), w.Control(Dlg::IDC_QUIT)->Bounds);
        EXPECT_TRUE(w.Control(Dlg::IDC_QUIT)->Image);
        EXPECT_EQ(Ui::MakeRect(1000, 500, 0, 0), w.Control(Dlg::IDC_HIDDEN_BUTTON)->Bounds);
        for (int id : {Dlg::IDC_CHOICE1, Dlg::IDC_CHOICE2, Dlg::IDC_CHOICE1_LABEL, Dlg::IDC_CHOICE2_LABEL})
            EXPECT_FALSE(w.IsControlVisible(id)) << id;
        EXPECT_EQ((Ui::Font {"Arial", 120}), w.Control(Dlg::IDC_CHOICE1_LABEL)->ControlFont);

        Dlg& d = *Dialog;
        // The check posts its own progress from the worker: let it end and take its posts
        // first, so that none lands between the messages below.
        Korvan::Task* check = d.CurrentTask;
        ASSERT_NE(nullptr, check);
        // The check is awaited until it has run and its posts are dispatched, so its own progress
        // messages cannot move the bar between the checks below.
        EXPECT_TRUE(TestWait::Until([check] { return check->State >= Korvan::Task::StateRan; }));
        Ui::Dispatch();
        // Sends WM_TASK_PROGRESS straight to the window's handler and returns the bar width. A per
        // mille of 500 is a fraction of 0.5, so the widths match ComputeProgressWidth.
        auto progress = [&](uint32_t perMille, int step, uint32_t transfer) {
            w.Events().OnMessage(w, WM_TASK_PROGRESS, perMille, MakeProgressParam(step, transfer));
            return w.Control(Dlg::IDC_PROGRESS)->Bounds.Width();
        };
        EXPECT_EQ(38, progress(500, StepNetworkCheck, 0));
        EXPECT_EQ(38, progress(500, StepClientDownload, 0));  // not the step shown
        // SetStatus moves the bar to the start of the new step, 115 for the launcher download.
        d.SetStatus(StepLauncherDownload, u"Downloading software update...");
        EXPECT_EQ(115, w.Control(Dlg::IDC_PROGRESS)->Bounds.Width());
        EXPECT_EQ(446, progress(500, StepLauncherDownload, 0));
        EXPECT_EQ(777, progress(1000, StepLauncherDownload, 0));
        d.SetStatus(StepClientDownload, u"Downloading an updated version of it...");
        // The rate label is enabled only while the client download is the shown step.
        EXPECT_TRUE(w.IsControlEnabled(Dlg::IDC_RATE));
        EXPECT_EQ(153, w.Control(Dlg::IDC_PROGRESS)->Bounds.Width());
        EXPECT_EQ(643, progress(1000, StepClientDownload, 0));
        // A transfer value of 1 maps progress into the tool download's span: 643 + 0.5 × 15 =
        // 650.5 shows as 650, and the full fraction reaches 658.
        EXPECT_EQ(650, progress(500, StepClientDownload, 1));  // the 7-Zip tool moves the bar through step 7
        EXPECT_EQ(658, progress(1000, StepClientDownload, 1));
        d.SetStatus(StepPrepareClient, u"Preparing it for the start...");
        EXPECT_FALSE(w.IsControlEnabled(Dlg::IDC_RATE));
        // With the prepare step shown, client download progress leaves the bar at the prepare
        // step's start.
        EXPECT_EQ(658, progress(1000, StepClientDownload, 0));
        EXPECT_EQ("Preparing it for the start...", w.GetText(Dlg::IDC_STATUS));
        // A posted message goes the same way.
        d.SetStatus(StepNetworkCheck, GetLocalizedText(TextCheckingNetwork));
        Ui::PostMessage(w.Id(), WM_TASK_PROGRESS, 1000, MakeProgressParam(StepNetworkCheck, 0));
        Ui::Dispatch();
        EXPECT_EQ(77, w.Control(Dlg::IDC_PROGRESS)->Bounds.Width());

        // Dragging moves the window by the cursor's movement.
        Ui::Rect before = w.GetWindowRect();
        w.MouseDown({100, 100});
        EXPECT_EQ(Ui::Cursor::SizeAll, w.ForcedCursor());
        // The cursor moves by (30, −10), then (5, 5). The window follows the total from the press
        // point, +35 and −5, and keeps its size.
        w.MouseMove({130, 90});
        w.MouseMove({135, 95});
        EXPECT_EQ(before.Left + 35, w.GetWindowRect().Left);
        EXPECT_EQ(before.Top - 5, w.GetWindowRect().Top);
        EXPECT_EQ(before.Width(), w.GetWindowRect().Width());
        w.MouseUp({135, 95});
        EXPECT_EQ(Ui::Cursor::Default, w.ForcedCursor());
        // After the button is released, cursor moves drag nothing.
        w.MouseMove({200, 200});
        EXPECT_EQ(before.Left + 35, w.GetWindowRect().Left);
        // The quit button shows the hand.
        w.Hover(Dlg::IDC_QUIT, true);
        EXPECT_EQ(Ui::Cursor::Hand, w.ForcedCursor());
        w.Hover(Dlg::IDC_QUIT, false);
        EXPECT_EQ(Ui::Cursor::Default, w.ForcedCursor());

        EXPECT_TRUE(w.Click(Dlg::IDC_QUIT));
    });
    // Quit ends the dialog with IDCANCEL, leaves no current task and never reaches the next step.
    EXPECT_EQ(Ui::IDCANCEL, result);
    EXPECT_EQ(nullptr, Dialog->CurrentTask);
    EXPECT_TRUE(log.Contains("CKorvanPellantDlg::OnDestroy()\n"));
    EXPECT_EQ(0, NextStepCalls);
}

// While another launcher holds the install folder, the window shows the wait and asks on its
// timer; the workflow starts once the folder is free, and a wait that runs out ends in a
// message that names the folder.
TEST_F(KorvanPellantDlgTest, StartWaitsForTheInstallFolder)
{
    const std::string folder = Env->InstallFolder.CStr();
    struct Case {
        const char* Name;
        StartGateState End;
    };
    // Both cases poll the gate three times: two Waiting answers, then Ready or GaveUp.
    for (const Case& c : {Case {"freed", StartGateState::Ready}, Case {"kept", StartGateState::GaveUp}}) {
        SCOPED_TRACE(c.Name);
        NextStepCalls = 0;
        int polls = 0;
        std::string waiting;
        // The answer is queued before DoModal, because the message box appears inside it.
        if (c.End == StartGateState::GaveUp) Backend.AnswerMessageBox(Ui::IDOK, "Launcher busy");
        Backend.ActOnNextWindow([&](Ui::HeadlessWindow& w) {
            Main = &w;
            // The status text is read when the window shows, while the gate still answers Waiting.
            waiting = w.GetText(Dlg::IDC_STATUS);
        });
        Dialog = std::make_unique<Dlg>(Env.get());
        // polls counts how often the dialog asks the gate.
        Dialog->StartGate = [&] { return ++polls < 3 ? StartGateState::Waiting : c.End; };
        int result = Dialog->DoModal();
        Main = nullptr;
        DrainPool();
        EXPECT_EQ("Waiting for another launcher to finish its work in " + folder + "...", waiting);
        EXPECT_EQ(3, polls);
        if (c.End == StartGateState::Ready) {
            EXPECT_EQ(Ui::IDOK, result);
            EXPECT_EQ(1, NextStepCalls);
            EXPECT_TRUE(Backend.MessageBoxes().empty());
            continue;
        }
        // GaveUp ends with QuitResult before the workflow's first step, with the bar reset and one
        // error box that names the folder.
        EXPECT_EQ(Ui::QuitResult, result);
        EXPECT_EQ(0, NextStepCalls);
        EXPECT_EQ(StepNone, Dialog->ProgressStep);
        ASSERT_EQ(1u, Backend.MessageBoxes().size());
        EXPECT_EQ("Another launcher, or a program it started, is still at work in " + folder +
                ".\nPlease try again once it has finished.",
            Backend.MessageBoxes()[0].Text);
        EXPECT_EQ(Ui::MB_OK | Ui::MB_ICONERROR, Backend.MessageBoxes()[0].Type);
    }
}

TEST_F(KorvanPellantDlgTest, DirectPathSavesTheSettingsAndHandsOver)
{
    LogCapture log;
    bool savedBefore = false;
    // The old request log is removed, so the order check below sees only this run's requests.
    std::remove((P().Release.Folder + "/requests.log").c_str());
    // Runs where the self-update would. It records whether the settings file exists already and
    // that the check's task is gone, then starts a latest-version query on the release server.
    NextStep = [&](Dlg& d) {
        savedBefore = TestPeers::FileExists(Env->ConfigFile.CStr());
        EXPECT_EQ(nullptr, d.CurrentTask);
        StartStandInDownload(d, GetLatestVersionQueryUrl(PellantFilePrefix, PellantFileSuffix, ""));
    };
    EXPECT_EQ(Ui::IDOK, Run());
    EXPECT_EQ(1, NextStepCalls);
    EXPECT_TRUE(savedBefore);
    // The statistics upload was queued first and ran before the next step's download.
    std::string requests = TestPeers::ReadFile(P().Release.Folder + "/requests.log");
    // The statistics request must come before the latest-version query in the log.
    size_t statistics = requests.find("/write.php?");
    ASSERT_NE(std::string::npos, statistics);
    EXPECT_LT(statistics, requests.find("getlatestversion.php"));
    EXPECT_FALSE(Dialog->NetworkCheckFailed);
    EXPECT_TRUE(log.Contains("Networkcheck successfully completed\n"));
    EXPECT_TRUE(Backend.MessageBoxes().empty());
}

TEST_F(KorvanPellantDlgTest, PathOnlyThroughAnHttpsProxy)
{
    // With direct requests refused, the only way through is the open squid, enqueued as the sole
    // HTTPS candidate. The proxy that worked is kept and written to the config.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
    int open = P().Squid(ProxyAuth::None).Port;
    Env->HttpsProxies.Enqueue(Candidate(open, ProxyType::Https));
    EXPECT_EQ(Ui::IDOK, Run());
    EXPECT_EQ(1, NextStepCalls);
    EXPECT_EQ(open, Env->WorkingHttpsProxy.Port);
    std::string config = TestPeers::ReadFile(Env->ConfigFile.CStr());
    EXPECT_NE(std::string::npos, config.find("WorkingHttpsProxy.Host = 127.0.0.1\n"));
}

TEST_F(KorvanPellantDlgTest, CredentialsAskedAndGiven)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
    // Basic and NTLM squids both challenge. The same Env serves both passes, so its queue is
    // emptied first.
    for (ProxyAuth auth : {ProxyAuth::Basic, ProxyAuth::Ntlm}) {
        Env->HttpsProxies.Empty();
        Env->HttpsProxies.Enqueue(Candidate(P().Squid(auth).Port, ProxyType::Https));
        NextStepCalls = 0;
        // Windows are handed out in order: the first action is for the main window, and the second
        // fills the credentials dialog and ticks the save box.
        Backend.ActOnNextWindow([](Ui::HeadlessWindow&) {});  // the main window
        Backend.ActOnNextWindow([](Ui::HeadlessWindow& w) {
            w.Type(AuthenticationDlg::IDC_USER, "ann");
            w.Type(AuthenticationDlg::IDC_PASSWORD, "s3cret");
            w.Click(AuthenticationDlg::IDC_SAVE_CREDENTIALS);
            w.Click(AuthenticationDlg::IDC_OK);
        });
        Dialog = std::make_unique<Dlg>(Env.get());
        EXPECT_EQ(Ui::IDOK, Dialog->DoModal()) << static_cast<int>(auth);
        DrainPool();
        EXPECT_EQ(1, NextStepCalls);
        EXPECT_STREQ("ann", Env->WorkingHttpsProxy.User.CStr());
        // ForceBasicAuth is set only after the Basic proxy.
        EXPECT_EQ(auth == ProxyAuth::Basic, Env->WorkingHttpsProxy.ForceBasicAuth);
        // Saved, but never in clear.
        std::string config = TestPeers::ReadFile(Env->ConfigFile.CStr());
        // The username key is written, but neither the password nor the plain name follows an
        // equals sign.
        EXPECT_NE(std::string::npos, config.find("WorkingHttpsProxy.Username = "));
        EXPECT_EQ(std::string::npos, config.find("s3cret"));
        EXPECT_EQ(std::string::npos, config.find("= ann"));
    }
}

// Credentials saved for a proxy go with it when the lists are built: the proxy is not asked
// bare first, and only when it refuses them does the dialog come, with the saved name and box.
TEST_F(KorvanPellantDlgTest, SavedCredentialsAreUsedWithoutAsking)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
    int basic = P().Squid(ProxyAuth::Basic).Port;
    // The right password gets through with no dialog. The outdated one is refused, and the dialog
    // opens once with the saved name and a ticked save box; the new password is then kept.
    for (const char* password : {"s3cret", "outdated"}) {
        SCOPED_TRACE(password);
        Env->Mode = ProxyModeCustom;
        Env->CustomHttpsProxy.Host = "127.0.0.1";
        Env->CustomHttpsProxy.Port = static_cast<uint16_t>(basic);
        Env->WorkingHttpsProxy = Candidate(basic, ProxyType::Https);
        Env->WorkingHttpsProxy.User = "ann";
        Env->WorkingHttpsProxy.Password = password;
        Env->WorkingHttpsProxy.SaveCredentials = true;
        // UpdateProxyList builds the candidate lists from the custom proxy and takes the saved
        // credentials along with it.
        Env->UpdateProxyList();
        NextStepCalls = 0;
        bool refused = std::string(password) != "s3cret";
        int dialogs = 0;
        Backend.ActOnNextWindow([](Ui::HeadlessWindow&) {});
        if (refused) {
            Backend.ActOnNextWindow([&](Ui::HeadlessWindow& w) {
                ++dialogs;
                EXPECT_EQ("ann", w.GetText(AuthenticationDlg::IDC_USER));
                EXPECT_TRUE(w.GetCheck(AuthenticationDlg::IDC_SAVE_CREDENTIALS));
                w.Type(AuthenticationDlg::IDC_PASSWORD, "s3cret");
                w.Click(AuthenticationDlg::IDC_OK);
            });
        }
        LogCapture log;
        Dialog = std::make_unique<Dlg>(Env.get());
        EXPECT_EQ(Ui::IDOK, Dialog->DoModal());
        DrainPool();
        EXPECT_EQ(refused ? 1 : 0, dialogs);
        EXPECT_EQ(1, NextStepCalls);
        // In both passes the proxy is logged as checked exactly once.
        EXPECT_EQ(1u, log.Count("Checking HTTPS Proxy: "));
        EXPECT_STREQ("s3cret", Env->WorkingHttpsProxy.Password.CStr());
        EXPECT_TRUE(Env->WorkingHttpsProxy.SaveCredentials);
        // The config holds the name in the form EncryptString gives for HttpsProxyUserKeyPair.
        EXPECT_NE(std::string::npos,
            TestPeers::ReadFile(Env->ConfigFile.CStr())
                .find(
                    "WorkingHttpsProxy.Username = " + std::string(EncryptString("ann", HttpsProxyUserKeyPair).CStr())));
    }
}

TEST_F(KorvanPellantDlgTest, CredentialsAskedAndCancelledEndInTheNetworkPrompt)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
    Env->HttpsProxies.Enqueue(Candidate(P().Squid(ProxyAuth::Basic).Port, ProxyType::Https));
    Backend.ActOnNextWindow([](Ui::HeadlessWindow&) {});
    // Cancelling the credentials dialog fails the check, so the no-connection question follows; No
    // ends the program with no working proxy.
    Backend.ActOnNextWindow([](Ui::HeadlessWindow& w) { w.Click(AuthenticationDlg::IDC_CANCEL); });
    Backend.AnswerMessageBox(Ui::IDNO, "Network error");
    LogCapture log;
    Dialog = std::make_unique<Dlg>(Env.get());
    EXPECT_EQ(Ui::QuitResult, Dialog->DoModal());
    DrainPool();
    EXPECT_TRUE(Dialog->NetworkCheckFailed);
    EXPECT_EQ(0, NextStepCalls);
    EXPECT_TRUE(log.Contains("Networkcheck failed\n"));
    EXPECT_FALSE(Env->WorkingHttpsProxy.IsComplete());
    ASSERT_EQ(1u, Backend.MessageBoxes().size());
    EXPECT_EQ(Utf8(GetLocalizedText(TextNoConnection)), Backend.MessageBoxes()[0].Text);
    EXPECT_EQ(Ui::MB_YESNO | Ui::MB_ICONQUESTION, Backend.MessageBoxes()[0].Type);
}

TEST_F(KorvanPellantDlgTest, NoPathAndNoEndsTheProgram)
{
    // The connection test answers 403 and no candidate is queued, so the check fails and the
    // question is answered No.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"/connectiontest.html": {"status": 403}})"));
    Backend.AnswerMessageBox(Ui::IDNO, "Network error");
    LogCapture log;
    EXPECT_EQ(Ui::QuitResult, Run());
    EXPECT_TRUE(Dialog->NetworkCheckFailed);
    // The status line was emptied before the end.
    EXPECT_EQ(StepNone, Dialog->ProgressStep);
    EXPECT_TRUE(log.Contains("Networkcheck failed\n"));
    ASSERT_EQ(1u, Backend.MessageBoxes().size());
    EXPECT_EQ(0, NextStepCalls);
}

// Cancelled settings lead back to the check, with the candidates of the settings as they
// were: it ends in the next step once a path exists, or in the same question.
TEST_F(KorvanPellantDlgTest, NoPathYesThenCancelledSettingsCheckAgain)
{
    int open = P().Squid(ProxyAuth::None).Port;
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "escape" : "cancel button");
        // Each pass starts with the connection test failing, so the first check finds no path.
        ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"/connectiontest.html": {"status": 404}})"));
        // The first check has no candidate; the settings name a proxy that is the only path.
        Env->Mode = ProxyModeCustom;
        Env->CustomHttpsProxy.Host = "127.0.0.1";
        Env->CustomHttpsProxy.Port = static_cast<uint16_t>(open);
        NextStepCalls = 0;
        Backend.AnswerMessageBox(Ui::IDYES, "Network error");
        LogCapture log;
        int result = Run([&](Ui::HeadlessWindow&) {
            // This action runs when the settings window opens after Yes. The server is rescripted
            // while the window is open, so the next check can get through only by the custom
            // proxy.
            Backend.ActOnNextWindow([&](Ui::HeadlessWindow& settings) {
                EXPECT_TRUE(settings.HasControl(NetworkSettingsDlg::IDC_SAVE));
                ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
                if (escape)
                    settings.PressEscape();
                else
                    settings.Click(NetworkSettingsDlg::IDC_CANCEL);
            });
        });
        EXPECT_EQ(Ui::IDOK, result);
        EXPECT_EQ(1, NextStepCalls);
        EXPECT_EQ(open, Env->WorkingHttpsProxy.Port);
        // Two checks run: the failed one, and the one started after the settings were left.
        EXPECT_EQ(2u, log.Count("Start checking Proxies"));
        EXPECT_EQ(ProxyModeCustom, Env->Mode);
    }

    // No path at all: the same question again, and No ends the program.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"/connectiontest.html": {"status": 404}})"));
    // With mode none, the second check has no candidate either, so the question comes again. boxes
    // counts the boxes earlier passes left.
    Env->Mode = ProxyModeNone;
    NextStepCalls = 0;
    size_t boxes = Backend.MessageBoxes().size();
    Backend.AnswerMessageBox(Ui::IDYES, "Network error");
    Backend.AnswerMessageBox(Ui::IDNO, "Network error");
    LogCapture log;
    int result = Run([&](Ui::HeadlessWindow&) {
        Backend.ActOnNextWindow([&](Ui::HeadlessWindow& settings) { settings.PressEscape(); });
    });
    EXPECT_EQ(Ui::QuitResult, result);
    EXPECT_EQ(0, NextStepCalls);
    EXPECT_EQ(boxes + 2, Backend.MessageBoxes().size());
    EXPECT_EQ(2u, log.Count("Start checking Proxies"));
    EXPECT_TRUE(log.Contains("Network settings left unchanged, checking the network again\n"));
}

TEST_F(KorvanPellantDlgTest, RetryAndChoiceCommandsStartTheCheckAgain)
{
    // Three answers, used in order: Yes, Yes, No. Each Yes opens the settings, whose cancel starts
    // a check that the posted command then replaces.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"/connectiontest.html": {"status": 404}})"));
    Backend.AnswerMessageBox(Ui::IDYES, "Network error");
    Backend.AnswerMessageBox(Ui::IDYES, "Network error");
    Backend.AnswerMessageBox(Ui::IDNO, "Network error");
    // Cancelled settings start a check again; each command then replaces it with another.
    auto cancelThen = [this](int command) {
        return [this, command](Ui::HeadlessWindow& settings) {
            settings.Click(NetworkSettingsDlg::IDC_CANCEL);
            // Posted so that it runs after the cancel has started the new check.
            Ui::Post([this, command] {
                Korvan::Task* before = Dialog->CurrentTask;
                ASSERT_NE(nullptr, before);
                // AddRef keeps the old task alive across the command, which may let go of it, so
                // its Abort flag can still be read; Release gives the reference back.
                before->AddRef();
                Main->Events().OnCommand(*Main, command);
                EXPECT_TRUE(static_cast<CheckProxyTask*>(before)->Abort.load());
                EXPECT_NE(nullptr, dynamic_cast<CheckProxyTask*>(Dialog->CurrentTask));
                EXPECT_NE(before, Dialog->CurrentTask);
                before->Release();
            });
        };
    };
    int result = Run([&](Ui::HeadlessWindow&) {
        Backend.ActOnNextWindow(cancelThen(Dlg::IDC_RETRY));
        Backend.ActOnNextWindow(cancelThen(Dlg::IDC_CHOICE1));
    });
    EXPECT_EQ(Ui::QuitResult, result);
    // One box per failed check: the first check, then the checks after the retry and after the
    // choice.
    EXPECT_EQ(3u, Backend.MessageBoxes().size());
}

TEST_F(KorvanPellantDlgTest, NoPathYesThenACustomProxyRunsTheCheckAgain)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
    int open = P().Squid(ProxyAuth::None).Port;
    Backend.AnswerMessageBox(Ui::IDYES, "Network error");
    LogCapture log;
    int result = Run([&](Ui::HeadlessWindow&) {
        // Saving a custom HTTPS proxy runs the check again with that proxy as candidate. With
        // direct requests refused, the check gets through only by that proxy.
        Backend.ActOnNextWindow([&](Ui::HeadlessWindow& settings) {
            settings.Click(NetworkSettingsDlg::IDC_CUSTOM_PROXY);
            settings.Type(NetworkSettingsDlg::IDC_HTTPS_HOST, "127.0.0.1");
            settings.Type(NetworkSettingsDlg::IDC_HTTPS_PORT, std::to_string(open));
            settings.Click(NetworkSettingsDlg::IDC_SAVE);
        });
    });
    EXPECT_EQ(Ui::IDOK, result);
    EXPECT_EQ(1, NextStepCalls);
    EXPECT_EQ(open, Env->WorkingHttpsProxy.Port);
    // Once failed, it stays failed.
    EXPECT_TRUE(Dialog->NetworkCheckFailed);
    std::string text = log.Text();
    // The first and last positions differ only if the check started at least twice.
    EXPECT_NE(text.find("Start checking Proxies"), text.rfind("Start checking Proxies"));
}

TEST_F(KorvanPellantDlgTest, QuitDuringTheNetworkCheckWaitsForIt)
{
    // The test download stalls until the quit has begun, so the quit has a check to wait for.
    const std::string gate = P().Release.Folder + "/quit";
    // A gate left over from an earlier run would let the stall end before the quit.
    std::remove(gate.c_str());
    ASSERT_TRUE(
        TestPeers::ScriptReleaseServer(P().Release, R"({"/connectiontest.html": {"stall": 0.2, "after": "quit"}})"));
    LogCapture log;
    int result = Run([&](Ui::HeadlessWindow&) {
        // The quit comes only once the connection test has reached the server, so the check has a
        // request in flight.
        WhenReady([&] { return Requested(P().Release, "connectiontest.html"); }, [&] { QuitOpeningGate(gate); });
    });
    JoinHelpers();
    EXPECT_EQ(Ui::IDCANCEL, result);
    EXPECT_EQ(0, NextStepCalls);
    EXPECT_TRUE(Backend.MessageBoxes().empty());
    EXPECT_TRUE(log.Contains("CKorvanPellantDlg::OnDestroy()\n"));
}

TEST_F(KorvanPellantDlgTest, QuitDuringADownloadStep)
{
    // The tool download stalls for 60 seconds, longer than the 45-second bound checked below.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"/tavrin/deve/7za.exe": {"stall": 60}})"));
    StandInCompletions = 0;
    NextStep = [](Dlg& d) { StartStandInDownload(d, Get7zaUrl()); };
    auto start = std::chrono::steady_clock::now();
    int result = Run([&](Ui::HeadlessWindow&) {
        // The quit comes once the download request has reached the server.
        WhenReady([&] { return Requested(P().Release, "7za.exe"); }, [&] { Main->Click(Dlg::IDC_QUIT); });
    });
    JoinHelpers();
    EXPECT_EQ(Ui::IDCANCEL, result);
    EXPECT_EQ(0, StandInCompletions);
    EXPECT_TRUE(Backend.MessageBoxes().empty());
    EXPECT_EQ(nullptr, Dialog->CurrentTask);
    // The quit did not wait for the stalled download.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
}

TEST_F(KorvanPellantDlgTest, NotFoundFromTheReleaseServerEndsInTheDownloadPrompt)
{
    StandInCompletions = 0;
    // The missing archive answers 404. OnHttpStatus shows the download prompt, and Yes opens the
    // log file.
    NextStep = [](Dlg& d) { StartStandInDownload(d, GetClientArchiveUrl("Client_missing.7z")); };
    Backend.AnswerMessageBox(Ui::IDYES, "Download error");
    LogCapture log;
    EXPECT_EQ(Ui::QuitResult, Run());
    ASSERT_EQ(1u, Backend.MessageBoxes().size());
    const Ui::MessageBoxRecord box = Backend.MessageBoxes()[0];
    EXPECT_EQ(Utf8(GetLocalizedText(TextDownloadFailed)), box.Text);
    EXPECT_NE(std::string::npos, box.Text.find("support@example.test"));
    EXPECT_EQ(std::vector<std::string> {Env->LogFile.CStr()}, Backend.OpenedDocuments());
    EXPECT_TRUE(log.Contains("CKorvanPellantDlg -> HTTP statusCode = 404\n."));
    EXPECT_EQ(StepNone, Dialog->ProgressStep);
    // The quit came before the failed task's completion: no second prompt.
    EXPECT_EQ(0, StandInCompletions);
}

TEST_F(KorvanPellantDlgTest, ForbiddenShowsTheProxyErrorThenTheStepsOwnPrompt)
{
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"/tavrin/deve/7za.exe": {"status": 403}})"));
    StandInCompletions = 0;
    NextStep = [](Dlg& d) { StartStandInDownload(d, Get7zaUrl()); };
    Backend.AnswerMessageBox(Ui::IDOK, "Proxy error");
    Backend.AnswerMessageBox(Ui::IDNO, "Download error");
    EXPECT_EQ(Ui::QuitResult, Run());
    ASSERT_EQ(2u, Backend.MessageBoxes().size());
    EXPECT_EQ(Ui::MB_OK | Ui::MB_ICONERROR, Backend.MessageBoxes()[0].Type);
    EXPECT_EQ(1, StandInCompletions);
    EXPECT_TRUE(Backend.OpenedDocuments().empty());
}

TEST_F(KorvanPellantDlgTest, UpdateErrorOffersTheDownloadPage)
{
    // Yes on the update error opens the downloads page of the ProductWebHost set in SetUp.
    NextStep = [](Dlg& d) { ShowUpdateErrorAndQuit(&d); };
    Backend.AnswerMessageBox(Ui::IDYES, "Update error");
    EXPECT_EQ(Ui::QuitResult, Run());
    EXPECT_EQ(std::vector<std::string> {"https://www.example.test/downloads/"}, Backend.OpenedDocuments());
    EXPECT_EQ(StepNone, Dialog->ProgressStep);
}

// A waiting cancel on the UI thread and a credentials request from the worker must never wait
// for each other, wherever the request is when the user quits.
void KorvanPellantDlgTest::QuitAround(RequestAt when)
{
    // Direct requests are refused, so the check has to use the proxy candidate.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Release, R"({"refuse-direct": true})"));
    // The scripted proxy challenges once the test opens the gate; where the quit comes first it
    // stays shut, so a quit that did not stop the request would wait for good.
    const std::string gate = P().Proxy.Folder + "/challenge";
    std::remove(gate.c_str());
    // The scripted proxy answers CONNECT with a 407 Basic challenge only after the gate file
    // exists.
    ASSERT_TRUE(TestPeers::ScriptReleaseServer(P().Proxy,
        R"({"CONNECT": {"status": 407, "after": "challenge", "headers": [["Proxy-Authenticate", "Basic realm=\"x\""]]}})"));
    // The old request log is removed, so Requested sees only this run's CONNECT.
    std::remove((P().Proxy.Folder + "/requests.log").c_str());
    // DialogOpen uses the Basic squid, which challenges at once so the dialog opens. The other
    // cases use the gated scripted proxy.
    int port = when == RequestAt::DialogOpen ? P().Squid(ProxyAuth::Basic).Port : P().Proxy.Port;
    Env->HttpsProxies.Enqueue(Candidate(port, ProxyType::Https));
    bool dialogOpened = false;
    bool challengedBeforeQuit = false;
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    int result = Run([&](Ui::HeadlessWindow&) {
        // The quit comes as soon as CONNECT arrives. The gate stays shut, so no 407 is ever
        // received.
        if (when == RequestAt::AfterCancel)
            WhenReady([&] { return Requested(P().Proxy, "CONNECT"); }, [&] { Main->Click(Dlg::IDC_QUIT); });
        if (when == RequestAt::WaitingForUi)
            WhenReady([&] { return Requested(P().Proxy, "CONNECT"); },
                [&] {
                    // Busy past the proxy's answer, so the request waits when the cancel starts.
                    TestPeers::WriteFile(gate, "");
                    TestWait::Until([&] { return log.Contains("Received HTTP Header:\nHTTP/1.1 407"); });
                    challengedBeforeQuit = log.Contains("Received HTTP Header:\nHTTP/1.1 407");
                    Main->Click(Dlg::IDC_QUIT);
                });
        // Only the DialogOpen case reaches this dialog; there the quit runs first, and a late OK
        // is typed after it.
        Backend.ActOnNextWindow([&](Ui::HeadlessWindow& w) {
            dialogOpened = true;
            if (when == RequestAt::DialogOpen) Dialog->OnQuitButton();
            // An OK that comes after the worker gave up writes nothing.
            w.Type(AuthenticationDlg::IDC_USER, "late");
            w.Type(AuthenticationDlg::IDC_PASSWORD, "late");
            w.Click(AuthenticationDlg::IDC_OK);
        });
    });
    JoinHelpers();
    // The gate is opened after the run, so a CONNECT still held by the proxy ends before the next
    // test.
    TestPeers::WriteFile(gate, "");
    EXPECT_EQ(Ui::IDCANCEL, result);
    EXPECT_EQ(when == RequestAt::DialogOpen, dialogOpened);
    // The quit stops a request that has not been challenged yet; a later challenge reaches the task.
    EXPECT_EQ(when != RequestAt::AfterCancel, log.Contains("Received HTTP Header:\nHTTP/1.1 407"));
    if (when == RequestAt::WaitingForUi) {
        EXPECT_TRUE(challengedBeforeQuit);
    }
    EXPECT_EQ(0, NextStepCalls);
    EXPECT_FALSE(Env->WorkingHttpsProxy.IsComplete());
    // Neither waited for the other: a deadlock would hold the UI thread far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
}

TEST_F(KorvanPellantDlgTest, QuitBeforeTheCredentialsRequestAnswersItAsCancelled)
{
    QuitAround(RequestAt::AfterCancel);
}

TEST_F(KorvanPellantDlgTest, QuitWhileTheCredentialsRequestWaitsForTheUiThread)
{
    QuitAround(RequestAt::WaitingForUi);
}

TEST_F(KorvanPellantDlgTest, QuitFromAnOpenCredentialsDialog)
{
    QuitAround(RequestAt::DialogOpen);
}

TEST_F(KorvanPellantDlgTest, NetworkSettingsCommandAsksForExpertModeOnce)
{
    // Manual timers keep the check started at window show as the current task while the commands
    // arrive.
    Backend.SetManualTimers(true);
    // The expert-mode question is answered Cancel, then OK. A third command must not ask at all.
    Backend.AnswerMessageBox(Ui::IDCANCEL, "Activate expert mode?");
    Backend.AnswerMessageBox(Ui::IDOK, "Activate expert mode?");
    int settingsOpened = 0;
    int result = Run([&](Ui::HeadlessWindow& w) {
        // Cancel leaves expert mode off and the running check in place.
        w.Events().OnCommand(w, Dlg::IDC_NETWORK_SETTINGS);
        EXPECT_FALSE(Env->ExpertModeEntered);
        EXPECT_NE(nullptr, Dialog->CurrentTask);  // nothing happened
        Backend.ActOnNextWindow([&](Ui::HeadlessWindow& settings) {
            ++settingsOpened;
            settings.Click(NetworkSettingsDlg::IDC_CANCEL);
        });
        w.Events().OnCommand(w, Dlg::IDC_NETWORK_SETTINGS);
        EXPECT_TRUE(Env->ExpertModeEntered);
        EXPECT_EQ(1, settingsOpened);
        // The running check was cancelled for the settings; leaving them started another.
        EXPECT_NE(nullptr, dynamic_cast<CheckProxyTask*>(Dialog->CurrentTask));
        Backend.ActOnNextWindow([&](Ui::HeadlessWindow& settings) {
            ++settingsOpened;
            settings.Click(NetworkSettingsDlg::IDC_CANCEL);
        });
        w.Events().OnCommand(w, Dlg::IDC_NETWORK_SETTINGS);  // no second question
        EXPECT_EQ(2, settingsOpened);
        w.Click(Dlg::IDC_QUIT);
    });
    EXPECT_EQ(Ui::IDCANCEL, result);
    // Only the two expert-mode questions were shown; leaving the settings brought no other box.
    EXPECT_EQ(2u, Backend.MessageBoxes().size());
}

}  // namespace
