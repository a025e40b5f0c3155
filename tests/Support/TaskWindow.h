#pragma once
// A headless main window for tests of the launcher's tasks: it records the progress messages
// that tasks post, answers credentials requests with the real credentials dialog, and runs a
// function on a worker thread while its modal loop keeps the UI thread going, as the
// main dialog does. Construct and use on the test's thread after the headless back end.
#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/Ui.h"

class TaskWindow : public Ui::WindowEvents {
public:
    struct Progress {
        uint32_t PerMille;
        uint32_t Step;
        uint32_t Transfer;
        bool operator==(const Progress&) const = default;
    };

    // Runs work on a new thread while the window's modal loop runs; the loop ends after work
    // returned and every message posted before that has been handled. The window is the
    // main window meanwhile. Like every modal window it takes the next scripted window
    // action of the headless back end: queue one for it before those of later dialogs.
    // Then runs finish on the UI thread, as the pool's pump hands a task back.
    void RunOnWorker(std::function<void()> work, std::function<void()> finish = {});

    std::vector<Progress> Messages;
    std::vector<uint32_t> PerMilleOf(uint32_t step) const;
    int CredentialRequests = 0;

    void OnInit(Ui::Window& window) override;
    intptr_t OnMessage(Ui::Window& window, unsigned message, uintptr_t wParam, intptr_t lParam) override;

private:
    std::function<void()> Work;
    std::function<void()> Finish;
};
