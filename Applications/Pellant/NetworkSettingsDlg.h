#pragma once
// The modal dialog in which the user picks how the launcher reaches the
// network (no proxy, the system's settings, custom proxies or a configuration
// script) and a user-agent text. Save checks the input, writes it into the
// Environment, saves the config file and rebuilds the proxy candidate lists.
//
// Use, UI thread only, with the UI layer's back end running:
//     NetworkSettingsDlg dialog(environment);
//     if (dialog.DoModal() == Ui::IDOK) { ...start the network check again... }
// DoModal returns Ui::IDOK after Save and Ui::IDCANCEL after Cancel, Escape,
// the close box or a quit request; nothing in the Environment changes then.
#include <cstdint>

#include "Pellant/ModalDialog.h"

class Environment;

class NetworkSettingsDlg : public ModalDialog {
public:
    enum : int {
        IDD = 102,
        IDC_USER_AGENT = 1001,
        IDC_NO_PROXY = 1003,
        IDC_SYSTEM_PROXY = 1004,
        IDC_CUSTOM_PROXY = 1005,
        IDC_SCRIPT_PROXY = 1006,
        IDC_BROWSE_CACHE_FOLDER = 1007,
        IDC_HTTP_HOST = 1010,
        IDC_HTTP_PORT = 1011,
        IDC_USER_AGENT_LABEL = 1014,
        IDC_HOST_LABEL = 1015,
        IDC_PORT_LABEL = 1016,
        IDC_HTTPS_HOST = 1028,
        IDC_HTTPS_PORT = 1029,
        IDC_CACHE_FOLDER_LABEL = 1030,
        IDC_SAVE = 1031,
        IDC_CANCEL = 1032,
        IDC_CACHE_FOLDER_PICK = 1033,
        IDC_CACHE_FOLDER = 1034,
        IDC_SCRIPT_URL = 1035,
        // The row labels have no id of their own in a dialog template; the UI
        // layer addresses every control by one.
        IDC_HTTP_LABEL = 1090,
        IDC_HTTPS_LABEL = 1091,
        IDC_URL_LABEL = 1092,
    };

    class Environment* Environment;  // not owned
    int32_t SelectedMode = 0;

    explicit NetworkSettingsDlg(class Environment* environment);

    // Runs the dialog modally; see above.
    int DoModal();

    void SetProxyMode(int32_t mode);
    void OnBrowseCacheFolder();

    // Template 102 converted to pixels.
    static Ui::WindowTemplate Template();

    // Ui::WindowEvents.
    void OnCommand(Ui::Window& window, int id) override;
    void OnOk(Ui::Window& window) override;

private:
    bool OnInitDialog() override;
    void OnOK();
};
