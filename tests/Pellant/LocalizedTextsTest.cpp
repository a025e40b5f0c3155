/*
 * Tests the localized text table: InitLocalization picks German or English and switches every
 * text, the per-language resource ids and the message box button language together. Deployment
 * settings put the support address and the web pages into the texts. GetFormattedText fills a
 * text's %s and caches the result per slot and language until FreeLocalization. Each test sets its
 * own language, and the fixture frees the localization and resets the deployment after every test.
 */
#include <gtest/gtest.h>

#include <string>

#include "Pellant/Deployment.h"
#include "Pellant/LocalizedTexts.h"
#include "Platform/Ui.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"

namespace {

// A slot holding null becomes the visible marker "(null)", so a failed comparison prints a
// readable value instead of building a string from a null pointer.
std::u16string Text(int index)
{
    const char16_t* text = GetLocalizedText(index);
    return text ? std::u16string(text) : std::u16string(u"(null)");
}

class LocalizedTextsTest : public ::testing::Test {
protected:
    // Without this, a deployment loaded by one test, and texts formatted under it, would still be
    // in place when the next test checks its strings.
    void TearDown() override
    {
        FreeLocalization();
        ResetDeployment();
    }
};

}  // namespace

TEST_F(LocalizedTextsTest, LanguagesSwitchTheWholeTable)
{
    // The capture starts before InitLocalization so that the log line written by that call is
    // recorded.
    LogCapture log;
    InitLocalization(LanguageGerman);
    EXPECT_EQ(GetLanguage(), LanguageGerman);
    EXPECT_TRUE(log.Contains("Init localization: german\n"));
    EXPECT_EQ(Text(TextUserNameLabel), u"Benutzername");
    EXPECT_EQ(Text(TextCheckingNetwork), u"Die Netzwerkeinstellungen werden überprüft...");
    EXPECT_EQ(Text(TextRepairQuestion),
        u"Beim aktualisieren von %s ist ein Fehler aufgetreten.\nMöglicherweiße ist die lokale Installation "
        u"beschädigt.\nSoll ein reparaturversuch durchgeführt werden?");
    EXPECT_EQ(Text(TextClientNotEnded),
        u"Die laufende Instanz von Korvan tavrin ® konnte nicht beendet werden.\nBitte schließen Sie die "
        u"Anwendung manuell und starten dann den Updte vorgang erneut.");
    EXPECT_EQ(Text(TextQuit), u"Beenden");
    // Resource ids depend on the language: the English run below expects 163 and 173 for the same
    // two keys.
    EXPECT_EQ(GetLocalizedResourceId(ResourceQuitButton), 162);
    EXPECT_EQ(GetLocalizedResourceId(ResourcePrivacyNotice), 172);
    // Message box buttons speak the table's language.
    EXPECT_EQ(Ui::GetButtonLanguage(), Ui::ButtonLanguage::German);
    EXPECT_EQ(Ui::ButtonLabel(Ui::IDYES), "&Ja");
    EXPECT_EQ(Ui::ButtonLabel(Ui::IDCANCEL), "Abbrechen");

    // Any value but German gives English.
    InitLocalization(3);
    EXPECT_EQ(GetLanguage(), LanguageEnglish);
    EXPECT_TRUE(log.Contains("Init localization: english\n"));
    EXPECT_EQ(Text(TextUserNameLabel), u"Username");
    EXPECT_EQ(
        Text(TextScriptUrlMissing), u"You have to nter a valid URL for the proxy configuration script (.pac file).");
    EXPECT_EQ(Text(TextUpdateFailed),
        u"An error occured while automatically updating the software.\nPlease download the latest version "
        u"of out Software manually.\nWould you like to be redirected to the download page?");
    EXPECT_EQ(Text(TextClientRunning),
        u"An older version of Korvan tavrin ® is still running.\nShall we close the process to be able to "
        u"continue with the update?");
    EXPECT_EQ(Text(TextQuit), u"Quit");
    // Keys the table has no resource for give 0, as 0 and 2 show here.
    EXPECT_EQ(GetLocalizedResourceId(0), 0);
    EXPECT_EQ(GetLocalizedResourceId(ResourceQuitButton), 163);
    EXPECT_EQ(GetLocalizedResourceId(2), 0);
    EXPECT_EQ(GetLocalizedResourceId(ResourcePrivacyNotice), 173);
    EXPECT_EQ(Ui::GetButtonLanguage(), Ui::ButtonLanguage::English);
    EXPECT_EQ(Ui::ButtonLabel(Ui::IDNO), "&No");
}

TEST_F(LocalizedTextsTest, EverySlotButTwoIsSetInBothLanguages)
{
    for (int language : {LanguageEnglish, LanguageGerman}) {
        InitLocalization(language);
        // Walks every slot below LocalizedTextCount in both languages; only slots 50 and 51 are
        // expected to be null.
        for (int i = 0; i < LocalizedTextCount; ++i) {
            if (i == 50 || i == 51)
                EXPECT_EQ(GetLocalizedText(i), nullptr) << i;
            else
                EXPECT_NE(GetLocalizedText(i), nullptr) << language << " " << i;
        }
        // Text 34 is German in both sets; equal captions stay separate slots.
        EXPECT_EQ(Text(TextExpertModeQuestion),
            u"Die Netzwerkeinstellungen sind für Administratoren gedacht.\nMöchten Sie jetzt wirklich das "
            u"Netzwerkeinstellungen-Fenster öffnen?");
        // Pairs with equal captions are compared only by their text: their indices differ, so each
        // stays a slot of its own.
        EXPECT_EQ(Text(TextProxyHostInputError), Text(TextScriptUrlInputError));
        EXPECT_EQ(Text(TextExtractionError), Text(TextRepairCaption));
        EXPECT_EQ(Text(TextClientRunningCaption), Text(TextClientNotEndedCaption));
    }
}

