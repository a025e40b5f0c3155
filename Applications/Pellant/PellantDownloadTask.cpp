#include "Pellant/PellantDownloadTask.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "Base/CommandLine.h"
#include "Base/Log.h"
#include "Base/Proxy.h"
#include "Base/TextHelpers.h"
#include "Pellant/AuthenticationDlg.h"
#include "Pellant/Deployment.h"
#include "Pellant/ProxyList.h"
#include "Pellant/ReleaseServer.h"
#include "Pellant/TaskMessages.h"
#include "Platform/Ui.h"

namespace {

constexpr uint32_t CurlReceiveError = 56;
// The connect time-out of the launcher's downloads.
constexpr std::chrono::seconds LauncherConnectTimeout {10};

// The schemes of every Proxy-Authenticate line of a lower-cased header block.
bool OffersScheme(const std::string& lowered, const char* scheme)
{
    const std::string field = "proxy-authenticate:";
    for (size_t at = lowered.find(field); at != std::string::npos; at = lowered.find(field, at + 1)) {
        size_t start = at + field.size();
        while (start < lowered.size() && (lowered[start] == ' ' || lowered[start] == '\t')) ++start;
        size_t end = start;
        while (end < lowered.size() && isalnum(static_cast<unsigned char>(lowered[end]))) ++end;
        if (lowered.compare(start, end - start, scheme) == 0) return true;
    }
    return false;
}

// Whether typed credentials could answer the challenge: a scheme that this libcurl answers with a
// user name and password (Negotiate takes the system's tickets, never typed credentials).
bool OffersAnswerableScheme(const std::string& lowered)
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    long features = info ? info->features : 0;
    return OffersScheme(lowered, "basic") || OffersScheme(lowered, "digest") ||
        ((features & CURL_VERSION_NTLM) && OffersScheme(lowered, "ntlm"));
}

// Keeps a task alive for a request that the UI thread may still hold after the worker gave up.
struct TaskReference {
    explicit TaskReference(Korvan::Task* task) : Task(task) { Task->AddRef(); }
    ~TaskReference() { Task->Release(); }
    TaskReference(const TaskReference&) = delete;
    TaskReference& operator=(const TaskReference&) = delete;
    Korvan::Task* Task;
};

}  // namespace

void PostTaskProgress(uint32_t perMille, int32_t stepId, uint32_t transferIndex, const void* sender)
{
    if (stepId < 0) return;
    intptr_t param = MakeProgressParam(stepId, transferIndex);
    if (sender)
        Ui::PostLatestMessage(Ui::MainWindow(), WM_TASK_PROGRESS, perMille, param, sender);
    else
        Ui::PostMessage(Ui::MainWindow(), WM_TASK_PROGRESS, perMille, param);
}

void PostTransferProgress(float fraction, int stepId, uint32_t transferIndex)
{
    PostTaskProgress(static_cast<uint32_t>(fraction * ProgressPerMilleDone), stepId, transferIndex);
}

void GetCdnRewriteTable(CdnRewriteRow (&rows)[CdnRewriteRowCount])
{
    const Deployment& d = GetDeployment();
    rows[0].Prefix = String("https://") + d.ReleaseHost + "/qmr/";
    rows[0].Replacement = String("https://") + d.CdnHost1 + "/qmr/";
    rows[1].Prefix = String("https://") + d.ReleaseHost + "/";
    rows[1].Replacement = String("https://") + d.CdnHost2 + "/";
}

bool ApplyCdnRewrite(String& url)
{
    CdnRewriteRow rows[CdnRewriteRowCount];
    GetCdnRewriteTable(rows);
    bool changed = false;
    for (const CdnRewriteRow& row : rows) {
        if (!StartsWithNoCase(url.CStr(), row.Prefix.CStr())) continue;
        url = row.Replacement + url.Mid(static_cast<int>(row.Prefix.Length));
        Log("CDN match: %s\n", url.CStr());
        changed = true;
    }
    return changed;
}

