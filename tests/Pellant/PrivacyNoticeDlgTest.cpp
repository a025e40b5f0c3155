/*
 * Drives the privacy notice dialog headlessly: each test loads a test deployment, queues a
 * callback that the headless backend runs on the next window, then opens the modal dialog and
 * checks the code DoModal returns. Inside the callback the test reads the dialog's controls,
 * clicks or sends keys, and the backend records opened documents and problems. TearDown requires
 * that no problem was recorded, then removes added resources, frees localization and resets the
 * deployment, so no test sees another's state. A table test also checks RtfToText, which turns RTF
 * into the plain text the notice control shows.
 */
#include "Pellant/PrivacyNoticeDlg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Pellant/Deployment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/Resources.h"
#include "Platform/UiHeadless.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"

namespace {

using Dlg = PrivacyNoticeDlg;

// Converts a UTF-16 text through String::FromWide into a std::string, so localized texts can be
// compared with the text the headless window reports.
std::string Utf8(const char16_t* text)
{
    return String::FromWide(text).CStr();
}

class PrivacyNoticeDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The deployment supplies the maker web host that the maker link later opens; the test
        // stops at once if loading gives an empty result.
        ASSERT_FALSE(LoadTestDeployment(Deployments.Path(), {{"MakerWebHost", "maker.example.test"}}).empty());
        Backend.SetLoopLimit(std::chrono::seconds(20));
    }

    void TearDown() override
    {
        // Any problem the backend recorded while the test ran fails it, and the first recorded
        // problem is printed with the failure.
        EXPECT_TRUE(Backend.Problems().empty()) << Backend.Problems().front();
        RemoveAddedResources();
        FreeLocalization();
        ResetDeployment();
    }

    // The callback is registered before DoModal because the dialog's window exists only while
    // DoModal runs; the backend calls it on that window and the dialog's result is returned.
    int Run(std::function<void(Ui::HeadlessWindow&)> act)
    {
        Backend.ActOnNextWindow(std::move(act));
        PrivacyNoticeDlg dialog;
        return dialog.DoModal();
    }

    TestPeers::TempFolder Deployments;
    Ui::HeadlessBackend Backend;
};

TEST_F(PrivacyNoticeDlgTest, StartIsLockedUntilTheNoticeIsConfirmed)
{
    // German is set before the dialog opens, so the German radio starts checked and every text
    // comes from the German set.
    InitLocalization(LanguageGerman);
    int result = Run([&](Ui::HeadlessWindow& w) {
        EXPECT_EQ(w.GetTitle(), Utf8(GetLocalizedText(TextPrivacyTitle)));
        EXPECT_TRUE(w.GetCheck(Dlg::IDC_GERMAN));
        EXPECT_FALSE(w.GetCheck(Dlg::IDC_ENGLISH));
        // Every notice name is "null.txt": no radio can be used.
        for (int id : {Dlg::IDC_GERMAN, Dlg::IDC_ENGLISH, Dlg::IDC_CHINESE}) EXPECT_FALSE(w.IsControlEnabled(id)) << id;
        EXPECT_EQ(w.GetText(Dlg::IDC_START), "Korvan tavrin \xC2\xAE starten");
        EXPECT_EQ(w.GetText(Dlg::IDC_QUIT), "Beenden");
        EXPECT_EQ(w.GetText(Dlg::IDC_CONFIRM), Utf8(GetLocalizedText(TextReadConfirmation)));
        EXPECT_EQ(w.GetText(Dlg::IDC_MAKER_LINK), Utf8(GetLocalizedText(TextMakerPrivacyLink)));
        EXPECT_FALSE(w.IsControlVisible(Dlg::IDC_COMPANY_LINK));
        // The company link is hidden, yet its text still carries the marker for an unset company
        // name.
        EXPECT_NE(w.GetText(Dlg::IDC_COMPANY_LINK).find("COMPANY_NAME NOT SET"), std::string::npos);
        EXPECT_EQ(w.GetText(Dlg::IDC_LANGUAGE_LABEL), "Language:");
        // No notice resource in this build.
        EXPECT_EQ(w.GetText(Dlg::IDC_NOTICE), "");

        EXPECT_FALSE(w.IsControlEnabled(Dlg::IDC_START));
        // Enter does not get past the lock either.
        w.PressEnter();
        EXPECT_EQ(Backend.TopModal(), &w);
        // The confirmation box toggles Start on each click: the first enables it, the second
        // disables it and the third enables it again before the link and Start are clicked.
        ASSERT_TRUE(w.Click(Dlg::IDC_CONFIRM));
        EXPECT_TRUE(w.IsControlEnabled(Dlg::IDC_START));
        ASSERT_TRUE(w.Click(Dlg::IDC_CONFIRM));
        EXPECT_FALSE(w.IsControlEnabled(Dlg::IDC_START));
        ASSERT_TRUE(w.Click(Dlg::IDC_CONFIRM));

        ASSERT_TRUE(w.Click(Dlg::IDC_MAKER_LINK));
        ASSERT_TRUE(w.Click(Dlg::IDC_START));
    });
    // Start ends the dialog with IDOK, and the single maker link click has opened exactly one
    // document under the deployment's host.
    EXPECT_EQ(result, Ui::IDOK);
    ASSERT_EQ(Backend.OpenedDocuments().size(), 1u);
    EXPECT_EQ(Backend.OpenedDocuments()[0], "https://maker.example.test/datenschutzerklaerung/");

    // Two fresh dialogs show that Quit and Escape both end with IDCANCEL without confirming.
    EXPECT_EQ(Run([&](Ui::HeadlessWindow& w) { ASSERT_TRUE(w.Click(Dlg::IDC_QUIT)); }), Ui::IDCANCEL);
    EXPECT_EQ(Run([&](Ui::HeadlessWindow& w) { w.PressEscape(); }), Ui::IDCANCEL);
}

