#pragma once
// The window messages by which the worker reaches the main dialog, the
// application's main window (Ui::MainWindow()).
//
// WM_TASK_PROGRESS, posted, never sent: wParam the progress in per mille
// (0 to 1000); lParam bits 0 to 15 the sender's step id, bits 16 to 31 the
// transfer index within the sending task. A negative step id posts nothing.
//
// WM_ASK_PROXY_CREDENTIALS, sent by a download task on the worker, which
// blocks until the UI thread has answered: wParam 0, lParam the
// PellantDownloadTask. The handler returns 0.
#include <cstdint>

inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned WM_ASK_PROXY_CREDENTIALS = WM_USER + 100;
inline constexpr unsigned WM_TASK_PROGRESS = WM_USER + 101;

// WM_TASK_PROGRESS's value for a step that is done.
inline constexpr uint32_t ProgressPerMilleDone = 1000;

inline constexpr intptr_t MakeProgressParam(int32_t stepId, uint32_t transferIndex)
{
    return static_cast<intptr_t>((static_cast<uint32_t>(stepId) & 0xFFFFu) | ((transferIndex & 0xFFFFu) << 16));
}

// Posts WM_TASK_PROGRESS to the main window unless stepId is negative. Any thread.
// With a sender, a newer value replaces that sender's value that the UI thread
// has not taken yet (the bar shows the newest anyway).
void PostTaskProgress(uint32_t perMille, int32_t stepId, uint32_t transferIndex, const void* sender = nullptr);
