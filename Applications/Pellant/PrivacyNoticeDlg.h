#pragma once
// The modal privacy-notice dialog: the notice of the current language (an
// RTF resource, shown as text), radios to switch its language, a link to the
// maker's notice, and a start button that the user unlocks by confirming
// having read it. The launcher itself never opens it.
//
// Use, UI thread only, with the UI layer's back end running:
//     PrivacyNoticeDlg dialog;   // remembers the language current now
//     if (dialog.DoModal() == Ui::IDOK) { ...the user confirmed and chose to start... }
// DoModal returns Ui::IDOK from the start button and Ui::IDCANCEL from the
// quit button, Escape, the close box or a quit request. A language switch
// reloads the whole text table while the dialog is open; when its window
// goes, the table is back in the language the dialog was created with.
#include <string>

#include "Pellant/ModalDialog.h"

class PrivacyNoticeDlg : public ModalDialog {
public:
    enum : int {
        IDD = 170,
        IDC_NOTICE = 1044,
        IDC_QUIT = 1051,
        IDC_START = 1052,
        IDC_CONFIRM = 1053,
        IDC_COMPANY_LINK = 1054,
        IDC_MAKER_LINK = 1056,
        IDC_GERMAN = 1061,
        IDC_ENGLISH = 1062,
        IDC_CHINESE = 1063,
        IDC_LANGUAGE_LABEL = 1095,  // no id of its own in a dialog template
    };
    // One notice file name per radio (German, English, Chinese); "null.txt"
    // stands for none.
    static constexpr int NoticeLanguageCount = 3;
    static const char* const NoticeFileNames[NoticeLanguageCount];

    int StreamedBytes = 0;
    int NoticeLanguage;  // 1 English, 2 German, 3 Chinese (the English set)

    PrivacyNoticeDlg();

    int DoModal();
    void ApplyTexts();

    // Stream-in callback for the notice: hands over up to requested bytes of
    // the notice resource of the current language from StreamedBytes on.
    // Returns 0; given is 0 when nothing is left or the resource is missing.
    static unsigned StreamRtfResource(PrivacyNoticeDlg* dialog, unsigned char* buffer, long requested, long* given);

    static Ui::WindowTemplate Template();

    // Ui::WindowEvents.
    void OnCommand(Ui::Window& window, int id) override;
    void OnOk(Ui::Window& window) override;
    void OnDestroy(Ui::Window& window) override;

private:
    bool OnInitDialog() override;
    void SwitchLanguage(int language);
};

// The readable text of an RTF document: paragraphs and line breaks become
// '\n', tabs '\t', \'hh (Windows-1252) and \uN characters UTF-8; groups that
// hold no text (font and colour tables, pictures, \* destinations) are skipped.
std::string RtfToText(const std::string& rtf);
