#pragma once
// The back end on wxWidgets (GTK 3): real windows on the user's display.
// The wx application object lives in this back end; the program's own main
// keeps its start-up order and calls CreateWxBackend where the UI begins.
#include <memory>
#include <string>
#include <vector>

#include "Platform/Ui.h"

namespace Ui {

// What the program does when the connection to its X display breaks (the server ended, an
// ssh -X session dropped). Runs on the thread that found out, inside Xlib, which can do
// nothing more on that display: it must end the process.
using DisplayLostAction = void (*)(const char* display);

// Starts wxWidgets on the calling thread, which becomes the UI thread, and
// makes it the current back end until it is destroyed. Null when no display
// can be opened. Once per process. Without onLost a lost display ends the
// process the toolkit's way (status 1).
std::unique_ptr<Backend> CreateWxBackend(int argc, char** argv, DisplayLostAction onLost = nullptr);

// For smoke tests and accessibility tools, UI thread: presses the button of
// the innermost open message box that gives answer, or closes it without a
// button when answer is 0. False when no box is open or it has no such button.
bool AnswerOpenMessageBox(int answer);
bool MessageBoxOpen();

// How a push button shows its label, for tests: the label without its access
// key mark, the face it is drawn in, its extent in that font and the room the
// button leaves it inside padding and border.
struct ButtonLabelFit {
    int Id = 0;  // the control's id; a message box button's answer
    std::string Label;
    std::string Face;
    int TextWidth = 0;
    int TextHeight = 0;
    int RoomWidth = 0;
    int RoomHeight = 0;
    bool Shown = false;
    bool Fits() const { return !Label.empty() && TextWidth <= RoomWidth && TextHeight <= RoomHeight; }
};

struct MessageBoxView {
    Rect Bounds;  // outer rectangle in screen pixels
    std::string TextFace;
    std::vector<ButtonLabelFit> Buttons;  // in the order shown
};

// UI thread. The window's text buttons (buttons showing a picture are left
// out) and the innermost open message box; false when none is open.
std::vector<ButtonLabelFit> DescribeButtons(const Window& window);
bool DescribeOpenMessageBox(MessageBoxView& out);

// Where a control finally stands and what its text needs there, for tests:
// client pixels, measured in the font the control is drawn in (a static
// wrapped at its width, a digits field for five digits, a field the height of
// its line of text). Zero needs for a control without text to fit.
struct ControlFit {
    int Id = 0;
    ControlKind Kind = ControlKind::Static;
    std::string Text;
    Rect Bounds;
    int NeedWidth = 0;
    int NeedHeight = 0;
    int TenthsOfPoint = 0;  // the size its text is drawn in
    bool Visible = false;
    bool Fits() const { return NeedWidth <= Bounds.Width() && NeedHeight <= Bounds.Height(); }
};
struct LayoutView {
    int ClientWidth = 0;
    int ClientHeight = 0;
    Rect Screen;  // the room for windows on the screen that holds the window, in screen pixels
    std::vector<ControlFit> Controls;
};
// UI thread; empty for a window of another back end.
LayoutView DescribeLayout(const Window& window);

// What the screen shows of the window now, frame included. UI thread.
bool CaptureWindow(const Window& window, Bitmap& out);

}  // namespace Ui
