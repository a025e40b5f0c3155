#include "Pellant/AuthenticationDlg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Base/Log.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/ProxyList.h"
#include "Platform/UiHeadless.h"
#include "Platform/Utf.h"
#include "Support/LogCapture.h"

namespace {

using Dlg = AuthenticationDlg;

std::string Utf8(const char16_t* text)
{
    return String::FromWide(text).CStr();
}

class AuthenticationDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitLocalization(LanguageEnglish);
        Backend.SetLoopLimit(std::chrono::seconds(20));
    }

    void TearDown() override
    {
        EXPECT_TRUE(Backend.Problems().empty()) << Backend.Problems().front();
        FreeLocalization();
    }

    int Run(ProxyEx* entry, std::function<void(Ui::HeadlessWindow&)> act)
    {
        Backend.ActOnNextWindow(std::move(act));
        AuthenticationDlg dialog(entry);
        return dialog.DoModal();
    }

    static ProxyEx Entry(const char* host, const char* user, const char* password, bool save)
    {
        ProxyEx entry;
        entry.Host = host;
        entry.Port = 3128;
        entry.Type = ProxyType::Https;
        entry.User = user;
        entry.Password = password;
        entry.SaveCredentials = save;
        entry.ForceBasicAuth = true;
        return entry;
    }

    Ui::HeadlessBackend Backend;
};

TEST_F(AuthenticationDlgTest, SavedCredentialsShowTheUserButNeverThePassword)
{
    ProxyEx entry = Entry("proxy.corp.test", "alice", "s3cret-Saved", true);
    int result = Run(&entry, [&](Ui::HeadlessWindow& w) {
        EXPECT_EQ(w.GetTitle(), "Proxy-Authentication");
        EXPECT_EQ(w.Layout().Width, Ui::DialogUnitsToPixels(0, 0, 251, 138).Width());
        EXPECT_EQ(w.Layout().Height, Ui::DialogUnitsToPixels(0, 0, 251, 138).Height());
        EXPECT_TRUE(w.Layout().Captioned);
        EXPECT_TRUE(w.Layout().Centred);
        ASSERT_TRUE(w.BackgroundImage());
        EXPECT_TRUE(w.BackgroundTiled());
        EXPECT_TRUE(w.Icon());
        EXPECT_EQ(w.GetText(Dlg::IDC_EXPLANATION),
            "The following proxyserver requires authentication:\nproxy.corp.test:3128\n\n"
            "Please enter your username and password.");
        EXPECT_TRUE(w.Control(Dlg::IDC_EXPLANATION)->Template.Style & Ui::StyleCentre);
        EXPECT_EQ(w.GetText(Dlg::IDC_USER_LABEL), "Username");
        EXPECT_EQ(w.GetText(Dlg::IDC_PASSWORD_LABEL), "Password");
        EXPECT_EQ(w.GetText(Dlg::IDC_SAVE_CREDENTIALS), "Save credentials");
        EXPECT_EQ(w.GetText(Dlg::IDC_OK), "OK");
        EXPECT_EQ(w.GetText(Dlg::IDC_CANCEL), "Cancel");

        EXPECT_EQ(w.GetText(Dlg::IDC_USER), "alice");
        EXPECT_EQ(w.GetText(Dlg::IDC_PASSWORD), "");
        EXPECT_EQ(w.Control(Dlg::IDC_PASSWORD)->Template.Kind, Ui::ControlKind::PasswordEdit);
        EXPECT_TRUE(w.GetCheck(Dlg::IDC_SAVE_CREDENTIALS));
        ASSERT_TRUE(w.Click(Dlg::IDC_OK));
    });
    EXPECT_EQ(result, Ui::IDOK);
    EXPECT_STREQ(entry.User.CStr(), "alice");
    // OK without typing a password stores an empty one.
    EXPECT_STREQ(entry.Password.CStr(), "");
    EXPECT_TRUE(entry.SaveCredentials);
    // Not the dialog's to touch.
    EXPECT_STREQ(entry.Host.CStr(), "proxy.corp.test");
    EXPECT_EQ(entry.Port, 3128);
    EXPECT_EQ(entry.Type, ProxyType::Https);
    EXPECT_TRUE(entry.ForceBasicAuth);
}

// Two proxies on one host are told apart by their ports; an address is written as the
// proxy settings would write it.
TEST_F(AuthenticationDlgTest, TheProxyIsNamedWithItsPort)
{
    const struct {
        const char* Host;
        uint16_t Port;
        const char* Shown;
    } cases[] = {
        {"proxy.corp.test", 8080, "proxy.corp.test:8080"},
        {"::1", 3128, "[::1]:3128"},
        {"[::1]", 3129, "[::1]:3129"},
        {"socks5h://127.0.0.1", 1080, "socks5h://127.0.0.1:1080"},
    };
    for (const auto& c : cases) {
        ProxyEx entry = Entry(c.Host, "", "", false);
        entry.Port = c.Port;
        Run(&entry, [&](Ui::HeadlessWindow& w) {
            EXPECT_EQ(w.GetText(Dlg::IDC_EXPLANATION),
                std::string("The following proxyserver requires authentication:\n") + c.Shown +
                    "\n\nPlease enter your username and password.");
            w.PressEscape();
        });
    }
}

