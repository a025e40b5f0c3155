/*
 * Exercises ExtractClientArchive, MoveLegacyInstallation, FindProcessByImagePath and
 * EndClientProcess against real files and processes. The fixture makes a fresh RSA key pair with
 * openssl, writes a secrets file holding the archive password, and copies a 7-Zip binary into the
 * install folder under the name the extractor runs. It also lays out two client versions that
 * differ in every way a delta can. Full and Delta run the demo release builder to sign and pack
 * archives from those versions. Each ExtractionJob points at the install folder, its client
 * subfolder and its version file, so tests can check what remains after success, damaged archives,
 * failed patches and an unwritable version file.
 */
#include "Pellant/ClientInstallation.h"
#include "Base/CommandLine.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Platform/Process.h"
#include "Platform/ProcessList.h"
#include "Platform/ProcessTree.h"
#include "Support/DemoRelease.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The builder reads this password from secrets.json, and every Job passes it too; extraction needs
// both to match.
const char* const Password = "Archive-Pass-1234567";

// Archives made with the bundled release's builder (real 7-Zip, xdelta3 and openssl).
class ClientInstallationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Root = Dir.Path() + "/";
        Install = Root + "install/";
        // A fresh 2048-bit key pair for each test: the private PEM signs archives through --key,
        // and the public PEM's text becomes the job's VerificationKey.
        ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                      "rsa_keygen_bits:2048", "-out", Root + "private.pem"}),
            0);
        ASSERT_EQ(TestPeers::RunCommand({"/usr/bin/openssl", "pkey", "-in", Root + "private.pem", "-pubout", "-out",
                      Root + "public.pem"}),
            0);
        ASSERT_TRUE(
            TestPeers::WriteFile(Root + "secrets.json", std::string("{\"ArchivePassword\": \"") + Password + "\"}"));
        fs::create_directories(Install);
        // The extractor expects 7za.exe in the install folder; here it is the native 7zz binary.
        ASSERT_TRUE(fs::copy_file("/usr/bin/7zz", Install + "7za.exe"));

        // From v1 to v2, Tavrin.exe changes, level.dat gains one byte, old.txt is removed and
        // Media/new.txt is added.
        Version1 = Root + "v1/";
        Version2 = Root + "v2/";
        ASSERT_TRUE(TestPeers::WriteFile(Version1 + "Tavrin.exe", "client one\n"));
        ASSERT_TRUE(TestPeers::WriteFile(Version1 + "Data/level.dat", std::string(5000, 'a')));
        ASSERT_TRUE(TestPeers::WriteFile(Version1 + "Data/old.txt", "dropped\n"));
        ASSERT_TRUE(TestPeers::WriteFile(Version2 + "Tavrin.exe", "client two\n"));
        ASSERT_TRUE(TestPeers::WriteFile(Version2 + "Data/level.dat", std::string(5000, 'a') + "b"));
        ASSERT_TRUE(TestPeers::WriteFile(Version2 + "Data/Media/new.txt", "added\n"));
    }

    std::string Build(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", TestPeers::DemoFolder() + "/build_release.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--secrets", Root + "secrets.json", "--key", Root + "private.pem"});
        // The builder's output goes to builder.log and is printed only when its exit code is not
        // zero.
        EXPECT_EQ(TestPeers::RunCommand(argv, Root + "builder.log"), 0) << TestPeers::ReadFile(Root + "builder.log");
        // The --out value must be the last argument, because it is returned as the archive path.
        return args[args.size() - 1];
    }
    std::string Full(const std::string& source, const std::string& name)
    {
        return Build({"archive", "--source", source, "--out", Root + "release/" + name});
    }
    std::string Delta(const std::string& name)
    {
        return Build({"delta", "--old", Version1, "--new", Version2, "--out", Root + "release/" + name});
    }

    // An empty key means the public PEM is read. To test a job with no key, the caller clears
    // VerificationKey after Job returns.
    ExtractionJob Job(const std::string& archive, const std::string& key = "")
    {
        ExtractionJob job;
        job.ArchivePath = archive.c_str();
        job.ClientFolder = (Install + "Tavrin Client").c_str();
        job.InstallFolder = Install.c_str();
        job.VersionFile = (Install + "version.txt").c_str();
        job.Password = Password;
        job.VerificationKey = (key.empty() ? TestPeers::ReadFile(Root + "public.pem") : key).c_str();
        return job;
    }

    std::string Client() const { return Install + "Tavrin Client/"; }
    // These working folders must never remain after an extraction, whether it succeeds or fails.
    bool Leftovers() const { return fs::exists(Install + "_LastVersion_") || fs::exists(Install + "_DeltaUpdate_"); }

    TestPeers::TempFolder Dir;
    std::string Root, Install, Version1, Version2;
};

}  // namespace

