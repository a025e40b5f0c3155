// The listing, release and session tasks against the scripted server and its S3 store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "Base/CommandLine.h"
#include "Server/DownloadMasterClient.h"
#include "Server/DownloadSessionFiles.h"
#include "Server/FileTasks.h"
#include "Server/ListFolderTask.h"
#include "Server/TransferFixture.h"
#include "Support/PeakMemory.h"

using namespace TransferTest;
using TestPeers::FileExists;
using TestPeers::ReadFile;
using TestPeers::WriteFile;

namespace {

// The key pair the store accepts for this suite; listings and session downloads sign with it
// unless a case passes another secret to show a refusal.
const char* const KeyId = "AKIDLIST";
const char* const Secret = "list/secret";

// Dense answers: 10 MiB less 1 KiB, just under the cap of an answer.
constexpr size_t DenseSize = 10484736;

// Used both to fill many-bucket and, through ManyName(ManyFiles - 1), to name the last file,
// f1099.dat, whose request count tells whether a run reached the end.
constexpr int ManyFiles = 1100;

// Zero-padded so key order matches number order: 3 gives f0003.dat and 1099 gives f1099.dat, and
// the session test relies on that order to know which files come before and after a failure. Nine
// characters plus the terminator fit the 16-byte buffer for any value below 10000.
std::string ManyName(int i)
{
    char name[16];
    snprintf(name, sizeof(name), "f%04d.dat", i);
    return name;
}

// Started once per suite and shared by all its tests: the temporary folder, the HTTP peer that
// serves both the S3 store and the web root, and the paths of those two folders.
struct Peers {
    TestPeers::TempFolder Dir;
    TestPeers::Peer Http;
    std::string Store;
    std::string Www;
};

class ReleaseTasksTest : public SharedPeersTest<Peers> {
public:
    static void SetUpTestSuite()
    {
        Peers& p = StartSuite();
        // Each top folder under the store root acts as a bucket and the path below it as the
        // object key, as the listing test's expected keys show.
        p.Store = p.Dir.Sub("s3");
        WriteFile(p.Store + "/list-bucket/a/b.txt", "b");
        WriteFile(p.Store + "/list-bucket/c.bin", "c");
        WriteFile(p.Store + "/list-bucket/sessions/42/a/b.dat", "session data");
        WriteFile(p.Store + "/list-bucket/sessions/42/top.txt", "top");
        // Shares the text prefix sessions/42 with session 42 without being in its folder, so a
        // session download that matched the prefix without its slash would pick it up.
        WriteFile(p.Store + "/list-bucket/sessions/420/other.txt", "not this session");
        // A folder with no files: session 43 lists only a folder entry, which the session test
        // expects to succeed with nothing fetched.
        p.Dir.Sub("s3/list-bucket/sessions/43/empty");
        p.Www = p.Dir.Sub("www");
        TestPeers::HttpPeerOptions options;
        options.WebRoot = p.Www;
        options.S3Root = p.Store;
        options.S3Keys = {{KeyId, Secret}};
        // A bucket whose answer never ends, for the test of the answer cap.
        options.S3EndlessBuckets = {"endless-bucket"};
        // The same two session files among empty elements, among empty keys, and among keys
        // that no S3 listing of that size could hold.
        for (const char* bucket : {"dense-a", "dense-key", "dense-flood"}) {
            WriteFile(p.Store + "/" + bucket + "/sessions/7/x.dat", "x data");
            WriteFile(p.Store + "/" + bucket + "/sessions/7/sub/y.dat", "y data");
        }
        // More session files than one run fetches.
        for (int i = 0; i < ManyFiles; ++i) WriteFile(p.Store + "/many-bucket/sessions/8/" + ManyName(i), "many");
        // Each dense entry joins the bucket, the answer size and the element its listing is filled
        // with, as in dense-a:10484736:<a/>.
        std::string size = std::to_string(DenseSize);
        options.S3DenseBuckets = {
            "dense-a:" + size + ":<a/>", "dense-key:" + size + ":<Key/>", "dense-flood:" + size + ":<Key>k</Key>"};
        ASSERT_TRUE(TestPeers::StartHttpPeer(p.Http, p.Dir.Sub("http"), options));
    }

protected:
    // The bucket goes in the host name, as S3's virtual-hosted addressing puts it; the .localhost
    // suffix keeps the request on the loopback peer.
    std::string BucketUrl(const std::string& bucket = "list-bucket")
    {
        return P().Http.HostUrl(bucket + ".s3.amazonaws.com.localhost", "/");
    }

