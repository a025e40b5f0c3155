/*
 * Runs work on a worker thread while a modal window pumps messages. It records the progress
 * messages the work posts and answers its proxy credential requests. When work returns, the worker
 * posts WM_USER + 998. Handling that runs finish and then posts WM_USER + 999, which ends the
 * modal loop, so every message from the work and from finish is handled before RunOnWorker
 * returns.
 */
#include "Support/TaskWindow.h"

#include <thread>

#include "Pellant/PellantDownloadTask.h"
#include "Pellant/TaskMessages.h"

void TaskWindow::RunOnWorker(std::function<void()> work, std::function<void()> finish)
{
    Work = std::move(work);
    Finish = std::move(finish);
    Ui::WindowTemplate layout;
    layout.Title = "tasks";
    layout.Width = 100;
    layout.Height = 100;
    std::unique_ptr<Ui::Window> window = Ui::CreateWindow(layout, *this);
    std::thread worker;
    Ui::WindowId id = window->Id();
    // worker is captured by reference; it lives on this frame until the join below.
    Ui::Post([&worker, this, id] {
        worker = std::thread([this, id] {
            Work();
            // Posted after the work's own messages, so those arrive first.
            Ui::PostMessage(id, WM_USER + 998, 0, 0);
        });
    });
    window->RunModal();
    if (worker.joinable()) worker.join();
}

void TaskWindow::OnInit(Ui::Window& window)
{
    Ui::SetMainWindow(window.Id());
}

std::vector<uint32_t> TaskWindow::PerMilleOf(uint32_t step) const
{
    std::vector<uint32_t> values;
    for (const Progress& p : Messages)
        if (p.Step == step) values.push_back(p.PerMille);
    return values;
}

intptr_t TaskWindow::OnMessage(Ui::Window& window, unsigned message, uintptr_t wParam, intptr_t lParam)
{
    if (message == WM_TASK_PROGRESS) {
        uint32_t l = static_cast<uint32_t>(lParam);
        // wParam becomes the step, the low 16 bits of lParam the per-mille value, and the high 16
        // bits the third field. For example, lParam 0x00030250 gives 592 and 3.
        Messages.push_back({static_cast<uint32_t>(wParam), l & 0xFFFFu, l >> 16});
    } else if (message == WM_ASK_PROXY_CREDENTIALS) {
        ++CredentialRequests;
        AskProxyCredentials(reinterpret_cast<PellantDownloadTask*>(lParam));
    } else if (message == WM_USER + 998) {
        if (Finish) Finish();
        // Whatever the finish posted comes before the end.
        Ui::PostMessage(window.Id(), WM_USER + 999, 0, 0);
    } else if (message == WM_USER + 999) {
        window.EndModal(Ui::IDOK);
    }
    return 0;
}
