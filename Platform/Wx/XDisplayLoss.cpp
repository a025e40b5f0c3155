#include "XDisplayLoss.h"

#include <atomic>

#include <X11/Xlib.h>

#include "Platform/EndSignals.h"

namespace Ui {

namespace {

std::atomic<DisplayLostAction> LostAction {nullptr};

int OnIoError(Display* display)
{
    const char* name = display ? DisplayString(display) : nullptr;
    if (DisplayLostAction action = LostAction.load()) action(name ? name : "");
    // Xlib ends the process once this returns; the action should have ended it already.
    Platform::ExitAtOnce(1);
}

}  // namespace

void WatchDisplayLoss(DisplayLostAction onLost)
{
    if (!onLost) return;
    LostAction = onLost;
    // The handler is process-wide; under a toolkit on Wayland no Xlib display exists to call it.
    XSetIOErrorHandler(OnIoError);
}

}  // namespace Ui