    // A release folder on the server: listing, archives (name -> holds a Tavrin.exe or junk).
    std::string Release(
        const std::string& name, const std::string& listing, const std::vector<std::pair<std::string, bool>>& archives)
    {
        // Writes into the shared web root, so each call needs a name of its own; the failure test
        // numbers its folders f0, f1 and so on.
        std::string folder = P().Www + "/" + name;
        WriteFile(folder + "/GetReleases.php", listing);
        // The release task copies this file into its target, as the newest-archive test checks.
        WriteFile(folder + "/7za.exe", "not a program");
        std::string content = Files.Sub("content-" + name);
        WriteFile(content + "/Tavrin.exe", "client program");
        for (const auto& [archive, good] : archives) {
            std::string path = folder + "/Releases/" + archive;
            // A good archive is built by the 7zz archiver from a folder holding only the client
            // program file; a bad one is plain text that does not unpack.
            if (good) {
                std::filesystem::create_directories(folder + "/Releases");
                EXPECT_EQ(0, TestPeers::RunCommand({"/usr/bin/7zz", "a", path, content + "/Tavrin.exe"}));
            } else {
                WriteFile(path, "this is no archive");
            }
        }
        // The folder's URL under the peer's /files/ path, which the task takes as its server
        // address.
        return P().Http.Url("/files/" + name + "/");
    }
};

// A heap copy from strdup, for task fields that are plain char pointers.
char* Copy(const std::string& text)
{
    return strdup(text.c_str());
}

// The executable's folder, where a session download keeps its listing, set to folder for the
// life of the object: a test that stops early still hands the next one the real folder.
class ScopedExecutableDirectory {
public:
    explicit ScopedExecutableDirectory(const std::string& folder)
    {
        // The whole buffer is saved, not just the string, so the destructor restores it byte for
        // byte.
        memcpy(Saved, ExecutableDirectory, sizeof(Saved));
        // snprintf cuts a longer folder to the buffer size and always ends it with a terminator.
        snprintf(ExecutableDirectory, sizeof(ExecutableDirectory), "%s", folder.c_str());
    }
    ~ScopedExecutableDirectory() { memcpy(ExecutableDirectory, Saved, sizeof(Saved)); }
    ScopedExecutableDirectory(const ScopedExecutableDirectory&) = delete;
    ScopedExecutableDirectory& operator=(const ScopedExecutableDirectory&) = delete;

private:
    // Sized from the global itself, so the copy in both directions covers exactly that array.
    char Saved[sizeof(ExecutableDirectory)];
};

// Lists bucketUrl below prefix with the given key (the suite's by default), as a worker would.
void RunListing(Korvan::ListFolderTask& task, const std::string& bucketUrl, const char* prefix,
    const char* user = KeyId, const char* password = Secret)
{
    // The task keeps the pointer, not a copy, so bucketUrl must outlive the run; it does, since
    // RunLikeWorker returns before this function does.
    task.BucketUrl = bucketUrl.c_str();
    task.Prefix = prefix;
    task.User = user;
    task.Password = password;
    RunLikeWorker(task);
}

// Fetches session sessionId of bucketUrl into target with the suite's key and the given secret.
void RunSession(Korvan::DownloadSessionFiles& task, const std::string& bucketUrl, const std::string& target,
    int32_t sessionId, const char* password = Secret)
{
    // Unlike RunListing, these fields get heap copies, so the caller's strings need not outlive
    // the task.
    task.ServerUrl = Copy(bucketUrl);
    task.TargetFolder = Copy(target);
    task.User = Copy(KeyId);
    task.Password = Copy(password);
    task.SessionId = sessionId;
    RunLikeWorker(task);
}

}  // namespace

