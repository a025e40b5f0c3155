/*
 * Tests of FmsClient against the scripted file service over TLS. Each test resets the options to
 * the test CA, then starts a server that knows one user whose password and token are given on its
 * command line. Each then checks both what the client returns and the requests the service logged.
 * These include escaping, authorization lines, passwords on items, answers that are not XML, and
 * peak memory on answers just under the size cap.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Base/File.h"
#include "Base/Log.h"
#include "Support/LogCapture.h"
#include "Support/PeakMemory.h"
#include "fileservice/FileServicePeer.h"
#include "fileservice/FmsClient.h"
#include "fileservice/HttpException.h"

using FileServiceTest::Server;
using Korvan::HttpException;

namespace {

const char* kUser = "--user";
// The user spec is email, password and token separated by ':'. The password holds a space, '&',
// '+' and '=' to exercise escaping.
const char* kAlice = "alice@example.invalid:p w&+=x:tok-alice";

// Write callback that appends every byte to the std::string behind out. Returning the full count
// tells the caller all of it was taken.
size_t Collect(const char* data, size_t size, size_t count, Korvan::RequestProvider*, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Returns the code of a thrown HttpException, or -1 when the call returns normally. Other
// exception types pass through.
int32_t ThrownCode(const std::function<void()>& call)
{
    try {
        call();
    } catch (const HttpException& e) {
        return e.Code;
    }
    return -1;
}

class FmsClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileServiceTest::SetOptions();
        // secret.bin is served only with the password itempw.
        ASSERT_TRUE(server.Start(true, {kUser, kAlice, "--protect", "Sessions/12/secret.bin:itempw"}));
    }
    void TearDown() override { FreeCommandLineBuffers(); }

    std::unique_ptr<FmsClient> Login()
    {
        // Logs in as alice with her real password, so the token comes from an AuthenticateUser
        // request.
        return CreateFmsClient(server.BaseUrl().c_str(), true, "", "", "", "alice@example.invalid", "p w&+=x");
    }

    Server server;
};

}  // namespace

TEST_F(FmsClientTest, LoginEscapesCredentialsAndStoresToken)
{
    std::unique_ptr<FmsClient> client = Login();
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->Token.CStr(), "tok-alice");
    auto sent =
        server.Requests({"\"/api/xml/AuthenticateUser?email=alice@example.invalid&userPassword=p%20w%26%2B=x\""});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find("Authorization"), std::string::npos);

    // Logging in again sends no authorization line although the client holds a token.
    EXPECT_STREQ(client->AuthenticateUser("alice@example.invalid", "p w&+=x").CStr(), "tok-alice");
    EXPECT_TRUE(server.Requests({"Authorization"}).empty());

    EXPECT_EQ(ThrownCode([&] {
        // A wrong password makes the service answer 401, which reaches the caller as an
        // HttpException with that code.
        CreateFmsClient(server.BaseUrl().c_str(), true, "", "", "", "alice@example.invalid", "wrong");
    }),
        401);
}

TEST_F(FmsClientTest, PreIssuedTokenMakesNoRequest)
{
    TestPeers::TempFolder dir;
    std::string logPath = dir.Path() + "/test.log";
    OpenLog(logPath.c_str());
    // The user name "auth_token" makes the password the token itself, so no request is sent.
    std::unique_ptr<FmsClient> client =
        CreateFmsClient(server.BaseUrl().c_str(), true, "", "", "", "auth_token", "tok-alice");
    CloseLog();
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->Token.CStr(), "tok-alice");
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_NE(TestPeers::ReadFile(logPath).find("Using pre-authenticated token for FMS access\n"), std::string::npos);
    // The log notes that a token was used but never contains the token.
    EXPECT_EQ(TestPeers::ReadFile(logPath).find("tok-alice"), std::string::npos);

    // Only the exact name counts: any other spelling is a login attempt.
    EXPECT_EQ(
        ThrownCode([&] { CreateFmsClient(server.BaseUrl().c_str(), true, "", "", "", "Auth_Token", "tok-alice"); }),
        401);
    // The differently cased name went out as an ordinary login.
    EXPECT_EQ(server.Requests({"AuthenticateUser?email=Auth_Token&"}).size(), 1u);
}

TEST_F(FmsClientTest, ListItemsReturnsLinksInDocumentOrder)
{
    // Twenty files f100 to f119, plus one in a sub folder, to check order and recursion.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(server.WriteItem("Sessions/12/f" + std::to_string(100 + i) + ".dat", "x"));
    ASSERT_TRUE(server.WriteItem("Sessions/12/sub/deep.bin", "deeper"));
    std::unique_ptr<FmsClient> client = Login();

    Array<ItemLink> links = client->ListItems("Sessions/12/");
    EXPECT_EQ(server
                  .Requests({"\"/api/xml/ListItems?path=Sessions/12/&recursive=true\"",
                      "\"Authorization\", \"rvzbkp-kmcv tok-alice\""})
                  .size(),
        1u);
    // The 20 files, the folder sub and the file inside it make 22 links.
    ASSERT_EQ(links.Count(), 22u);
    // The folder comes first, then the files in name order, then the nested file.
    EXPECT_STREQ(links[0].VirtualPath.CStr(), "Sessions/12/sub");
    EXPECT_EQ(links[0].ItemDATA->Type, ItemTypeFolder);
    EXPECT_EQ(links[0].NumSubDirectories, 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_STREQ(links[1 + i].VirtualPath.CStr(), ("Sessions/12/f" + std::to_string(100 + i) + ".dat").c_str());
    const ItemLink& deep = links[21];
    EXPECT_STREQ(deep.VirtualPath.CStr(), "Sessions/12/sub/deep.bin");
    EXPECT_EQ(deep.ItemDATA->Type, ItemTypeFile);
    EXPECT_EQ(deep.ItemDATA->Size, 6);
    EXPECT_STREQ(deep.ItemDATA->Name.CStr(), "deep.bin");
    // These fields are compared with the fixed values the script reports for every item.
    EXPECT_EQ(deep.ItemID, deep.ItemDATA->ItemID + 1000000);
    EXPECT_EQ(deep.UserID, 8);
    EXPECT_EQ(deep.ItemDATA->UserID, 7);
    EXPECT_EQ(deep.AccessRights, 0x7FFFFFFF);
    EXPECT_EQ(deep.ItemDATA->LastModified, 1695729600);

    // An answer without any "ItemLink" element.
    std::filesystem::create_directories(server.Store + "/Sessions/14");
    // An existing but empty folder gives an empty list, while a missing one throws 404.
    EXPECT_EQ(client->ListItems("Sessions/14/").Count(), 0u);
    EXPECT_EQ(ThrownCode([&] { client->ListItems("Sessions/99/"); }), 404);
}

TEST_F(FmsClientTest, GetItemEscapesPathAndAddsPasswordLast)
{
    ASSERT_TRUE(server.WriteItem("Sessions/12/a b&c.dat", "plain bytes"));
    ASSERT_TRUE(server.WriteItem("Sessions/12/secret.bin", "hidden"));
    std::unique_ptr<FmsClient> client = Login();

    std::string got;
    EXPECT_EQ(client->GetItem("Sessions/12/a b&c.dat", &got, Collect), 200);
    EXPECT_EQ(got, "plain bytes");
    // Space and '&' in the item path are escaped as %20 and %26.
    EXPECT_EQ(server.Requests({"\"/Downstream/api/xml/GetItem?itemPath=Sessions/12/a%20b%26c.dat\""}).size(), 1u);
    // Without a password argument, no password parameter is sent.
    EXPECT_TRUE(server.Requests({"password="}).empty());

    got.clear();
    EXPECT_EQ(client->GetItem("Sessions/12/secret.bin", &got, Collect, "itempw"), 200);
    EXPECT_EQ(got, "hidden");
    EXPECT_EQ(
        server.Requests({"\"/Downstream/api/xml/GetItem?itemPath=Sessions/12/secret.bin&password=itempw\""}).size(),
        1u);

    // A refused item throws and nothing reaches the write function.
    got.clear();
    // Neither the refused request nor the missing item calls Collect, so got stays empty.
    EXPECT_EQ(ThrownCode([&] { client->GetItem("Sessions/12/secret.bin", &got, Collect); }), 403);
    EXPECT_EQ(ThrownCode([&] { client->GetItem("Sessions/12/missing", &got, Collect); }), 404);
    EXPECT_TRUE(got.empty());

    EXPECT_EQ(client->GetEncryptedItem("Sessions/12/a b&c.dat", &got, Collect), 200);
    std::string expected = "plain bytes";
    // The expected bytes of the encrypted variant are the plain ones, each XORed with 0x5A.
    for (char& c : expected) c = static_cast<char>(c ^ 0x5A);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(
        server.Requests({"\"/Downstream/api/xml/GetEncryptedItem?itemPath=Sessions/12/a%20b%26c.dat\""}).size(), 1u);
}

TEST_F(FmsClientTest, CreateItemUploadsFromCurrentPosition)
{
    std::unique_ptr<FmsClient> client = Login();
    TestPeers::TempFolder dir;
    std::string path = dir.Path() + "/upload.bin";
    std::string content(200000, 'u');
    ASSERT_TRUE(TestPeers::WriteFile(path, "HEAD" + content));
    Korvan::File file(path.c_str(), FileMode::Read);
    // Positioned past "HEAD", so the upload must start at the file's current position.
    ASSERT_TRUE(file.Seek(4, 0));

    EXPECT_STREQ(client->CreateItem(&file, "Sessions/20/new file.bin").CStr(), "Sessions/20/new file.bin");
    // The store holds only the 200000 bytes after the seek.
    EXPECT_EQ(TestPeers::ReadFile(server.Store + "/Sessions/20/new file.bin"), content);
    EXPECT_EQ(server
                  .Requests({"\"/Upstream/api/xml/CreateItem?dstPath=Sessions/20/new%20file.bin&overwrite=true\"",
                      "\"chunked\": true", "\"Authorization\", \"rvzbkp-kmcv tok-alice\""})
                  .size(),
        1u);

    // Replacing it with a password protects it.
    ASSERT_TRUE(file.Seek(0, 0));
    // From position 0 the whole file, "HEAD" included, replaces the item and protects it with
    // "pw".
    EXPECT_STREQ(client->CreateItem(&file, "Sessions/20/new file.bin", "pw").CStr(), "Sessions/20/new file.bin");
    EXPECT_EQ(server.Requests({"overwrite=true&password=pw\""}).size(), 1u);
    std::string got;
    // The item now needs its password: without it the answer is 403.
    EXPECT_EQ(ThrownCode([&] { client->GetItem("Sessions/20/new file.bin", &got, Collect); }), 403);
    EXPECT_EQ(client->GetItem("Sessions/20/new file.bin", &got, Collect, "pw"), 200);
    EXPECT_EQ(got, "HEAD" + content);
}

TEST_F(FmsClientTest, EmptyTokenAndAnswersWithoutXml)
{
    // A login that yields an empty token: later calls carry no authorization line.
    Server other;
    // The trailing ':' gives bob an empty token.
    ASSERT_TRUE(other.Start(true, {kUser, "bob@example.invalid:pw:"}));
    std::unique_ptr<FmsClient> bob =
        CreateFmsClient(other.BaseUrl().c_str(), true, "", "", "", "bob@example.invalid", "pw");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->Token.Length, 0u);
    // With an empty token the client sends no authorization line, and the service refuses with
    // 401.
    EXPECT_EQ(ThrownCode([&] { bob->ListItems("Sessions/1/"); }), 401);
    EXPECT_TRUE(other.Requests({"Authorization"}).empty());

    // A service whose successful answers are not XML.
    Server broken;
    ASSERT_TRUE(broken.Start(true, {kUser, kAlice, "--broken"}));
    std::unique_ptr<FmsClient> client =
        CreateFmsClient(broken.BaseUrl().c_str(), true, "", "", "", "auth_token", "tok-alice");
    // An answer that is not XML gives an empty token but leaves the client's own token unchanged.
    EXPECT_EQ(client->AuthenticateUser("alice@example.invalid", "p w&+=x").Length, 0u);
    EXPECT_STREQ(client->Token.CStr(), "tok-alice");
    ASSERT_TRUE(broken.WriteItem("Sessions/1/a", "a"));
    EXPECT_EQ(client->ListItems("Sessions/1/").Count(), 0u);
    TestPeers::TempFolder dir;
    ASSERT_TRUE(TestPeers::WriteFile(dir.Path() + "/f", "data"));
    Korvan::File file((dir.Path() + "/f").c_str(), FileMode::Read);
    // The upload still reaches the store even though the answer yields no path.
    EXPECT_EQ(client->CreateItem(&file, "Sessions/1/b").Length, 0u);
    EXPECT_EQ(TestPeers::ReadFile(broken.Store + "/Sessions/1/b"), "data");
}

TEST_F(FmsClientTest, DenseAnswersJustUnderTheCapStayWithinTheMemoryGoal)
{
    using Call = std::string (*)(const std::string& baseUrl);
    // Both calls are capture-free lambdas, so they convert to the plain function pointer Call.
    Call list = [](const std::string& baseUrl) {
        std::string found;
        std::unique_ptr<FmsClient> client =
            CreateFmsClient(baseUrl.c_str(), true, "", "", "", "auth_token", "tok-alice");
        for (const ItemLink& link : client->ListItems("Sessions/12/"))
            found += (found.empty() ? "" : " ") + std::string(link.VirtualPath.CStr());
        return found;
    };
    Call login = [](const std::string& baseUrl) {
        return std::string(
            CreateFmsClient(baseUrl.c_str(), true, "", "", "", "alice@example.invalid", "p w&+=x")->Token.CStr());
    };
    struct Case {
        const char* Name;
        Call Run;
        const char* Filler;
        const char* Found;
    } cases[] = {
        {"items among empty links", list, "<ItemLink/>", "Sessions/12/a.dat Sessions/12/b.dat"},
        {"items among empty elements", list, "<a/>", "Sessions/12/a.dat Sessions/12/b.dat"},
        // Links with something in them, more than any real answer of that size holds.
        {"too many links", list, "<ItemLink><a/></ItemLink>", ""},
        {"a token followed by empty elements", login, "<a/>", "tok-alice"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Server dense;
        // 10 MiB less 1 KiB, just under the cap of an answer.
        ASSERT_TRUE(dense.Start(true, {kUser, kAlice, "--filler", std::string("10484736:") + c.Filler}));
        ASSERT_TRUE(dense.WriteItem("Sessions/12/a.dat", "a"));
        ASSERT_TRUE(dense.WriteItem("Sessions/12/b.dat", "b"));
        // Runs in a child process so that its peak memory is measured apart from the test's own.
        TestMemory::ChildRun run = TestMemory::RunInChild([&] { return c.Run(dense.BaseUrl()); });
        ASSERT_TRUE(run.Finished);
        EXPECT_EQ(run.Output, c.Found);
        // Under a sanitizer the figure counts its shadow memory (and AddressSanitizer's quarantine).
        if (!TestMemory::Sanitized()) {
            EXPECT_LT(run.PeakKiB, TestMemory::AnswerGoalKiB);
        }
    }
    // Only the case with filled links logs the refusal, so across all cases it appears exactly
    // once.
    EXPECT_EQ(log.Count("Item answer holds more than 40960 item links, refused\n"), 1u);
}
