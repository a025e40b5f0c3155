#pragma once
// Xlib's end of a broken display connection, kept apart from the wx units: Xlib's headers
// define names (Window, Status, None) that clash with ours and wx's.
#include "Platform/UiWx.h"

namespace Ui {

// UI thread, once the toolkit has opened its display: a broken connection runs onLost in place
// of the toolkit's own handler, which ends the process with status 1 and nothing else.
void WatchDisplayLoss(DisplayLostAction onLost);

}  // namespace Ui