TEST_F(ReleaseTasksTest, ListFolderKeepsObjectKeysOnly)
{
    Korvan::ListFolderTask task;
    // An empty prefix lists the whole bucket.
    RunListing(task, BucketUrl(), "");
    ASSERT_EQ(SignedStatusCode(Status::Succeeded), task.Status);
    std::vector<std::string> keys;
    for (const String& key : task.Keys) keys.push_back(key.CStr());
    // Only objects count: the keys come in key order, with session 420's file among them, while
    // folder paths such as a/ appear neither in the keys nor in the log.
    EXPECT_EQ((std::vector<std::string> {
                  "a/b.txt", "c.bin", "sessions/42/a/b.dat", "sessions/42/top.txt", "sessions/420/other.txt"}),
        keys);
    EXPECT_TRUE(Logged.Contains("File: a/b.txt\n"));
    EXPECT_FALSE(Logged.Contains("File: a/\n"));

    struct Case {
        const char* Name;
        std::string Url;
        const char* Prefix;
        const char* User;
        const char* Password;
        Status Expected;
    } cases[] = {
        {"a prefix with no keys", BucketUrl(), "nothing/here/", KeyId, Secret, Status::Succeeded},
        {"a server that is no S3 store", P().Http.Url("/"), "", "", "", Status::Failed},
        {"a wrong secret", BucketUrl(), "", KeyId, "wrong", Status::Failed},
    };
    // Each case runs a fresh task, so its keys start empty; a failing case must still leave none
    // behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Korvan::ListFolderTask other;
        RunListing(other, c.Url, c.Prefix, c.User, c.Password);
        EXPECT_EQ(SignedStatusCode(c.Expected), other.Status);
        EXPECT_EQ(0u, other.Keys.Count());
    }
    // The prefix travels in the listing request's query, and only the first case used this one, so
    // exactly one logged request carries it.
    EXPECT_EQ(1u, TestPeers::LoggedRequests(P().Http, {"prefix=nothing/here/"}).size());
}

TEST_F(ReleaseTasksTest, ReleaseClientChoosesTheNewestArchiveAndUnpacksIt)
{
    std::string listing = "<releases><file>Client_1.2.3.4.7z</file><file>client_1.10.0.0.7Z</file>"
                          "<file>Client_1.9.9.9.7z</file><file>Client_9.9.9.9/../../escape.7z</file>"
                          "<file>readme.txt</file></releases>";
    // Only the newest archive exists on the server, so choosing any other would fail the download.
    std::string server = Release("r1", listing, {{"client_1.10.0.0.7Z", true}});
    std::string target = Files.Sub("client") + "/";
    // The target is cleared before unpacking, so this file must be gone afterwards.
    WriteFile(target + "leftover.txt", "from an earlier run");

    Korvan::DownloadMasterClient task;
    task.ServerUrl = Copy(server);
    task.TargetFolder = Copy(target);
    RunLikeWorker(task);
    ASSERT_EQ(SignedStatusCode(Status::Succeeded), task.Status);
    ASSERT_NE(nullptr, task.ClientPath);
    EXPECT_EQ(target + "Client/Tavrin.exe", task.ClientPath);
    EXPECT_EQ("client program", ReadFile(task.ClientPath));
    EXPECT_FALSE(FileExists(target + "leftover.txt"));
    EXPECT_TRUE(FileExists(target + "/7za.exe"));
    // The entity tag of the downloaded archive is kept beside it, named after the archive.
    EXPECT_TRUE(FileExists(target + "client_1.10.0.0.7Z.etag"));
    // The name with .. is dropped before any request, not refused by the server.
    EXPECT_TRUE(TestPeers::LoggedRequests(P().Http, {"escape"}).empty());
}