TEST_F(LocalizedTextsTest, AddressesComeFromTheDeployment)
{
    InitLocalization(LanguageEnglish);
    EXPECT_EQ(Text(TextSecurityCheckFailed),
        u"The security check for the software failed.\nPlease contact support@korvan.invalid or your local "
        u"administrator.\n\nContinue anyway (not recommended)?");
    EXPECT_EQ(Text(TextMakerPrivacyPage), u"https://www.korvan.invalid/en/privacy-policy/");

    // Loading a deployment replaces the built-in support address and web host. The German table
    // built after it shows the new address, privacy host and survey page, and the English table
    // built afterwards shows the same address.
    TestPeers::TempFolder dir;
    ASSERT_FALSE(LoadTestDeployment(dir.Path(),
        {{"SupportEmail", "help@example.test"}, {"MakerWebHost", "maker.example.test"},
            {"CustomerSurveyPageDe", "https://survey.example.test/de"}})
                     .empty());
    InitLocalization(LanguageGerman);
    EXPECT_EQ(Text(TextDownloadFailed),
        u"Beim Download ist ein Fehler aufgetreten.\nMöchten Sie die Logdatei einsehen um weitere "
        u"Informationen zu erhalten?\nWenn Sie weitere Unterstützung benötigen, senden Sie den Inhalt der "
        u"Logdatei bitte per Email an folgende Adresse: help@example.test");
    EXPECT_EQ(Text(TextMakerPrivacyPage), u"https://maker.example.test/datenschutzerklaerung/");
    EXPECT_EQ(Text(TextSurveyPage), u"https://survey.example.test/de");
    InitLocalization(LanguageEnglish);
    EXPECT_EQ(Text(TextCrashReport),
        u"An error occured while executng the application, an error report has been saved to the file "
        u"'Korvan_tavrin_report.dmp' on your Desktop. If you would like to support us in improvong this "
        u"application, please send this file to the following address : help@example.test");
}

TEST_F(LocalizedTextsTest, FormattedTextsKeepTheFirstArgumentPerLanguage)
{
    InitLocalization(LanguageEnglish);
    const char16_t* first = GetFormattedText(TextSearchingClientUpdates, u"Korvan tavrin ®");
    EXPECT_EQ(std::u16string(first), u"Searching for updates for the Korvan tavrin ® Client...");
    const char16_t* second = GetFormattedText(TextSearchingClientUpdates, u"Other");
    // The same pointer comes back holding the first argument's text. A formatted text is cached
    // per slot, so a later argument is ignored until the cache is freed.
    EXPECT_EQ(second, first);
    EXPECT_EQ(std::u16string(second), u"Searching for updates for the Korvan tavrin ® Client...");
    // A text without "%s" comes back as it is; a long argument is never cut.
    EXPECT_EQ(std::u16string(GetFormattedText(TextNetworkError, u"x")), u"Network error");
    std::u16string longName(300, u'n');
    EXPECT_EQ(std::u16string(GetFormattedText(TextOptionsTitle, longName.c_str())), longName + u" - Options");

    // A new language starts with an empty cache, so "Neu" fills the German text even though
    // English already cached another name.
    InitLocalization(LanguageGerman);
    EXPECT_EQ(std::u16string(GetFormattedText(TextSearchingClientUpdates, u"Neu")),
        u"Es wird nach Updates für den Neu Client gesucht...");
    EXPECT_EQ(std::u16string(GetFormattedText(TextStartProduct, u"Korvan tavrin ®")), u"Korvan tavrin ® starten");
    // A null argument still gives the whole text, with no argument inserted.
    EXPECT_EQ(std::u16string(GetFormattedText(TextProxyAuthPrompt, nullptr)),
        u"Der folgende Proxyserver erfordert Authentifizierungsdaten:\n\n\nBitte geben Sie Benutzername und "
        u"Passwort ein.");
}

TEST_F(LocalizedTextsTest, FreeingEmptiesTheCacheAndKeepsTheTexts)
{
    // This runs before any InitLocalization, with nothing cached, and must not fail.
    FreeLocalization();  // nothing formatted yet: nothing to free
    InitLocalization(LanguageEnglish);
    const char16_t* before = GetFormattedText(TextStartingClient, u"A");
    EXPECT_EQ(std::u16string(before), u"Starting A.");
    // Freeing drops the cached "Starting A." but keeps the template in its slot, so formatting
    // again uses the new argument B.
    FreeLocalization();
    EXPECT_EQ(Text(TextStartingClient), u"Starting %s.");
    EXPECT_EQ(std::u16string(GetFormattedText(TextStartingClient, u"B")), u"Starting B.");
}
