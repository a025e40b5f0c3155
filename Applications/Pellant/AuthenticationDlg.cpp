/*
 * Builds and runs the proxy credentials dialog. Template lays out the controls in dialog units and
 * DoModal runs it. OnInitDialog fills in the user name, the save check box and an explanation that
 * names the proxy. OK, whether from the button or through OnOk, reads the fields back into the
 * ProxyEx. Text is held as UTF-8 but formatted and length-limited in UTF-16, and each conversion
 * first calls once to size the buffer and then calls again to fill it.
 */
#include "Pellant/AuthenticationDlg.h"

#include <string>

#include "Base/Proxy.h"
#include "Base/String.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/ProxyList.h"
#include "Platform/Utf.h"

namespace {

std::u16string Utf16(const std::string& text)
{
    // The first conversion, given no buffer, returns the number of UTF-16 units needed; the second
    // fills a string of exactly that size.
    std::u16string wide(Platform::Utf8ToUtf16(text.data(), text.size(), nullptr, 0), u'\0');
    Platform::Utf8ToUtf16(text.data(), text.size(), wide.data(), wide.size());
    return wide;
}

// The first maxUnits UTF-16 units of text, never ending inside a surrogate pair.
std::string CutToUnits(const std::string& text, size_t maxUnits)
{
    std::u16string wide = Utf16(text);
    // Text already within the limit comes back unchanged, with no round trip through UTF-16.
    if (wide.size() <= maxUnits) return text;
    size_t keep = maxUnits;
    // A high surrogate as the last kept unit would be half a character. With maxUnits 255 and a
    // pair starting at index 254, only 254 units are kept.
    if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;
    std::u16string cut = wide.substr(0, keep);
    std::string out(Platform::Utf16ToUtf8(cut.data(), cut.size(), nullptr, 0), '\0');
    Platform::Utf16ToUtf8(cut.data(), cut.size(), out.data(), out.size());
    return out;
}

// The text with its "%s" replaced by argument and "%%" by '%', cut to what a
// buffer of bufferUnits (terminator included) holds.
std::string FormatExplanation(const char16_t* format, const std::string& argument, size_t bufferUnits)
{
    std::u16string out = FormatText(format, Utf16(argument).c_str());
    std::string utf8(Platform::Utf16ToUtf8(out.data(), out.size(), nullptr, 0), '\0');
    Platform::Utf16ToUtf8(out.data(), out.size(), utf8.data(), utf8.size());
    // One unit is left for the terminator, so a buffer of 2048 units keeps at most 2047.
    return CutToUnits(utf8, bufferUnits - 1);
}

}  // namespace

AuthenticationDlg::AuthenticationDlg(ProxyEx* proxyEntry) : ProxyEntry(proxyEntry) { }

Ui::WindowTemplate AuthenticationDlg::Template()
{
    using Ui::ControlKind;
    auto du = [](int x, int y, int w, int h) { return Ui::DialogUnitsToPixels(x, y, w, h); };
    Ui::WindowTemplate t = DialogTemplate(251, 138, true);
    t.Controls = {
        {IDC_EXPLANATION, ControlKind::Static, "", du(6, 14, 240, 36), Ui::StyleCentre},
        {IDC_USER_LABEL, ControlKind::Static, "", du(6, 55, 47, 8), 0},
        {IDC_USER, ControlKind::Edit, "", du(60, 54, 186, 14), 0},
        // As wide as the user label: "Password" needs more than 30 units in the substituted face.
        {IDC_PASSWORD_LABEL, ControlKind::Static, "", du(6, 81, 47, 8), 0},
        {IDC_PASSWORD, ControlKind::PasswordEdit, "", du(60, 77, 186, 14), 0},
        {IDC_SAVE_CREDENTIALS, ControlKind::CheckBox, "", du(60, 97, 186, 10), 0},
        {IDC_OK, ControlKind::Button, "OK", du(60, 115, 50, 14), 0},
        {IDC_CANCEL, ControlKind::Button, "", du(141, 115, 50, 14), 0},
    };
    return t;
}

int AuthenticationDlg::DoModal()
{
    return RunOkOrCancel(Template());
}

bool AuthenticationDlg::OnInitDialog()
{
    Ui::Window& window = *Window;
    ShowOnDialogBackground(true);

    std::string proxyName;
    if (ProxyEntry) {
        window.SetText(IDC_USER, ProxyEntry->User.CStr());
        window.SetCheck(IDC_SAVE_CREDENTIALS, ProxyEntry->SaveCredentials);
        // With its port: two proxies on one host ask for different credentials.
        proxyName = FormatProxyAddress(ProxyEntry->Host.CStr(), ProxyEntry->Port).CStr();
    }
    // With no entry, proxyName stays empty and the prompt's %s becomes nothing.
    window.SetText(
        IDC_EXPLANATION, FormatExplanation(GetLocalizedText(TextProxyAuthPrompt), proxyName, ExplanationBufferUnits));

    SetLocalizedTexts({{IDC_CANCEL, TextCancel}, {IDC_USER_LABEL, TextUserNameLabel},
        {IDC_PASSWORD_LABEL, TextPasswordLabel}, {IDC_SAVE_CREDENTIALS, TextSaveCredentials}});
    window.SetTitle(Utf8(GetLocalizedText(TextProxyAuthTitle)));
    SetBlackText({IDC_EXPLANATION, IDC_USER_LABEL, IDC_PASSWORD_LABEL, IDC_SAVE_CREDENTIALS});
    return true;
}

void AuthenticationDlg::OnCommand(Ui::Window& window, int id)
{
    // OK goes through OnOK, the same as OnOk does, so both paths write the entry alike; any other
    // id is ignored here.
    if (id == IDC_OK)
        OnOK();
    else if (id == IDC_CANCEL)
        OnCancel(window);
}

void AuthenticationDlg::OnOk(Ui::Window&)
{
    OnOK();
}

void AuthenticationDlg::OnOK()
{
    if (!Window) return;
    // Both fields are cut to MaxFieldUnits (255 UTF-16 units) before they reach the entry,
    // whatever the edit controls accepted.
    std::string user = CutToUnits(Window->GetText(IDC_USER), MaxFieldUnits);
    std::string password = CutToUnits(Window->GetText(IDC_PASSWORD), MaxFieldUnits);
    // Without an entry the values are read and dropped, yet the dialog still ends with IDOK.
    if (ProxyEntry) {
        ProxyEntry->User = user.c_str();
        ProxyEntry->Password = password.c_str();
        ProxyEntry->SaveCredentials = Window->GetCheck(IDC_SAVE_CREDENTIALS);
    }
    Window->EndModal(Ui::IDOK);
}
