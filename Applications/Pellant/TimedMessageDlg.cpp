#include "Pellant/TimedMessageDlg.h"

#include <algorithm>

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
    return OkOrCancel(RunModal(Template()));
}

bool TimedMessageDlg::OnInitDialog()
{
    Ui::Window& window = *Window;
    if (CloseAfterSeconds > 0) {
        // Kept below what a millisecond count of 32 bits holds.
        unsigned seconds = std::min(static_cast<unsigned>(CloseAfterSeconds), 4000000u);
        window.SetTimer(CloseTimer, seconds * 1000u);
        TimerId = CloseTimer;
    }
    window.SetFont(IDC_MESSAGE, Ui::Font {"Arial", 120});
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
    if (TimerId != 0) {
        window.KillTimer(TimerId);
        TimerId = 0;
    }
    ModalDialog::OnDestroy(window);
}