TEST_F(ClientInstallationTest, FullThenDelta)
{
    LogCapture log;
    // The archive is signed with the fixture's key, so the full release installs into the client
    // folder.
    EXPECT_EQ(ExtractClientArchive(Job(Full(Version1, "Client_2026.01.10.1000.7z"))), ExtractionInstalled)
        << log.Text();
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Tavrin.exe"), "client one\n");
    EXPECT_TRUE(log.Contains("Verifying signature and extracting full release ("));

    // The delta's name carries its base version after "_base_". Extraction needs an installed
    // client, so the full release comes first.
    std::string delta = Delta("Client_2026.02.20.2000_base_2026.01.10.1000.7z");
    // An .etag file beside the archive checks that it is removed together with the delta.
    ASSERT_TRUE(TestPeers::WriteFile(delta + ".etag", "\"tag\""));
    EXPECT_EQ(ExtractClientArchive(Job(delta)), ExtractionInstalled) << log.Text();
    // Recorded and used up by the worker itself.
    EXPECT_EQ(TestPeers::ReadFile(Install + "version.txt"), "Client_2026.02.20.2000_base_2026.01.10.1000.7z");
    EXPECT_FALSE(fs::exists(delta) || fs::exists(delta + ".etag"));
    EXPECT_FALSE(fs::exists(Install + "version.txt.pending"));
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Tavrin.exe"), "client two\n");
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Data/level.dat"), std::string(5000, 'a') + "b");
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Data/Media/new.txt"), "added\n");
    EXPECT_FALSE(fs::exists(Client() + "Data/old.txt"));
    EXPECT_FALSE(Leftovers());
    EXPECT_TRUE(
        log.Contains("Moving the new version from " + Install + "_NewVersion_ to " + Install + "Tavrin Client\n"));
    // The new version is built in _NewVersion_ and moved into the client folder, and no working
    // folder remains.
    EXPECT_TRUE(log.Contains("Applying delta patch ("));
    EXPECT_FALSE(fs::exists(Install + "_NewVersion_"));
}

TEST_F(ClientInstallationTest, DeltaFailures)
{
    // No client is installed yet, so there is no base to patch.
    std::string delta = Delta("Client_2026.02.20.2000_base_2026.01.10.1000.7z");
    {
        LogCapture log;
        EXPECT_EQ(ExtractClientArchive(Job(delta)), ExtractionDeltaFailed);
        EXPECT_TRUE(log.Contains("ERROR: Trying to apply delta update but can't find last full client version\n"));
    }
    // A client that differs from the delta's base: xdelta3 refuses, and the client stays as it was.
    fs::copy(Version1, Client(), fs::copy_options::recursive);
    ASSERT_TRUE(TestPeers::WriteFile(Client() + "Data/level.dat", "edited by the user"));
    LogCapture log;
    EXPECT_EQ(ExtractClientArchive(Job(delta)), ExtractionDeltaFailed);
    EXPECT_TRUE(log.Contains("ERROR: Failed to apply delta patch (")) << log.Text();
    // After the failed patch, every file of the edited client is unchanged, including old.txt,
    // which v2 drops.
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Data/level.dat"), "edited by the user");
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Tavrin.exe"), "client one\n");
    EXPECT_TRUE(fs::exists(Client() + "Data/old.txt"));
    EXPECT_FALSE(Leftovers());
    EXPECT_FALSE(fs::exists(Install + "_NewVersion_"));
}

