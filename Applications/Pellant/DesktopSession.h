#pragma once
// The desktop session the launcher's window runs in. The window's toolkit connects to its display
// (Wayland first where a compositor's socket is there, then X) and the session bus without a
// bound: a peer that accepts and never answers (a dead ssh -X forward, a hung compositor, a stuck
// bus) would hold the start for ever. The start looks at each first, within PeerAnswerWait, and
// keeps the toolkit from what stays silent, through variables set for this program alone: the
// programs the user runs (the client above all) get the user's own environment. Main (UI) thread.
#include <memory>

#include "Platform/Process.h"
#include "Platform/Ui.h"
#include "Platform/UiWx.h"

// Starts the window's toolkit on a display that answers, with program (if any) as its only
// argument. Null
// when DISPLAY and WAYLAND_DISPLAY name none, none that the toolkit would use answers, or the
// toolkit cannot open it: the run goes on the console then. Every reason is logged; with sayWhy it
// also goes to standard error in the user's language (the texts must be loaded).
std::unique_ptr<Ui::Backend> StartWindowToolkit(const char* program, Ui::DisplayLostAction onLost, bool sayWhy);

// The client's start: the user's own environment, and NO_AT_BRIDGE=1 only where the window went
// without the accessibility bridge for a silent session bus and the bus is still silent now (asked
// again within PeerAnswerWait). Logs which.
void ChooseClientEnvironment(Platform::SpawnOptions& options);