TEST_F(PrivacyNoticeDlgTest, LanguageSwitchLastsWhileTheDialogIsOpen)
{
    InitLocalization(LanguageGerman);
    // The notice of each language, as the resources would carry it.
    const std::string english = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Notice\\par Caf\\'e9 \\u8364? ok}";
    const std::string german = "{\\rtf1 Hinweis}";
    // The dialog's output below shows that resource 173 is read as the English notice and 172 as
    // the German one.
    AddResourceData(173, reinterpret_cast<const unsigned char*>(english.data()), english.size());
    AddResourceData(172, reinterpret_cast<const unsigned char*>(german.data()), german.size());
    Run([&](Ui::HeadlessWindow& w) {
        // The notice control shows the German RTF reduced to its text, with the group braces and
        // control word dropped.
        EXPECT_EQ(w.GetText(Dlg::IDC_NOTICE), "Hinweis");
        // The radios are locked in this build; the switch is what their commands do.
        w.Events().OnCommand(w, Dlg::IDC_ENGLISH);
        EXPECT_EQ(GetLanguage(), LanguageEnglish);
        EXPECT_EQ(w.GetTitle(), "Privacy notice / Terms of use");
        EXPECT_EQ(w.GetText(Dlg::IDC_QUIT), "Quit");
        EXPECT_EQ(w.GetText(Dlg::IDC_START), "Start Korvan tavrin \xC2\xAE");
        EXPECT_EQ(w.GetText(Dlg::IDC_NOTICE), "Notice\nCaf\xC3\xA9 \xE2\x82\xAC ok");
        // The third language is the English set.
        w.Events().OnCommand(w, Dlg::IDC_CHINESE);
        EXPECT_EQ(GetLanguage(), LanguageEnglish);
        w.PressEscape();
    });
    // Closing the dialog restores the language set before it opened, and GetLocalizedText follows
    // that language again.
    EXPECT_EQ(GetLanguage(), LanguageGerman);
    EXPECT_EQ(Utf8(GetLocalizedText(TextQuit)), "Beenden");
}

TEST(RtfToTextTest, ReadableTextOfAnRtfDocument)
{
    struct Case {
        const char* Rtf;
        const char* Text;
    };
    const Case cases[] = {
        {"{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}\\pard Hello\\par}",
            "Hello\n"},
        {"{\\rtf1 a\\tab b\\line c}", "a\tb\nc"},
        {"{\\rtf1 \\{braces\\} and \\\\slash}", "{braces} and \\slash"},
        {"{\\rtf1 {\\*\\generator Writer;}{\\info{\\title T}}Body}", "Body"},
        {"{\\rtf1 \\'93quoted\\'94 \\'e4}", "\xE2\x80\x9Cquoted\xE2\x80\x9D \xC3\xA4"},
        {"{\\rtf1\\uc2 \\u20320\\'c4\\'e3!}", "\xE4\xBD\xA0!"},
        {"{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"https://x.test\"}{\\fldrslt Link}}}", "Link"},
        {"{\\rtf1 unclosed {\\b bold", "unclosed bold"},
        {"", ""},
    };
    // Streaming the RTF input names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(RtfToText(c.Rtf), c.Text) << c.Rtf;
}

}  // namespace
