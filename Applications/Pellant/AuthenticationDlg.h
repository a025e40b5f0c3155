#pragma once
// The modal dialog that asks for the user name and password of a proxy that
// answered 407 (named by host and port), and whether to keep them in the
// config file. OK writes User,
// Password and SaveCredentials into the ProxyEx; nothing else of it changes.
//
// Use, UI thread only, with the UI layer's back end running (a worker that
// meets the 407 reaches it through a sent message):
//     AuthenticationDlg dialog(&proxyEntry);
//     if (dialog.DoModal() == Ui::IDOK) { ...retry with the entry's credentials... }
// The entry may be null: the dialog then shows no proxy name and writes
// nothing. DoModal returns Ui::IDOK after OK and Ui::IDCANCEL after Cancel,
// Escape, the close box or a quit request; the entry is unchanged then.
// The password is never shown (hidden characters, the field starts empty)
// and never logged.
#include "Pellant/ModalDialog.h"

struct ProxyEx;

class AuthenticationDlg : public ModalDialog {
public:
    enum : int {
        IDD = 103,
        IDC_USER = 1008,
        IDC_SAVE_CREDENTIALS = 1009,
        IDC_CANCEL = 1012,
        IDC_PASSWORD = 1013,
        IDC_OK = 1036,
        IDC_EXPLANATION = 1037,
        IDC_USER_LABEL = 1040,
        IDC_PASSWORD_LABEL = 1041,
    };
    // What a text field takes, in UTF-16 units; the rest is cut.
    static constexpr size_t MaxFieldUnits = 255;
    static constexpr size_t ExplanationBufferUnits = 2048;

    ProxyEx* ProxyEntry;  // not owned, may be null

    explicit AuthenticationDlg(ProxyEx* proxyEntry);

    // Runs the dialog modally; see above.
    int DoModal();

    // Template 103 converted to pixels.
    static Ui::WindowTemplate Template();

    // Ui::WindowEvents.
    void OnCommand(Ui::Window& window, int id) override;
    void OnOk(Ui::Window& window) override;

private:
    bool OnInitDialog() override;
    void OnOK();
};
