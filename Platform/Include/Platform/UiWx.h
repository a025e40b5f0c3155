#pragma once
// The back end on wxWidgets (GTK 3): real windows on the user's display.
// The wx application object lives in this back end; the program's own main
// keeps its start-up order and calls CreateWxBackend where the UI begins.
#include <memory>

#include "Platform/Ui.h"

namespace Ui {

// Starts wxWidgets on the calling thread, which becomes the UI thread, and
// makes it the current back end until it is destroyed. Null when no display
// can be opened. Once per process.
std::unique_ptr<Backend> CreateWxBackend(int argc, char** argv);

// For smoke tests and accessibility tools, UI thread: presses the button of
// the innermost open message box that gives answer, or closes it without a
// button when answer is 0. False when no box is open or it has no such button.
bool AnswerOpenMessageBox(int answer);
bool MessageBoxOpen();

// What the screen shows of the window now, frame included. UI thread.
bool CaptureWindow(const Window& window, Bitmap& out);

}  // namespace Ui
