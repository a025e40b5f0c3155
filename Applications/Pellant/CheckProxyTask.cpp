/*
 * Tries proxy candidates on a worker thread by downloading the connection-test page through each
 * one. It drains the HTTPS queue first, then tests the direct line if no HTTPS proxy worked, then
 * drains the HTTP queue. Each queue stops at its first success, which becomes the environment's
 * working proxy. Abort, set by Cancel, stops the task between candidates.
 */
#include "Pellant/CheckProxyTask.h"

#include "Base/Log.h"
#include "Pellant/Environment.h"
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/ReleaseServer.h"
#include "Pellant/TaskMessages.h"

CheckProxyTask::CheckProxyTask(class Environment* environment) : Environment(environment) { }

void CheckProxyTask::PostProgress(int perMille)
{
    PostTaskProgress(static_cast<uint32_t>(perMille), ProgressStepId, 0);
}

bool CheckProxyTask::RunConnectionTest(ProxyEx* candidate)
{
    // candidate points at Run's local copy, so anything the test writes into it, credentials
    // included, ends up in the copy stored on success. The test runs synchronously on this thread
    // and is stopped through ParentAbort.
    auto* test = new PellantDownloadTask(candidate, nullptr, nullptr, ProgressStepId, true);
    test->ParentAbort = &Abort;
    test->AddDownloadToMemory(GetConnectionTestUrl().CStr(), nullptr, true, nullptr, nullptr, true);
    test->Run();
    bool passed = test->Status == StatusCode(Status::Succeeded);
    test->Release();
    return passed;
}

void CheckProxyTask::Run()
{
    Log("Start checking Proxies\n");
    Found = false;
    // Cancelled while still queued: the cancel did not wait, and the UI thread may already
    // be changing the lists and proxies that a check writes.
    if (Abort) return;
    Environment->WorkingHttpProxy.Clear();
    Environment->WorkingHttpsProxy.Clear();

    int httpsCount = static_cast<int>(Environment->HttpsProxies.Count());
    int httpCount = static_cast<int>(Environment->HttpProxies.Count());
    // Each candidate gets an equal share with one share to spare: with 3 HTTPS and 1 HTTP
    // candidates, step is a fifth of ProgressPerMilleDone.
    int step = static_cast<int>(ProgressPerMilleDone) / (httpsCount + httpCount + 1);
    int progress = 0;

    while (Environment->HttpsProxies.Count() > 0) {
        if (Abort) break;
        progress += step;
        PostProgress(progress);
        ProxyEx candidate = Environment->HttpsProxies.Dequeue();
        Log("Checking HTTPS Proxy: %s : %hu\n", candidate.Host.CStr(), candidate.Port);
        if (RunConnectionTest(&candidate)) {
            Log("Success\n");
            Environment->WorkingHttpsProxy = candidate;
            Found = true;
            break;
        }
        Log("Failed\n");
    }
    // The bar moves to the end of the HTTPS share even when an early success ended the loop.
    PostProgress(httpsCount * step);

    if (!Environment->WorkingHttpsProxy.IsComplete() && !Abort) {
        Log("No working HTTPS Proxy found, checking direct connection\n");
        Found = RunConnectionTest(nullptr);
        if (Found) Log("No proxy required, direct connection seems to work\n");
    }

    progress = httpsCount * step + 1;
    PostProgress(progress);

    while (Environment->HttpProxies.Count() > 0) {
        if (Abort) break;
        progress += step;
        PostProgress(progress);
        ProxyEx candidate = Environment->HttpProxies.Dequeue();
        // Equality covers only some fields, so an HTTP candidate equal to the working HTTPS proxy
        // takes that entry whole, including credentials written during its test.
        if (candidate == Environment->WorkingHttpsProxy) candidate = Environment->WorkingHttpsProxy;
        Log("Checking HTTP Proxy: %s : %hu\n", candidate.Host.CStr(), candidate.Port);
        if (RunConnectionTest(&candidate)) {
            Log("Success\n");
            Environment->WorkingHttpProxy = candidate;
            break;
        }
        Log("Failed\n");
    }
}

void CheckProxyTask::OnFinished()
{
    PostProgress(static_cast<int>(ProgressPerMilleDone));
}

bool CheckProxyTask::Cancel(bool wait)
{
    Abort = true;
    // Without wait, or for a task not yet running, Cancel returns at once; a queued task then sees
    // Abort at the start of Run.
    if (wait && State == StateRunning) WaitForRunEnd();
    return true;
}