TEST_F(ReleaseTasksTest, ReleaseClientFailures)
{
    struct Case {
        const char* name;
        std::string listing;
        std::vector<std::pair<std::string, bool>> archives;
        bool unpackFails;
    } cases[] = {
        {"only 0.0.0.0", "<r><file>Client_0.0.0.0.7z</file></r>", {{"Client_0.0.0.0.7z", true}}, false},
        {"archive missing on the server", "<r><file>Client_2.0.0.0.7z</file></r>", {}, false},
        {"archive does not unpack", "<r><file>Client_3.0.0.0.7z</file></r>", {{"Client_3.0.0.0.7z", false}}, true},
        {"listing is no XML", "<r><file>Client_4.0.0.0.7z</r", {{"Client_4.0.0.0.7z", true}}, false},
    };
    // Every case gets its own release folder, f0 to f3, in the shared web root, while all reuse
    // one target folder.
    int n = 0;
    // The log is shared by all cases, so the expected count of unpacking failures grows only at
    // the case whose archive is junk: 0, 0, 1, 1.
    size_t unpackFailures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string server = Release("f" + std::to_string(n++), c.listing, c.archives);
        Korvan::DownloadMasterClient task;
        task.ServerUrl = Copy(server);
        task.TargetFolder = Copy(Files.Sub("failing") + "/");
        RunLikeWorker(task);
        EXPECT_EQ(SignedStatusCode(Status::Failed), task.Status);
        EXPECT_EQ(nullptr, task.ClientPath);
        unpackFailures += c.unpackFails ? 1 : 0;
        EXPECT_EQ(unpackFailures, Logged.Count("Failed to execute the unpacking command\n"));
    }
}

TEST_F(ReleaseTasksTest, SessionFilesComeFromTheSessionFolderOnly)
{
    std::string exe = Files.Sub("exe") + "/";
    // The session task writes its listing into the executable's folder; pointing that at a test
    // folder lets the test check the file there.
    ScopedExecutableDirectory executable(exe);
    std::string target = Files.Sub("session") + "/";
    Korvan::DownloadSessionFiles task;
    // Session 42 lives under sessions/42/ in the bucket, and files are stored relative to that
    // folder, so sessions/42/a/b.dat lands at a/b.dat.
    RunSession(task, BucketUrl(), target, 42);
    EXPECT_EQ(SignedStatusCode(Status::Succeeded), task.Status);
    EXPECT_EQ("session data", ReadFile(target + "a/b.dat"));
    EXPECT_EQ("top", ReadFile(target + "top.txt"));
    // other.txt belongs to session 420, whose prefix shares the digits 42.
    EXPECT_FALSE(FileExists(target + "other.txt"));
    EXPECT_TRUE(FileExists(exe + "FolderListing.xml"));
    // Log lines name the full key, not the local path.
    EXPECT_TRUE(Logged.Contains("File: sessions/42/a/b.dat\n"));

    struct Case {
        const char* Name;
        const char* Target;
        int32_t SessionId;
        const char* Password;
        Status Expected;
    } cases[] = {
        {"only folder entries: nothing to fetch, still a success", "empty-session", 43, Secret, Status::Succeeded},
        {"a wrong secret", "refused", 42, "wrong", Status::Failed},
    };
    // Session 43 has only a folder entry, which counts as success with nothing fetched; a wrong
    // secret must fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Korvan::DownloadSessionFiles other;
        RunSession(other, BucketUrl(), Files.Sub(c.Target) + "/", c.SessionId, c.Password);
        EXPECT_EQ(SignedStatusCode(c.Expected), other.Status);
    }
}