PellantDownloadTask::PellantDownloadTask(
    ProxyEx* proxy, ::HttpErrorCallback httpErrorCallback, CKorvanPellantDlg* owner, int progressStepId, bool allowCdn)
    : Korvan::DownloadFileTask(true)
{
    SizeFirst = false;
    TotalBytes = 0;
    BytesDone = 0;
    Retry = false;
    Owner = owner;
    HttpErrorCallback = httpErrorCallback;
    ProgressStepId = progressStepId;
    SsoTried = false;
    ApplyProxy(proxy);
    ConnectTimeout = static_cast<uint32_t>(LauncherConnectTimeout.count());
    Verbose = HasCommandLineOption("verbose");
    UseCdn = allowCdn && HasCommandLineOption("enable-cloud-cache") && !HasCommandLineOption("disable-cloud-cache");
}

void PellantDownloadTask::ApplyProxy(ProxyEx* proxy)
{
    ProxyEntry = proxy;
    if (proxy && proxy->IsComplete()) {
        SetProxy(proxy->Host.CStr(), proxy->Port, proxy->User.Length ? proxy->User.CStr() : nullptr,
            proxy->Password.Length ? proxy->Password.CStr() : nullptr, proxy->ForceBasicAuth);
        return;
    }
    ProxyAddress = "";
    ProxyAuth = 0;
}

bool PellantDownloadTask::Cancel(bool wait)
{
    Cancelled = true;
    return Korvan::DownloadFileTask::Cancel(wait);
}

bool PellantDownloadTask::IsCancelled() const
{
    return Cancelled.load() || Abort.load() || (ParentAbort && ParentAbort->load());
}

void PellantDownloadTask::Run()
{
    // Every blocking call this thread makes for the task (the credentials request, the
    // owner's message boxes) ends once the task is cancelled.
    Ui::ScopedCancelCheck cancelCheck([this] { return IsCancelled(); });

    if (UseCdn) {
        for (uint32_t i = 0; i < Transfers.Count(); ++i) ApplyCdnRewrite(Transfers[i].Url);
    }

    Korvan::DownloadFileTask::Run();

    if (SsoTried && CurlCode == CurlReceiveError) {
        Log("SSO authentication with the system credentials failed, asking user for other credentials\n");
        RequestProxyCredentials();
        // A cancel must not be undone by the reset below, and a waiting Cancel must go on
        // seeing the task as running.
        if (IsCancelled()) return;
        int32_t state = State;
        // The repeat belongs to this run and keeps its deadline.
        auto deadline = Deadline;
        Reset(true);
        State = state;
        Deadline = deadline;
        Retry = false;
        Korvan::DownloadFileTask::Run();
    }
}

bool PellantDownloadTask::CheckStatus(int status, uint64_t contentLength, int reserved)
{
    if (Korvan::DownloadFileTask::CheckStatus(status, contentLength, reserved)) return true;

    if (status == 407) {
        std::string lowered(Header, HeaderLength);
        for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (lowered.find("proxy-authenticate: ntlm") != std::string::npos ||
            lowered.find("proxy-authenticate: negotiate") != std::string::npos ||
            lowered.find("proxy-authenticate: kerberos") != std::string::npos)
            SsoTried = true;
        bool basicOffered = lowered.find("proxy-authenticate: basic") != std::string::npos;

        if (SsoTried && HasSspiSupport()) return true;

        Log("Received HTTP Header:\n%s", Header);
        // Without an entry there is no proxy to take credentials for: the answer is a cancel.
        if (!ProxyEntry) {
            Log("WARNING: Proxy authentication requested without a configured proxy, not asking for credentials\n");
            return false;
        }
        // Typed credentials cannot answer a scheme libcurl does not speak; asking would only
        // bring the same 407 back.
        if (!OffersAnswerableScheme(lowered)) {
            Log("WARNING: Proxy offers no authentication method that can be answered, not asking for credentials\n");
            return false;
        }
        ProxyEntry->ForceBasicAuth = basicOffered;
        if (!TrySavedCredentials()) RequestProxyCredentials();
        return false;
    }

    if (status >= 400) {
        Log("Received HTTP Header:\n%s", Header);
        if (HttpErrorCallback) HttpErrorCallback(Owner, status);
        return false;
    }
    return false;
}

