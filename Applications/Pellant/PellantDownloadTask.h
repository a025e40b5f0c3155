#pragma once
// The download task behind every download of the launcher: its proxy comes
// from a ProxyEx of the environment, release URLs may be rewritten to the
// content-delivery hosts, a proxy's 407 is answered with the credentials saved
// for that proxy when they were not tried yet, else by asking the user on the
// UI thread, HTTP errors go to the owner's callback and progress goes to the
// main window as WM_TASK_PROGRESS.
//
// Run, CheckStatus and OnTransferProgress: the thread that runs the task (the
// pool's worker, or a task that calls Run inside its own Run). OnFinished and
// AskProxyCredentials: UI thread. Cancel: any thread.
//
// A waiting Cancel on the UI thread handles no messages while a credentials
// request from the worker waits for the UI thread. They never wait for each
// other: a request looks at the task's cancel state while it waits, and once
// the task is cancelled a pending or later request is answered as cancelled at
// once. The UI side works on a copy of the proxy entry and writes back only
// while the worker still waits for its answer.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "Base/String.h"
#include "Server/DownloadFileTask.h"

struct ProxyEx;
class CKorvanPellantDlg;

// Called on the worker for an HTTP status of 400 or more other than 407.
typedef void (*HttpErrorCallback)(CKorvanPellantDlg* owner, int32_t status);

struct CdnRewriteRow {
    String Prefix;
    String Replacement;
};
inline constexpr int CdnRewriteRowCount = 2;

// Row 1: the release server's "qmr/" folder to the first CDN host's; row 2:
// the release root to the second CDN host's root. Hosts from the deployment.
void GetCdnRewriteTable(CdnRewriteRow (&rows)[CdnRewriteRowCount]);
// Applies the rows in order (prefix compared without regard to case); logs
// "CDN match" for each rewrite. True when the URL changed.
bool ApplyCdnRewrite(String& url);

class PellantDownloadTask : public Korvan::DownloadFileTask {
public:
    ProxyEx* ProxyEntry = nullptr;       // not owned; must outlive the task
    int32_t ProgressStepId = -1;         // negative: no progress messages
    CKorvanPellantDlg* Owner = nullptr;  // not owned
    ::HttpErrorCallback HttpErrorCallback = nullptr;
    bool SsoTried = false;  // a 407 offered NTLM, Negotiate or Kerberos
    bool UseCdn = false;
    // The cancel flag of a task that runs this one inside its own Run: its
    // cancel also stops this task's transfer and answers its requests. Null
    // for a queued task.
    const std::atomic<bool>* ParentAbort = nullptr;

    PellantDownloadTask(ProxyEx* proxy, ::HttpErrorCallback httpErrorCallback, CKorvanPellantDlg* owner,
        int progressStepId, bool allowCdn);
    ~PellantDownloadTask() override = default;

    void ApplyProxy(ProxyEx* proxy);
    void Run() override;
    void OnFinished() override;
    bool CheckStatus(int status, uint64_t contentLength, int reserved) override;
    void OnTransferProgress(uint32_t index, uint64_t bytes) override;

    // Also remembers the cancel across the Reset of a repeated run.
    bool Cancel(bool wait) override;
    // This task's or its parent's cancel has been asked for. Any thread.
    bool IsCancelled() const;
    // A parent's cancel stops the running request too, not only the next one.
    bool AbortRequested() const override { return IsCancelled(); }

private:
    friend void AskProxyCredentials(PellantDownloadTask* task);

    // After the proxy refused the entry's own credentials: repeats the transfer once with
    // the ones saved for that proxy, when the entry holds such. Worker.
    bool TrySavedCredentials();
    // Sends WM_ASK_PROXY_CREDENTIALS and waits for the answer or a cancel. Worker.
    void RequestProxyCredentials();

    std::atomic<bool> Cancelled {false};  // unlike Abort, never cleared by Reset
    std::mutex CredentialsLock;
    bool CredentialsWanted = false;  // a request waits for its answer; under CredentialsLock

    // The progress last posted from the worker; a piece that leaves it unchanged posts nothing.
    uint32_t PostedTransfer = UINT32_MAX;
    uint32_t PostedPerMille = 0;
};

// UI thread, the main window's handler of WM_ASK_PROXY_CREDENTIALS: runs the
// proxy credentials dialog for the task's proxy entry; on OK the entry takes
// the typed credentials and the task repeats its transfer with them.
void AskProxyCredentials(PellantDownloadTask* task);

// Posts WM_TASK_PROGRESS with the fraction in per mille. Any thread.
void PostTransferProgress(float fraction, int stepId, uint32_t transferIndex);