// A version file that cannot be written undoes the exchange: the client before it stays, or
// none when there was none, and the installation fails as a full one does, also for a delta.
TEST_F(ClientInstallationTest, UnwritableRecordLeavesThePreviousClient)
{
    // The full archive is built from v2, so both the full and the delta installation target the
    // same version.
    std::string full = Full(Version2, "Client_2026.02.20.2000.7z");
    std::string delta = Delta("Client_2026.02.20.2000_base_2026.01.10.1000.7z");
    for (bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "delta onto a client" : "full without a client");
        fs::remove_all(Client());
        if (installed) fs::copy(Version1, Client(), fs::copy_options::recursive);
        // A non-empty folder occupying version.txt.tmp makes the version file write fail.
        fs::create_directories(Install + "version.txt.tmp/held");
        LogCapture log;
        // Even for a delta, a failed version record reports ExtractionFullFailed.
        EXPECT_EQ(ExtractClientArchive(Job(installed ? delta : full)), ExtractionFullFailed);
        EXPECT_TRUE(log.Contains("ERROR: Failed to write the version file " + Install + "version.txt: ")) << log.Text();
        if (installed)
            EXPECT_EQ(TestPeers::ReadFile(Client() + "Tavrin.exe"), "client one\n");
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(Install + "Tavrin Client")));
        EXPECT_FALSE(fs::exists(Install + "version.txt"));
        EXPECT_FALSE(fs::exists(Install + "version.txt.pending"));
        EXPECT_FALSE(fs::exists(Install + "_NewVersion_") || Leftovers());
        // The archive is kept after the failure, unlike a delta that installs.
        EXPECT_TRUE(fs::exists(installed ? delta : full));
        fs::remove_all(Install + "version.txt.tmp");
    }
}

TEST_F(ClientInstallationTest, EveryArchiveIsVerified)
{
    std::string good = Full(Version1, "Client_2026.01.10.1000.7z");
    // A version name at or below the old cut-off is verified all the same.
    std::string old = Root + "release/Client_2017.12.01.1000.7z";
    std::string bytes = TestPeers::ReadFile(good);
    // Flipping one bit in the middle of the file breaks its signature while keeping its size.
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_TRUE(TestPeers::WriteFile(old, bytes));
    // A tampered archive is refused before anything of the installed client is touched.
    fs::copy(Version2, Client(), fs::copy_options::recursive);
    {
        LogCapture log;
        EXPECT_EQ(ExtractClientArchive(Job(old)), ExtractionArchiveDamaged);
        EXPECT_TRUE(log.Contains("ERROR: Failed to extract full (" + old + ") release to: "));
        EXPECT_EQ(TestPeers::ReadFile(Client() + "Tavrin.exe"), "client two\n");
        EXPECT_FALSE(fs::exists(Install + "_NewVersion_"));
    }
    // Without a key nothing is unpacked and the installed client stays.
    ExtractionJob job = Job(good);
    // Cleared after Job, because an empty key passed to Job would load the public PEM instead.
    job.VerificationKey = "";
    LogCapture log;
    EXPECT_EQ(ExtractClientArchive(job), ExtractionFullFailed);
    EXPECT_TRUE(log.Contains("WARNING: couldn't load verification key, can't check archive signature!\n"));
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Tavrin.exe"), "client two\n");
}