bool PellantDownloadTask::TrySavedCredentials()
{
    ProxyEx& entry = *ProxyEntry;
    if (entry.SavedUser.Length == 0 || IsCancelled()) return false;
    Log("The proxy refused the credentials of its settings, trying the saved ones\n");
    entry.User = entry.SavedUser;
    entry.Password = entry.SavedPassword;
    entry.SaveCredentials = true;
    entry.SavedUser = "";
    entry.SavedPassword = "";
    SetProxyCredentials(entry.User.CStr(), entry.Password.CStr(), entry.ForceBasicAuth);
    Retry = true;
    return true;
}

void PellantDownloadTask::RequestProxyCredentials()
{
    if (IsCancelled()) return;
    {
        std::lock_guard lock(CredentialsLock);
        CredentialsWanted = true;
    }
    auto reference = std::make_shared<TaskReference>(this);
    Ui::WindowId window = Ui::MainWindow();
    auto asked = std::chrono::steady_clock::now();
    Ui::Send(
        [reference, window, self = this] {
            Ui::SendMessage(window, WM_ASK_PROXY_CREDENTIALS, 0, reinterpret_cast<intptr_t>(self));
        },
        [this] { return IsCancelled(); });
    // The time the user takes to answer is not the network's.
    ExtendDeadline(std::chrono::steady_clock::now() - asked);
    std::lock_guard lock(CredentialsLock);
    CredentialsWanted = false;
}

void PellantDownloadTask::OnTransferProgress(uint32_t index, uint64_t)
{
    float fraction = index < Transfers.Count() ? Transfers[index].Progress.load() : 0.0f;
    if (ProgressStepId < 0) return;
    // Called for every stored piece, a few kilobytes each, while the bar moves in thousandths: a
    // value the window already has is not posted again, and a newer one replaces this task's
    // value that the UI has not taken yet.
    uint32_t perMille = static_cast<uint32_t>(fraction * ProgressPerMilleDone);
    if (index == PostedTransfer && perMille == PostedPerMille) return;
    PostedTransfer = index;
    PostedPerMille = perMille;
    PostTaskProgress(perMille, ProgressStepId, index, this);
}

void PellantDownloadTask::OnFinished()
{
    Korvan::DownloadFileTask::OnFinished();
    if (Status == StatusCode(::Status::Succeeded) && ProgressStepId >= 0)
        PostTaskProgress(ProgressPerMilleDone, ProgressStepId, 0, this);
}

void AskProxyCredentials(PellantDownloadTask* task)
{
    if (!task) return;
    ProxyEx entry;
    {
        std::lock_guard lock(task->CredentialsLock);
        if (!task->CredentialsWanted || !task->ProxyEntry) return;
        entry = *task->ProxyEntry;
    }
    Log("Asking for the credentials of proxy %s\n", FormatProxyAddress(entry.Host.CStr(), entry.Port).CStr());
    AuthenticationDlg dialog(&entry);
    if (dialog.DoModal() != Ui::IDOK) return;

    std::lock_guard lock(task->CredentialsLock);
    // The worker gave up meanwhile: its entry may be gone.
    if (!task->CredentialsWanted) return;
    ProxyEx& target = *task->ProxyEntry;
    target.User = entry.User;
    target.Password = entry.Password;
    target.SaveCredentials = entry.SaveCredentials;
    task->SetProxyCredentials(target.User.CStr(), target.Password.CStr(), target.ForceBasicAuth);
    task->Retry = true;
}