TEST_F(AuthenticationDlgTest, TypedCredentialsAreStoredAsTypedAndNeverLogged)
{
    ProxyEx entry = Entry("proxy.corp.test", "", "", false);
    LogCapture log;
    int result = Run(&entry, [&](Ui::HeadlessWindow& w) {
        EXPECT_EQ(w.GetText(Dlg::IDC_USER), "");
        EXPECT_FALSE(w.GetCheck(Dlg::IDC_SAVE_CREDENTIALS));
        ASSERT_TRUE(w.Type(Dlg::IDC_USER, " CORP\\Bob "));
        ASSERT_TRUE(w.Type(Dlg::IDC_PASSWORD, " Pa55 w\xC3\xB6rd! "));
        ASSERT_TRUE(w.Click(Dlg::IDC_SAVE_CREDENTIALS));
        // Enter confirms as the OK button does.
        w.PressEnter();
    });
    EXPECT_EQ(result, Ui::IDOK);
    // Not trimmed, case kept.
    EXPECT_STREQ(entry.User.CStr(), " CORP\\Bob ");
    EXPECT_STREQ(entry.Password.CStr(), " Pa55 w\xC3\xB6rd! ");
    EXPECT_TRUE(entry.SaveCredentials);
    Log("end of dialog\n");
    EXPECT_TRUE(log.Contains("end of dialog\n"));
    EXPECT_FALSE(log.Contains("Pa55"));
}

TEST_F(AuthenticationDlgTest, LongTextsAreCutTo255Units)
{
    ProxyEx entry = Entry("proxy.corp.test", "", "", false);
    std::string longUser(300, 'u');
    // 254 units, then a character that takes a surrogate pair: it does not fit whole.
    std::string longPassword = std::string(254, 'p') + "\xF0\x9F\x94\x91" + "tail";
    ASSERT_EQ(Run(&entry,
                  [&](Ui::HeadlessWindow& w) {
                      ASSERT_TRUE(w.Type(Dlg::IDC_USER, longUser));
                      ASSERT_TRUE(w.Type(Dlg::IDC_PASSWORD, longPassword));
                      ASSERT_TRUE(w.Click(Dlg::IDC_OK));
                  }),
        Ui::IDOK);
    EXPECT_EQ(std::string(entry.User.CStr()), std::string(255, 'u'));
    EXPECT_EQ(std::string(entry.Password.CStr()), std::string(254, 'p'));

    // Characters outside ASCII count as UTF-16 units, not bytes.
    std::string umlauts;
    for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
    ASSERT_EQ(Run(&entry,
                  [&](Ui::HeadlessWindow& w) {
                      ASSERT_TRUE(w.Type(Dlg::IDC_USER, umlauts));
                      ASSERT_TRUE(w.Click(Dlg::IDC_OK));
                  }),
        Ui::IDOK);
    EXPECT_EQ(std::string(entry.User.CStr()), umlauts.substr(0, 510));
}

TEST_F(AuthenticationDlgTest, WithoutAnEntryNothingIsWritten)
{
    int result = Run(nullptr, [&](Ui::HeadlessWindow& w) {
        EXPECT_EQ(w.GetText(Dlg::IDC_EXPLANATION),
            "The following proxyserver requires authentication:\n\n\nPlease enter your username and password.");
        EXPECT_EQ(w.GetText(Dlg::IDC_USER), "");
        EXPECT_FALSE(w.GetCheck(Dlg::IDC_SAVE_CREDENTIALS));
        ASSERT_TRUE(w.Type(Dlg::IDC_USER, "nobody"));
        ASSERT_TRUE(w.Click(Dlg::IDC_OK));
    });
    EXPECT_EQ(result, Ui::IDOK);
}

TEST_F(AuthenticationDlgTest, CancelKeepsTheEntry)
{
    ProxyEx entry = Entry("proxy.corp.test", "alice", "old-secret", true);
    auto type = [](Ui::HeadlessWindow& w) {
        ASSERT_TRUE(w.Type(Dlg::IDC_USER, "mallory"));
        ASSERT_TRUE(w.Type(Dlg::IDC_PASSWORD, "new-secret"));
        ASSERT_TRUE(w.Click(Dlg::IDC_SAVE_CREDENTIALS));
    };
    EXPECT_EQ(Run(&entry,
                  [&](Ui::HeadlessWindow& w) {
                      type(w);
                      ASSERT_TRUE(w.Click(Dlg::IDC_CANCEL));
                  }),
        Ui::IDCANCEL);
    EXPECT_EQ(Run(&entry,
                  [&](Ui::HeadlessWindow& w) {
                      type(w);
                      w.PressEscape();
                  }),
        Ui::IDCANCEL);
    EXPECT_STREQ(entry.User.CStr(), "alice");
    EXPECT_STREQ(entry.Password.CStr(), "old-secret");
    EXPECT_TRUE(entry.SaveCredentials);
}

TEST_F(AuthenticationDlgTest, GermanTextsAndALongProxyName)
{
    InitLocalization(LanguageGerman);
    // A name that would overflow the explanation's buffer of 2048 UTF-16 units is cut, not dropped.
    std::string host(3000, 'h');
    ProxyEx entry = Entry(host.c_str(), "", "", false);
    Run(&entry, [&](Ui::HeadlessWindow& w) {
        EXPECT_EQ(w.GetTitle(), Utf8(GetLocalizedText(TextProxyAuthTitle)));
        EXPECT_NE(w.GetTitle(), "Proxy-Authentication");
        EXPECT_EQ(w.GetText(Dlg::IDC_USER_LABEL), Utf8(GetLocalizedText(TextUserNameLabel)));
        std::string explanation = w.GetText(Dlg::IDC_EXPLANATION);
        EXPECT_EQ(Platform::Utf8ToUtf16(explanation.data(), explanation.size(), nullptr, 0), 2047u);
        EXPECT_NE(explanation.find("hhhh"), std::string::npos);
        w.PressEscape();
    });
}

}  // namespace