TEST_F(ReleaseTasksTest, SessionsOfMoreFilesThanOneRunAreFetchedInOrderUntilTheFirstFailure)
{
    ScopedExecutableDirectory executable(Files.Sub("exe") + "/");
    // The same session is fetched twice into two targets: once whole, once with a write that fails
    // partway.
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "the fourth file cannot be written" : "all files");
        std::string target = Files.Sub(blocked ? "blocked" : "many") + "/";
        // A folder where the fourth file belongs fails its download.
        if (blocked) Files.Sub("blocked/" + ManyName(3));
        // The peer's log outlives each run, so the request count for the last file is taken before
        // this run and compared after it.
        size_t lastFetched = TestPeers::LoggedRequests(P().Http, {ManyName(ManyFiles - 1)}).size();
        Korvan::DownloadSessionFiles task;
        RunSession(task, BucketUrl("many-bucket"), target, 8);
        EXPECT_EQ(task.Status, SignedStatusCode(blocked ? Status::Failed : Status::Succeeded));
        // f0002.dat comes before the failure and is saved either way; f0004.dat and the last file
        // come after it and exist only when nothing failed.
        EXPECT_EQ(ReadFile(target + ManyName(2)), "many");
        EXPECT_EQ(FileExists(target + ManyName(4)), !blocked);
        EXPECT_EQ(FileExists(target + ManyName(ManyFiles - 1)), !blocked);
        // !blocked converts to 1 or 0: one new request for the last file when the run went to the
        // end, none when it stopped at the fourth.
        EXPECT_EQ(TestPeers::LoggedRequests(P().Http, {ManyName(ManyFiles - 1)}).size(), lastFetched + !blocked);
    }
    // The count spans both runs, since the log is kept for the whole test: ManyFiles plus 1024
    // gives 2124 File lines for session 8.
    EXPECT_EQ(Logged.Count("File: sessions/8/"), ManyFiles + 1024u);
}

TEST_F(ReleaseTasksTest, ListingsThatNeverEndStopAtTenMebibytes)
{
    std::string exe = Files.Sub("exe") + "/";
    ScopedExecutableDirectory executable(exe);
    // The endless bucket's answer never ends, so each task must stop at the cap instead of reading
    // on.
    std::string endless = P().Http.HostUrl("endless-bucket.s3.amazonaws.com.localhost", "/");

    Korvan::ListFolderTask list;
    RunListing(list, endless, "");
    // The listing fails rather than keeping the keys read before the cap.
    EXPECT_EQ(SignedStatusCode(Status::Failed), list.Status);
    EXPECT_EQ(0u, list.Keys.Count());

    Korvan::DownloadSessionFiles session;
    RunSession(session, endless, Files.Sub("endless-session") + "/", 42);
    EXPECT_EQ(SignedStatusCode(Status::Failed), session.Status);
    // The cut-off listing is not saved as the session's listing file.
    EXPECT_FALSE(FileExists(exe + "FolderListing.xml"));

    Korvan::DownloadMasterClient release;
    // The release listing comes from the peer's /endless/ path, which must hit the cap too.
    release.ServerUrl = Copy(P().Http.Url("/endless/"));
    release.TargetFolder = Copy(Files.Sub("endless-release") + "/");
    RunLikeWorker(release);
    EXPECT_EQ(SignedStatusCode(Status::Failed), release.Status);

    // One cap message per task, from the listing, the session download and the release download;
    // the figure is 10 MiB, 10 * 1024 * 1024.
    EXPECT_EQ(3u, Logged.Count("Answer reaches the limit of 10485760 bytes, transfer stopped: "));
}

