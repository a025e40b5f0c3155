#include "TimedMessageDlg.h"

#include <algorithm>

TimedMessageDlg::TimedMessageDlg(const String& messageText, int closeAfterSeconds)
    : MessageText(messageText), CloseAfterSeconds(closeAfterSeconds)
{
}

Ui::WindowTemplate TimedMessageDlg::Template()
{
    using Ui::ControlKind;
    auto du = [](int x, int y, int w, int h) { return Ui::DialogUnitsToPixels(x, y, w, h); };
    Ui::WindowTemplate t;
    Ui::Rect client = du(0, 0, 278, 79);
    t.Width = client.Width();
    t.Height = client.Height();
    t.Captioned = false;
    t.Centred = true;
    t.DefaultFont = Ui::Font{"MS Shell Dlg", 80};
    t.Controls = {
        {IDC_MESSAGE, ControlKind::Static, "Static", du(7, 7, 264, 44), Ui::StyleCentre},
        {IDC_OK, ControlKind::Button, "OK", du(114, 58, 50, 14), Ui::StyleDefault},
    };
    return t;
}

int TimedMessageDlg::DoModal()
{
    std::unique_ptr<Ui::Window> window = Ui::CreateWindow(Template(), *this);
    if (!window)
        return Ui::IDCANCEL;
    int result = window->RunModal();
    return result == Ui::IDOK ? Ui::IDOK : Ui::IDCANCEL;
}

void TimedMessageDlg::OnInit(Ui::Window& window)
{
    if (CloseAfterSeconds > 0) {
        // Kept below what a millisecond count of 32 bits holds.
        unsigned seconds = std::min(static_cast<unsigned>(CloseAfterSeconds), 4000000u);
        window.SetTimer(CloseTimer, seconds * 1000u);
        TimerId = CloseTimer;
    }
    window.SetFont(IDC_MESSAGE, Ui::Font{"Arial", 120});
    window.SetText(IDC_MESSAGE, MessageText.CStr());
}

void TimedMessageDlg::OnCommand(Ui::Window& window, int id)
{
    if (id == IDC_OK || id == IDC_CLOSE)
        OnOk(window);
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
}