TEST_F(ClientInstallationTest, LegacyInstallation)
{
    // The legacy layout sits one level above the install folder: install is "deve/" inside
    // oldRoot.
    std::string oldRoot = Root + "Korvan/tavrin/";
    std::string install = oldRoot + "deve/";
    String client = (install + "Tavrin Client").c_str();
    auto legacy = [&] {
        // Each file holds its own relative path as content, so a moved file shows where it came
        // from.
        for (const char* file : {"Tavrin Client/Tavrin.exe", "version.txt", "Media/a.png", "Release/x.7z", "tavrin.cfg",
                 "tavrin.log", "7za.exe", "7za.exe.etag", "last_output_log.txt"})
            ASSERT_TRUE(TestPeers::WriteFile(oldRoot + file, file));
    };
    legacy();
    fs::create_directories(install);
    MoveLegacyInstallation(install.c_str(), client, (install + "version.txt").c_str());
    // The client, version file and Media are moved into the install folder; none of the listed
    // entries remains at the old root.
    EXPECT_EQ(TestPeers::ReadFile(install + "Tavrin Client/Tavrin.exe"), "Tavrin Client/Tavrin.exe");
    EXPECT_EQ(TestPeers::ReadFile(install + "version.txt"), "version.txt");
    EXPECT_EQ(TestPeers::ReadFile(install + "Media/a.png"), "Media/a.png");
    for (const char* gone : {"Tavrin Client", "version.txt", "Media", "Release", "tavrin.cfg", "tavrin.log", "7za.exe",
             "7za.exe.etag", "last_output_log.txt"})
        EXPECT_FALSE(fs::exists(oldRoot + gone)) << gone;

    // Both layouts: the legacy one is deleted, the new one kept.
    legacy();
    // The install folder still holds the client moved by the first run; the legacy copy, marked
    // "legacy", must be deleted rather than moved over it.
    ASSERT_TRUE(TestPeers::WriteFile(oldRoot + "Tavrin Client/Tavrin.exe", "legacy"));
    MoveLegacyInstallation(install.c_str(), client, (install + "version.txt").c_str());
    EXPECT_EQ(TestPeers::ReadFile(install + "Tavrin Client/Tavrin.exe"), "Tavrin Client/Tavrin.exe");
    EXPECT_FALSE(
        fs::exists(oldRoot + "Tavrin Client") || fs::exists(oldRoot + "version.txt") || fs::exists(oldRoot + "Media"));
}

TEST(RunningClientTest, FoundByItsPathAndEndedWithItsChildren)
{
    TestPeers::TempFolder dir;
    std::string client = dir.Sub("Tavrin Client") + "/Tavrin.exe";
    std::string other = dir.Sub("elsewhere") + "/Tavrin.exe";
    // Two copies of /bin/sh at different paths, so only the image path can tell the processes
    // apart.
    ASSERT_TRUE(fs::copy_file("/bin/sh", client));
    ASSERT_TRUE(fs::copy_file("/bin/sh", other));
    Platform::SpawnOptions options;
    options.NewProcessGroup = true;
    // The "client" starts a child of its own that must end with it.
    auto running = Platform::Process::Start({client, "-c", "sleep 600 & wait"}, options);
    auto unrelated = Platform::Process::Start({other, "-c", "exec sleep 600"});
    ASSERT_TRUE(running && unrelated);
    std::vector<pid_t> children;
    // Waits until the background sleep appears; it must be the client's only descendant.
    TestWait::Until([&] {
        children = Platform::DescendantProcessIds(running->Id());
        return !children.empty();
    });
    ASSERT_EQ(children.size(), 1u);

    EXPECT_EQ(FindProcessByImagePath(client.c_str()), static_cast<uint32_t>(running->Id()));
    // A path through ".." still resolves to the running client.
    EXPECT_EQ(FindProcessByImagePath((dir.Path() + "/Tavrin Client/../Tavrin Client/Tavrin.exe").c_str()),
        static_cast<uint32_t>(running->Id()));
    EXPECT_EQ(FindProcessByImagePath((dir.Path() + "/nowhere/Tavrin.exe").c_str()), 0u);

    // Ending the client also ends its child, but the unrelated process keeps running.
    EXPECT_TRUE(EndClientProcess(static_cast<uint32_t>(running->Id())));
    EXPECT_TRUE(running->Wait(TestWait::GenerousMs));
    EXPECT_TRUE(Platform::WaitForProcessEnd(children[0], TestWait::GenerousMs));
    EXPECT_FALSE(unrelated->HasEnded());
    unrelated->Kill();
    // Once the client has ended, looking it up by its path gives 0 again.
    EXPECT_EQ(FindProcessByImagePath(client.c_str()), 0u);
}
