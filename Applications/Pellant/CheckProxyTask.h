#pragma once
// The network check: tests the environment's proxy candidates by fetching the
// release server's connection-test page through each, HTTPS candidates first,
// then the direct connection, then HTTP candidates. Found is true when HTTPS
// downloads have a path (a working HTTPS proxy or the direct connection).
//
// Run: worker, once; it writes the candidate lists and the working proxies of
// the Environment without a lock, so the UI thread leaves them alone from the
// moment the task is queued until its completion arrives. OnFinished: UI
// thread. Cancel: UI thread.
#include <atomic>
#include <cstdint>

#include "Base/Task.h"
#include "Pellant/WorkflowSteps.h"

class Environment;
struct ProxyEx;

class CheckProxyTask : public Korvan::Task {
public:
    class Environment* Environment;   // not owned
    std::atomic<bool> Abort {false};  // tested before each candidate and before the direct test
    bool Found = false;
    int32_t ProgressStepId = StepNetworkCheck;  // negative: no progress messages at all

    explicit CheckProxyTask(class Environment* environment);
    ~CheckProxyTask() override = default;

    void Run() override;
    void OnFinished() override;
    // Sets Abort, which also stops a test download in progress and answers
    // its credentials request as cancelled; with wait, returns once Run has
    // ended; a task still queued then touches the environment no more (its Run
    // returns after its first log line).
    bool Cancel(bool wait) override;

    void PostProgress(int perMille);

private:
    // One download of the connection-test page through candidate (null: direct).
    bool RunConnectionTest(ProxyEx* candidate);
};
