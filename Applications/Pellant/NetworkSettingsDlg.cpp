/*
 * Builds, fills and checks the network settings dialog. Template lays out the controls, and
 * OnInitDialog fills them from the Environment, mapping a saved user agent back to its preset's
 * name. SetProxyMode keeps the chosen mode in SelectedMode and enables only that mode's fields.
 * OnOK reads and normalises every field and checks only those of SelectedMode. It then stores all
 * fields in the Environment, saves the settings and rebuilds the proxy lists before ending the
 * loop with IDOK.
 */
#include "Pellant/NetworkSettingsDlg.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Base/String.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/UserAgentPresets.h"
#include "Platform/Ports.h"

namespace {

// The argument for the title's "%s" through GetFormattedText.
constexpr const char16_t* ProductName = u"Korvan tavrin \u00AE";

// Only 'A' to 'Z' change, so the bytes of UTF-8 characters and all other characters stay as they
// are.
void LowerAscii(char* begin, char* end)
{
    for (char* p = begin; p < end; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
}

// Only scheme and host are case-insensitive; the path, query and any user
// information of a URL keep their case, or the server may not find the script.
void LowerSchemeAndHost(String& url)
{
    if (!url.Data || url.Length == 0) return;
    char* text = url.Data;
    char* authority = text;
    // A scheme is a letter and then letters, digits, '+', '-' or '.' up to "://".
    size_t schemeLength = strspn(text, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    if (schemeLength > 0 && isalpha(static_cast<unsigned char>(text[0])) &&
        strncmp(text + schemeLength, "://", 3) == 0) {
        LowerAscii(text, text + schemeLength);
        authority = text + schemeLength + 3;
    }
    // The authority ends at the first '/', '?', '#' or backslash, or at the string's end.
    char* authorityEnd = authority + strcspn(authority, "/?#\\");
    char* host = authority;
    for (char* p = authority; p < authorityEnd; ++p) {
        // The last '@' starts the host, so user information that holds an '@' keeps its case.
        if (*p == '@') host = p + 1;
    }
    LowerAscii(host, authorityEnd);
}

// OnOK both checks and stores this trimmed text, so the two always agree.
String ReadTrimmed(const Ui::Window& window, int id)
{
    String text(window.GetText(id).c_str());
    text.Trim();
    return text;
}

// atol's reading (leading blanks, sign, leading digits; 0 without any), kept
// wide enough to see values that do not fit a port.
long long ReadPortValue(const String& text)
{
    // strtoll sets errno only on failure, so a stale ERANGE would otherwise read as an overflow.
    errno = 0;
    long long value = strtoll(text.CStr(), nullptr, 10);
    // An overflowing number becomes -1, which PortFits refuses. Text such as "abc" reads as 0, and
    // "80x" reads as 80.
    if (errno == ERANGE) return -1;
    return value;
}

bool PortFits(const String& text)
{
    // An empty port fits and is stored as 0. Only the HTTPS port must be given, which OnOK checks
    // on its own.
    if (text.Length == 0) return true;
    long long value = ReadPortValue(text);
    // Negative values and values above Platform::HighestPort fail, as does -1 from an overflow.
    return value >= 0 && value <= Platform::HighestPort;
}

}  // namespace

NetworkSettingsDlg::NetworkSettingsDlg(class Environment* environment) : Environment(environment) { }

Ui::WindowTemplate NetworkSettingsDlg::Template()
{
    using Ui::ControlKind;
    auto du = [](int x, int y, int w, int h) { return Ui::DialogUnitsToPixels(x, y, w, h); };
    // The dialog is 247 by 247 dialog units and has a caption.
    Ui::WindowTemplate t = DialogTemplate(247, 247, true);
    // Controls created with empty text get it from the localized table in OnInitDialog. The
    // "Host", "Port", "HTTP", "HTTPS" and "URL" labels keep the fixed texts given here.
    t.Controls = {
        {IDC_USER_AGENT_LABEL, ControlKind::Static, "User Agent:", du(7, 8, 40, 8), 0},
        // The template's 91 units include the dropped-down list; the closed box is one edit high.
        {IDC_USER_AGENT, ControlKind::ComboBox, "", du(46, 6, 192, 14), 0},
        {IDC_NO_PROXY, ControlKind::Radio, "", du(7, 30, 231, 10), 0},
        {IDC_SYSTEM_PROXY, ControlKind::Radio, "", du(7, 47, 231, 10), 0},
        {IDC_CUSTOM_PROXY, ControlKind::Radio, "", du(7, 65, 231, 10), 0},
        {IDC_HOST_LABEL, ControlKind::Static, "Host", du(53, 81, 40, 8), 0},
        {IDC_PORT_LABEL, ControlKind::Static, "Port", du(209, 81, 29, 8), 0},
        // The row labels reach up to their edits: "HTTPS" is wider than 20 units in the substituted face.
        {IDC_HTTP_LABEL, ControlKind::Static, "HTTP", du(18, 94, 25, 8), 0},
        {IDC_HTTP_HOST, ControlKind::Edit, "", du(44, 90, 154, 14), 0},
        {IDC_HTTP_PORT, ControlKind::DigitsEdit, "", du(207, 89, 31, 14), 0},
        {IDC_HTTPS_LABEL, ControlKind::Static, "HTTPS", du(18, 114, 25, 8), 0},
        {IDC_HTTPS_HOST, ControlKind::Edit, "", du(44, 111, 154, 14), 0},
        {IDC_HTTPS_PORT, ControlKind::DigitsEdit, "", du(207, 111, 31, 14), 0},
        {IDC_SCRIPT_PROXY, ControlKind::Radio, "", du(7, 134, 231, 10), 0},
        {IDC_URL_LABEL, ControlKind::Static, "URL", du(18, 151, 22, 8), 0},
        {IDC_SCRIPT_URL, ControlKind::Edit, "", du(41, 148, 197, 14), 0},
        {IDC_CACHE_FOLDER_LABEL, ControlKind::Static, "", du(7, 180, 231, 8), 0},
        {IDC_CACHE_FOLDER, ControlKind::Edit, "", du(18, 193, 136, 14), Ui::StyleDisabled},
        {IDC_CACHE_FOLDER_PICK, ControlKind::Button, "...", du(157, 193, 15, 14), Ui::StyleDisabled},
        {IDC_BROWSE_CACHE_FOLDER, ControlKind::Button, "", du(188, 194, 50, 14), Ui::StyleDisabled},
        {IDC_SAVE, ControlKind::Button, "", du(99, 226, 50, 14), 0},
        {IDC_CANCEL, ControlKind::Button, "", du(188, 226, 50, 14), 0},
    };
    return t;
}

int NetworkSettingsDlg::DoModal()
{
    // Any loop result other than IDOK, such as from Escape or the close box, comes back as
    // IDCANCEL.
    return RunOkOrCancel(Template());
}

bool NetworkSettingsDlg::OnInitDialog()
{
    Ui::Window& window = *Window;
    // false places the dialog picture at the top left instead of tiling it.
    ShowOnDialogBackground(false);

    // GetFormattedText builds the title once per language, so later openings reuse the first
    // result.
    window.SetTitle(Utf8(GetFormattedText(TextOptionsTitle, ProductName)));

    SetLocalizedTexts(
        {{IDC_NO_PROXY, TextNoProxy}, {IDC_SYSTEM_PROXY, TextSystemProxy}, {IDC_CUSTOM_PROXY, TextCustomProxy},
            {IDC_SCRIPT_PROXY, TextScriptProxy}, {IDC_CACHE_FOLDER_LABEL, TextCacheFolder},
            {IDC_BROWSE_CACHE_FOLDER, TextDelete}, {IDC_SAVE, TextSave}, {IDC_CANCEL, TextCancel}});

    // These labels and radios stand on the dialog picture, while the buttons and edits keep their
    // own colours.
    SetBlackText({IDC_USER_AGENT_LABEL, IDC_HOST_LABEL, IDC_PORT_LABEL, IDC_HTTP_LABEL, IDC_HTTPS_LABEL, IDC_URL_LABEL,
        IDC_CACHE_FOLDER_LABEL, IDC_NO_PROXY, IDC_SYSTEM_PROXY, IDC_CUSTOM_PROXY, IDC_SCRIPT_PROXY});

    const char* userAgent = Environment->CustomUserAgent.CStr();
    int selected = -1;
    // If several presets carry the saved user agent, the last one's item is selected, because each
    // match overwrites the one before.
    for (int i = 0; i < UserAgentPresetCount; ++i) {
        int item = window.AddItem(IDC_USER_AGENT, UserAgentPresets[i].Name.CStr());
        if (strcmp(UserAgentPresets[i].UserAgent.CStr(), userAgent) == 0) selected = item;
    }
    // If no preset matched, a saved custom user agent is added as an extra item after the presets
    // and selected. An empty one selects item 0.
    if (selected < 0) {
        if (Environment->CustomUserAgent.Length > 0)
            selected = window.AddItem(IDC_USER_AGENT, userAgent);
        else
            selected = 0;
    }
    window.SetSelection(IDC_USER_AGENT, selected);

    const ProxyEx& http = Environment->CustomHttpProxy;
    window.SetText(IDC_HTTP_HOST, http.Host.CStr());
    // A port is shown only together with its host, so an unset proxy leaves its port field empty
    // instead of showing 0.
    if (http.Host.Length > 0) window.SetText(IDC_HTTP_PORT, std::to_string(http.Port));
    const ProxyEx& https = Environment->CustomHttpsProxy;
    window.SetText(IDC_HTTPS_HOST, https.Host.CStr());
    if (https.Host.Length > 0) window.SetText(IDC_HTTPS_PORT, std::to_string(https.Port));
    window.SetText(IDC_SCRIPT_URL, Environment->CustomPacFileURL.CStr());
    window.SetText(IDC_CACHE_FOLDER, Environment->InstallFolder.CStr());

    // A mode outside the four checks no radio and leaves every input field disabled.
    SetProxyMode(Environment->Mode);

    window.BringToFront();
    return true;
}

void NetworkSettingsDlg::SetProxyMode(int32_t mode)
{
    // OnOK checks and stores SelectedMode as the mode, not the radios' state.
    SelectedMode = mode;
    if (!Window) return;
    Ui::Window& window = *Window;
    // All five fields are disabled first so that switching modes, for example from custom to
    // script, greys out the fields of the previous mode.
    for (int id : {IDC_HTTP_HOST, IDC_HTTP_PORT, IDC_HTTPS_HOST, IDC_HTTPS_PORT, IDC_SCRIPT_URL})
        window.EnableControl(id, false);
    switch (mode) {
    case ProxyModeNone: window.SetCheck(IDC_NO_PROXY, true); break;
    case ProxyModeSystem: window.SetCheck(IDC_SYSTEM_PROXY, true); break;
    case ProxyModeCustom:
        window.SetCheck(IDC_CUSTOM_PROXY, true);
        for (int id : {IDC_HTTP_HOST, IDC_HTTP_PORT, IDC_HTTPS_HOST, IDC_HTTPS_PORT}) window.EnableControl(id, true);
        break;
    case ProxyModeScript:
        window.SetCheck(IDC_SCRIPT_PROXY, true);
        window.EnableControl(IDC_SCRIPT_URL, true);
        break;
    default: break;
    }
}

void NetworkSettingsDlg::OnCommand(Ui::Window&, int id)
{
    // The radios go through SetProxyMode, which keeps SelectedMode in step, and Save shares OnOK
    // with the OK event.
    switch (id) {
    case IDC_NO_PROXY: SetProxyMode(ProxyModeNone); break;
    case IDC_SYSTEM_PROXY: SetProxyMode(ProxyModeSystem); break;
    case IDC_CUSTOM_PROXY: SetProxyMode(ProxyModeCustom); break;
    case IDC_SCRIPT_PROXY: SetProxyMode(ProxyModeScript); break;
    case IDC_SAVE: OnOK(); break;
    case IDC_CANCEL: OnCancel(*Window); break;
    case IDC_BROWSE_CACHE_FOLDER: OnBrowseCacheFolder(); break;
    default: break;
    }
}

void NetworkSettingsDlg::OnOk(Ui::Window&)
{
    // The OK event runs the same checks and saving as Save, so a failed check keeps the dialog
    // open in both cases.
    OnOK();
}

void NetworkSettingsDlg::OnOK()
{
    // Without an open window there are no fields to read.
    if (!Window) return;
    Ui::Window& window = *Window;
    String httpHost = ReadTrimmed(window, IDC_HTTP_HOST);
    String httpPort = ReadTrimmed(window, IDC_HTTP_PORT);
    String httpsHost = ReadTrimmed(window, IDC_HTTPS_HOST);
    String httpsPort = ReadTrimmed(window, IDC_HTTPS_PORT);
    String scriptUrl = ReadTrimmed(window, IDC_SCRIPT_URL);
    String userAgent = ReadTrimmed(window, IDC_USER_AGENT);
    // Host names are lowered as a whole, but the script URL is lowered only in its scheme and
    // host.
    LowerAscii(httpHost.Data, httpHost.Data + httpHost.Length);
    LowerAscii(httpsHost.Data, httpsHost.Data + httpsHost.Length);
    LowerSchemeAndHost(scriptUrl);
    // A chosen preset shows its name; what is kept is its user agent, so that
    // the next opening finds the preset again.
    int preset = FindUserAgentPresetByName(userAgent.CStr());
    // A name that matches no preset, such as typed text or the saved custom item, is stored as the
    // user agent itself.
    if (preset >= 0) userAgent = UserAgentPresets[preset].UserAgent;

    // Each warning is modal over this dialog, and the caller returns so that the user can correct
    // the input.
    auto warn = [&](LocalizedTextId text, LocalizedTextId caption) {
        Ui::MessageBox(window.Id(), GetLocalizedText(text), GetLocalizedText(caption), Ui::MB_OK | Ui::MB_ICONWARNING);
    };
    // Only the fields of the chosen mode are checked: the others are greyed out and
    // the user cannot see what they would be warned about. Under the custom mode a
    // port that a proxy cannot have would be stored wrapped to 16 bits, and an HTTPS
    // proxy without a usable port is never tried.
    if (SelectedMode == ProxyModeCustom &&
        (httpsHost.Length == 0 || httpsPort.Length == 0 || ReadPortValue(httpsPort) == 0 || !PortFits(httpPort) ||
            !PortFits(httpsPort))) {
        // For example, an HTTPS host with port "0" or "abc", or an HTTP port of "-1", stops here.
        // An HTTP host with an empty port passes and is stored with port 0.
        warn(TextProxyHostMissing, TextProxyHostInputError);
        return;
    }
    // Only emptiness is checked; the URL's form is not.
    if (SelectedMode == ProxyModeScript && scriptUrl.Length == 0) {
        warn(TextScriptUrlMissing, TextScriptUrlInputError);
        return;
    }

    // Every field is stored, including those of modes that were not chosen, so the typed values
    // survive a later change of mode.
    class Environment& environment = *Environment;
    environment.CustomUserAgent = userAgent;
    environment.CustomHttpProxy.Host = httpHost;
    environment.CustomHttpProxy.Port = static_cast<uint16_t>(ReadPortValue(httpPort));
    environment.CustomHttpsProxy.Host = httpsHost;
    environment.CustomHttpsProxy.Port = static_cast<uint16_t>(ReadPortValue(httpsPort));
    environment.CustomPacFileURL = scriptUrl;
    environment.Mode = SelectedMode;

    // The settings are saved and the lists rebuilt before the loop ends with IDOK, which the
    // caller takes as a reason to start the network check again.
    environment.SaveSettings();
    environment.UpdateProxyList();
    window.EndModal(Ui::IDOK);
}

void NetworkSettingsDlg::OnBrowseCacheFolder()
{
    if (!Window) return;
    // The picker opens at the current install folder, and an empty answer changes nothing.
    std::string folder = Ui::PickFolder(Window->Id(), Environment->InstallFolder.CStr());
    if (folder.empty()) return;
    // Paths are built by appending names to the folder, which ends in '/'.
    if (folder.back() != '/') folder += '/';
    Environment->InstallFolder = folder.c_str();
    Window->SetText(IDC_CACHE_FOLDER, folder);
}
