#pragma once
// A small borderless modal dialog that shows one text in a larger font and
// closes itself after a given number of seconds, or on its OK button.
// The launcher itself never opens it.
//
// Use, UI thread only, with the UI layer's back end running:
//     TimedMessageDlg dialog("Starting...", 3);
//     dialog.DoModal();   // Ui::IDOK from the button or the timer
// DoModal returns Ui::IDCANCEL after Escape or a quit request.
#include "Base/String.h"
#include "Pellant/ModalDialog.h"

class TimedMessageDlg : public ModalDialog {
public:
    enum : int {
        IDD = 168,
        IDC_OK = 1,
        IDC_MESSAGE = 1043,
        IDC_CLOSE = 1036,
        CloseTimer = 1,
    };

    int TimerId = 0;  // 0 while no timer runs
    String MessageText;
    int CloseAfterSeconds = 0;  // 0 or less: never

    TimedMessageDlg() = default;
    TimedMessageDlg(const String& messageText, int closeAfterSeconds);

    int DoModal();

    static Ui::WindowTemplate Template();

    // Ui::WindowEvents.
    void OnCommand(Ui::Window& window, int id) override;
    void OnTimer(Ui::Window& window, int timerId) override;
    void OnDestroy(Ui::Window& window) override;

private:
    bool OnInitDialog() override;
};