TEST_F(ReleaseTasksTest, DenseListingsJustUnderTheCapStayWithinTheMemoryGoal)
{
    ScopedExecutableDirectory executable(Files.Sub("exe") + "/");

    // Each factory returns a closure to be run in a child later; the closure reports the task's
    // status code followed by the keys it kept, in order.
    auto listKeys = [this](const std::string& bucket) {
        return [this, bucket] {
            Korvan::ListFolderTask task;
            RunListing(task, BucketUrl(bucket), "sessions/7/");
            std::string found = std::to_string(task.Status.load()) + ":";
            for (const String& key : task.Keys) found += std::string(" ") + key.CStr();
            return found;
        };
    };
    // The target folder is created here, in the test process, so the child only downloads into it.
    auto fetchSession = [this](const std::string& bucket) {
        std::string target = Files.Sub("session-" + bucket) + "/";
        return [this, bucket, target] {
            Korvan::DownloadSessionFiles task;
            RunSession(task, BucketUrl(bucket), target, 7);
            return std::to_string(task.Status.load()) + ": " + ReadFile(target + "x.dat") + ", " +
                ReadFile(target + "sub/y.dat");
        };
    };
    auto fetchRelease = [this](const std::string& name, const std::string& filler) {
        std::string pad(DenseSize / 3 / filler.size() * filler.size(), ' ');
        // The pad starts as spaces and is overwritten filler by filler; its size is a multiple of
        // the filler, so no copy is cut short.
        for (size_t at = 0; at < pad.size(); at += filler.size()) pad.replace(at, filler.size(), filler);
        std::string listing = "<releases>" + pad + "<file>Client_1.0.0.0.7z</file>" + pad +
            "<file>Client_2.0.0.0.7z</file>" + pad + "</releases>";
        std::string server = Release(name, listing, {{"Client_2.0.0.0.7z", true}});
        std::string target = Files.Sub("release-" + name) + "/";
        return [server, target] {
            Korvan::DownloadMasterClient task;
            task.ServerUrl = Copy(server);
            task.TargetFolder = Copy(target);
            RunLikeWorker(task);
            return std::to_string(task.Status.load()) + ": " + (task.ClientPath ? task.ClientPath : "");
        };
    };

    // Release targets are Files.Sub("release-" + name), so each expected client path is this
    // prefix, the name and the unpacked client's path.
    std::string client = Files.Path() + "/release-";
    // The flood bucket's listing holds more keys than the task accepts, so it ends with no keys;
    // the session runs have no flood case.
    struct Case {
        const char* Name;
        std::function<std::string()> Run;
        std::string Found;
    } cases[] = {
        {"S3 listing among empty elements", listKeys("dense-a"), "2: sessions/7/sub/y.dat sessions/7/x.dat"},
        {"S3 listing among empty keys", listKeys("dense-key"), "2: sessions/7/sub/y.dat sessions/7/x.dat"},
        {"S3 listing of too many keys", listKeys("dense-flood"), "2:"},
        {"session listing among empty elements", fetchSession("dense-a"), "2: x data, y data"},
        {"session listing among empty keys", fetchSession("dense-key"), "2: x data, y data"},
        {"release listing among empty elements", fetchRelease("dense-a", "<a/>"),
            "2: " + client + "dense-a/Client/Tavrin.exe"},
        {"release listing among empty files", fetchRelease("dense-file", "<file/>"),
            "2: " + client + "dense-file/Client/Tavrin.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The child reports whether it finished, the string the closure returned and its peak
        // memory in KiB.
        TestMemory::ChildRun run = TestMemory::RunInChild(c.Run);
        ASSERT_TRUE(run.Finished);
        EXPECT_EQ(run.Output, c.Found);
        // Under a sanitizer the figure counts its shadow memory (and AddressSanitizer's quarantine).
        if (!TestMemory::Sanitized()) {
            // Each run's peak is checked against the goal for one answer.
            EXPECT_LT(run.PeakKiB, TestMemory::AnswerGoalKiB);
        }
    }
    // Only the flood listing refuses its keys, and it logs the refusal once.
    EXPECT_EQ(Logged.Count(" keys, refused\n"), 1u);
}
