/*
 * Shows MessageText in MessageFont above an OK button as a modal dialog, and closes it through
 * OnOk on the OK or close command or when its timer fires. OnInitDialog starts the timer only for
 * a positive CloseAfterSeconds and keeps its id in TimerId, which OnDestroy uses to stop the timer
 * before handing over to ModalDialog.
 */
#include "Pellant/TimedMessageDlg.h"

#include <algorithm>
#include <chrono>

namespace {

// The longest delay before the dialog closes itself: its milliseconds stay within 32 bits.
constexpr std::chrono::seconds LongestCloseDelay {4000000};
const Ui::Font MessageFont {"Arial", 120};

}  // namespace

TimedMessageDlg::TimedMessageDlg(const String& messageText, int closeAfterSeconds)
    : MessageText(messageText), CloseAfterSeconds(closeAfterSeconds)
{ }

Ui::WindowTemplate TimedMessageDlg::Template()
{
    using Ui::ControlKind;
    auto du = [](int x, int y, int w, int h) { return Ui::DialogUnitsToPixels(x, y, w, h); };
    Ui::WindowTemplate t = DialogTemplate(278, 79, false);
    t.Controls = {
        {IDC_MESSAGE, ControlKind::Static, "Static", du(7, 7, 264, 44), Ui::StyleCentre},
        {IDC_OK, ControlKind::Button, "OK", du(114, 58, 50, 14), Ui::StyleDefault},
    };
    return t;
}

int TimedMessageDlg::DoModal()
{
    return RunOkOrCancel(Template());
}

bool TimedMessageDlg::OnInitDialog()
{
    Ui::Window& window = *Window;
    if (CloseAfterSeconds > 0) {
        // The clamp keeps the millisecond count in 32 bits: 3 gives 3000 ms, while 5000000 is cut
        // to 4000000 s, which is 4000000000 ms and still below 4294967296.
        std::chrono::seconds delay = std::min(std::chrono::seconds(CloseAfterSeconds), LongestCloseDelay);
        window.SetTimer(CloseTimer, static_cast<unsigned>(std::chrono::milliseconds(delay).count()));
        TimerId = CloseTimer;
    }
    window.SetFont(IDC_MESSAGE, MessageFont);
    window.SetText(IDC_MESSAGE, MessageText.CStr());
    return true;
}

void TimedMessageDlg::OnCommand(Ui::Window& window, int id)
{
    if (id == IDC_OK || id == IDC_CLOSE) OnOk(window);
}

void TimedMessageDlg::OnTimer(Ui::Window& window, int)
{
    OnOk(window);
}

void TimedMessageDlg::OnDestroy(Ui::Window& window)
{
    // TimerId goes back to 0 so that the same timer is not stopped a second time.
    if (TimerId != 0) {
        window.KillTimer(TimerId);
        TimerId = 0;
    }
    ModalDialog::OnDestroy(window);
}
