// The workflow from the network check to the client start, run in this process on the
// headless back end against the bundled release's server and real archives.
#include "Base/CommandLine.h"
#include "Base/FileSystem.h"
#include "Base/TaskPool.h"
#include "Base/Timer.h"
#include "Pellant/ClientUpdate.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/KorvanPellantDlg.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/SelfUpdate.h"
#include "Platform/Process.h"
#include "Platform/UiHeadless.h"
#include "Support/DemoRelease.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/ProxyEnvironment.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// InstallOldClient installs this version. The server offers NewClient, so a run that starts from
// OldClient gets a delta update.
const char* const OldClient = "2026.01.10.1000";
const char* const NewClient = "2026.02.20.2000";

// Returns the log's path, not its text. A non-zero exit is recorded as a failure that shows the
// tool's log.
std::string RunTool(const std::vector<std::string>& argv, const std::string& log)
{
    EXPECT_EQ(TestPeers::RunCommand(argv, log), 0) << TestPeers::ReadFile(log);
    return log;
}

// The release is built once per test program.
const std::string& Release()
{
    static TestPeers::TempFolder folder;
    static bool built = false;
    // The first call builds the release, and every later call returns the same folder. built is
    // set even if the tool failed, so the build is not tried again.
    if (!built) {
        RunTool({"/usr/bin/python3", TestPeers::DemoFolder() + "/build_release.py", "release", "--build",
                    PELLANT_BINARY_DIR, "--out", folder.Path()},
            folder.Path() + "/build.log");
        built = true;
    }
    return folder.Path();
}

// Each line becomes one argument, with its newline removed. A missing file gives an empty vector.
std::vector<std::string> ReadArguments(const std::string& path)
{
    std::vector<std::string> args;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
}

// SetUp copies the served tree into this test's folder and starts the server on it. Only then does
// it generate and load the deployment, because the server's port is needed for that step. Options
// are parsed, localization and timers are set up, and the task pool is started last. TearDown
// undoes these steps in the opposite order.
class UpdateWorkflowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Root = Dir.Path() + "/";
        // Each test serves its own copy, so tests that overwrite served files leave the shared
        // release untouched.
        fs::copy(Release() + "/www", Root + "www", fs::copy_options::recursive);
        ASSERT_TRUE(TestPeers::StartDemoReleaseServer(Server, Dir.Sub("server"), Root + "www",
            Release() + "/tls/server.pem", Release() + "/tls/server.key", Release() + "/launcher/deployment.cfg"));
        RunTool({"/usr/bin/python3", TestPeers::DemoFolder() + "/build_release.py", "deployment", "--out", Release(),
                    "--port", std::to_string(Server.Port)},
            Root + "deployment.log");
        ASSERT_TRUE(LoadDeployment(String((Release() + "/launcher/deployment.cfg").c_str())));

        // The application-data folder is read once per process: every test empties it.
        static TestPeers::TempFolder home;
        setenv("XDG_DATA_HOME", home.Path().c_str(), 1);
        fs::remove_all(home.Path() + "/Korvan");
        // The demo client writes the arguments it was started with into this file, which
        // ClientArguments reads.
        setenv("DEMO_CLIENT_OUTPUT", (Root + "client-arguments.txt").c_str(), 1);
        setenv("DEMO_CLIENT_NO_WINDOW", "1", 1);
        // The launcher as its newest version, so that it finds itself up to date.
        Launcher = Dir.Sub("launcher") + "/Pellant";
        // The launcher file is a copy of the newest served launcher, so the self-update check
        // finds nothing newer.
        fs::copy_file(Root + "www/tavrin/deve/client/" + NewestLauncher(), Launcher);
        // "-certs" makes the launcher trust the release's CA for the local TLS server. "-user" and
        // "-pw" are the credentials that the fresh-install test expects to reach the client.
        Options({"-no-proxy", "-certs", Release() + "/tls/ca.pem", "-user", "anna", "-pw", "Secret Word"});
        InitLocalization(LanguageEnglish);
        InitTimer();
        Env = std::make_unique<Environment>();
        Env->DisplayDevices.Add(DisplayDevice());
        InitTasks();
        // The whole workflow runs inside one modal loop, so this limit covers every download and
        // every extraction.
        Backend.SetLoopLimit(std::chrono::seconds(90));
    }

    void TearDown() override
    {
        // The task pool stops first, so no worker is still running when the environment and the
        // deployment are freed.
        ShutdownTasks();
        // Problems the backend recorded during the run count as failures here, after the test
        // body.
        for (const std::string& problem : Backend.Problems()) ADD_FAILURE() << problem;
        Env.reset();
        FreeLocalization();
        ResetDeployment();
        FreeCommandLineBuffers();
    }

    // Returns the first file in the folder whose name starts with "Pellant_". Directory order is
    // unspecified, so this assumes there is only one such file. It returns "" when there is none.
    static std::string NewestLauncher()
    {
        for (const auto& entry : fs::directory_iterator(Release() + "/www/tavrin/deve/client"))
            if (entry.path().filename().string().rfind("Pellant_", 0) == 0) return entry.path().filename().string();
        return "";
    }

    // Parses the given arguments as a fresh command line. Launcher is inserted as argv[0], and the
    // argv pointers point into args, which lives until the parse returns.
    void Options(std::vector<std::string> args)
    {
        FreeCommandLineBuffers();
        args.insert(args.begin(), Launcher);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        ParseCommandLineArgs(static_cast<int>(argv.size()), argv.data());
    }

    // The proxy list is refreshed before each dialog, because tests change options and environment
    // variables beforehand.
    int RunDialog()
    {
        Env->UpdateProxyList();
        CKorvanPellantDlg dialog(Env.get());
        return dialog.DoModal();
    }

    // Concatenation assumes InstallFolder ends with '/'. The tests that set it add one.
    std::string Install() const { return std::string(Env->InstallFolder.CStr()); }
    std::string Client() const { return Install() + "Tavrin Client/"; }

    // version.txt holds the archive name, not the bare version. ReadInstalledClientVersion reduces
    // that name to OldClient.
    void InstallOldClient()
    {
        fs::create_directories(Client());
        fs::copy(Release() + "/client-" + OldClient, Client(), fs::copy_options::recursive);
        ASSERT_TRUE(TestPeers::WriteFile(Install() + "version.txt", std::string("Client_") + OldClient + ".7z"));
    }

    // The client's arguments once it has written them.
    std::vector<std::string> ClientArguments()
    {
        // The client renames its finished record into place.
        TestWait::Until([this] { return TestPeers::FileExists(Root + "client-arguments.txt"); });
        // Reached only after the wait, so the file read here is complete.
        return ReadArguments(Root + "client-arguments.txt");
    }

    ScopedProxyEnvironment ProxyVariables;
    TestPeers::TempFolder Dir;
    std::string Root;
    std::string Launcher;
    TestPeers::Peer Server;
    Ui::HeadlessBackend Backend;
    std::unique_ptr<Environment> Env;
};

}  // namespace

TEST_F(UpdateWorkflowTest, FreshInstallStartsTheClientWithItsArguments)
{
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::IDOK) << log.Text();
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), std::string("Client_") + NewClient + ".7z");
    EXPECT_EQ(TestPeers::ReadFile(Client() + "version-info.txt"), std::string("Demo client ") + NewClient + "\n");
    EXPECT_FALSE(TestPeers::FileExists(Install() + "Release/Client_" + NewClient + ".7z"));
    EXPECT_FALSE(TestPeers::FileExists(Install() + "Release/Client_" + std::string(NewClient) + ".7z.etag"));
    EXPECT_TRUE(log.Contains("\tPellant is up to date\n"));
    EXPECT_TRUE(log.Contains("Client downloaded, extracted and started successfully.\n"));
    // The query named no installed version but "0.0.0.0".
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"getlatestversion.php", "curVer=0.0.0.0"}).size(), 1u);

    // The expected layout is four fixed leading arguments, "-pw" followed by its value somewhere
    // in the middle, and "-launcher" followed by this executable's path as the last two.
    std::vector<std::string> args = ClientArguments();
    std::string release = "https://127.0.0.1:" + std::to_string(Server.Port) + "/tavrin/deve/";
    ASSERT_GE(args.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
        (std::vector<std::string> {"-silent-crashes", "-updateurl", release, "-backend"}));
    auto at = std::find(args.begin(), args.end(), "-pw");
    ASSERT_NE(at, args.end());
    EXPECT_EQ(*(at + 1), "Secret Word");
    EXPECT_EQ(args[args.size() - 2], "-launcher");
    EXPECT_EQ(args.back(), std::string(ExecutableDirectory) + ExecutableName);
    // The password is passed to the client but never appears in the log.
    EXPECT_FALSE(log.Contains("Secret Word"));
}

TEST_F(UpdateWorkflowTest, DeltaUpdateFromTheInstalledVersion)
{
    InstallOldClient();
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::IDOK) << log.Text();
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"_base_" + std::string(OldClient) + ".7z"}).size(), 1u);
    EXPECT_TRUE(log.Contains("Applying delta patch ("));
    EXPECT_EQ(TestPeers::ReadFile(Client() + "version-info.txt"), std::string("Demo client ") + NewClient + "\n");
    EXPECT_TRUE(TestPeers::FileExists(Client() + "Data/Media/added.txt"));
    EXPECT_FALSE(TestPeers::FileExists(Client() + "Data/only-in-first.txt"));
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"),
        std::string("Client_") + NewClient + "_base_" + OldClient + ".7z");
    EXPECT_FALSE(ClientArguments().empty());
}

TEST_F(UpdateWorkflowTest, FailingDeltaThenRepairByFullDownload)
{
    InstallOldClient();
    ASSERT_TRUE(TestPeers::WriteFile(Client() + "Data/level.dat", "changed by hand"));
    Backend.AnswerMessageBox(Ui::IDYES, "Configuration error");
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::IDOK) << log.Text();
    EXPECT_TRUE(log.Contains("ERROR: Failed to apply delta patch ("));
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"getlatestversion.php", "curVer=0.0.0.0"}).size(), 1u);
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), std::string("Client_") + NewClient + ".7z");
    // The repair restores the edited file to the release's content.
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Data/level.dat"),
        TestPeers::ReadFile(Release() + "/client-" + NewClient + "/Data/level.dat"));
}

TEST_F(UpdateWorkflowTest, RepairThatCannotBeDownloadedKeepsTheInstalledClient)
{
    // An installed client whose executable fails its check: the repair's full archive is gone
    // from the server, so the client it was to replace stays as it is.
    fs::create_directories(Client());
    fs::copy(Release() + "/client-" + NewClient, Client(), fs::copy_options::recursive);
    std::string version = std::string("Client_") + NewClient + ".7z";
    ASSERT_TRUE(TestPeers::WriteFile(Install() + "version.txt", version));
    std::string exe = TestPeers::ReadFile(Client() + "Tavrin.exe");
    // Flipping one bit in the middle changes the executable's content but not its size.
    exe[exe.size() / 2] ^= 1;
    ASSERT_TRUE(TestPeers::WriteFile(Client() + "Tavrin.exe", exe));
    // The "fail" file in the server's folder lists paths the server will refuse. Here it lists the
    // full archive that the repair would fetch.
    ASSERT_TRUE(TestPeers::WriteFile(Server.Folder + "/fail", "/tavrin/deve/client/" + version + "\n"));
    Backend.AnswerMessageBox(Ui::IDYES, "Security warning");
    Backend.AnswerMessageBox(Ui::IDNO, "Download error");
    LogCapture log;
    // Yes to the security warning starts the repair, and No to the download error ends the run.
    // The executable and version.txt must both be unchanged.
    EXPECT_EQ(RunDialog(), Ui::QuitResult) << log.Text();
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"getlatestversion.php", "curVer=0.0.0.0"}).size(), 1u);
    EXPECT_EQ(TestPeers::ReadFile(Client() + "Tavrin.exe"), exe);
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), version);
}

// The served 7za.exe is replaced with an unsigned binary. Answering No to the security warning
// ends the run before the tool is kept or the client is extracted.
TEST_F(UpdateWorkflowTest, UntrustedToolIsNeverRun)
{
    // An unsigned tool in place of the signed one.
    fs::copy_file("/usr/bin/7zz", Root + "www/tavrin/deve/7za.exe", fs::copy_options::overwrite_existing);
    Backend.AnswerMessageBox(Ui::IDNO, "Security warning");
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::QuitResult) << log.Text();
    EXPECT_FALSE(TestPeers::FileExists(Install() + "7za.exe"));
    EXPECT_FALSE(TestPeers::FileExists(Client() + "Tavrin.exe"));
}

TEST_F(UpdateWorkflowTest, UntrustedToolIsFetchedAfreshOnlyOnce)
{
    // "Continue" fetches the tool once more; a fresh copy that fails as well ends the run with
    // the error message, without a third download and without running either copy.
    fs::copy_file("/usr/bin/7zz", Root + "www/tavrin/deve/7za.exe", fs::copy_options::overwrite_existing);
    Backend.AnswerMessageBox(Ui::IDYES, "Security warning");
    Backend.AnswerMessageBox(Ui::IDOK, "Configuration error");
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::QuitResult) << log.Text();
    // Exactly two downloads are expected: the first and the single fresh fetch. Both copies fail,
    // and two message boxes are shown.
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"/tavrin/deve/7za.exe"}).size(), 2u);
    EXPECT_EQ(Backend.MessageBoxes().size(), 2u);
    EXPECT_TRUE(log.Contains("failed its signature check as well\n"));
    EXPECT_FALSE(TestPeers::FileExists(Install() + "7za.exe"));
    EXPECT_FALSE(TestPeers::FileExists(Client() + "Tavrin.exe"));
}

TEST_F(UpdateWorkflowTest, UntrustedToolKeptByItsEntityTagIsReplacedByAFreshCopy)
{
    // A damaged local tool whose entity tag still matches the server's: the client download
    // keeps it (304), and a fetch without the tag, before anything is asked, brings the signed one.
    std::string served = Root + "www/tavrin/deve/7za.exe";
    // The copy of the release has new file times: tag the tool again, as the release build does.
    RunTool({"/usr/bin/python3", TestPeers::DemoFolder() + "/build_release.py", "tag", served}, Root + "tag.log");
    // The tag is stored as a quoted string inside quotes, for example "\"abc\"". open finds the
    // opening "\" and close finds the closing \"". Taking the substring from open+3 with length
    // close-open-3 gives abc, which is quoted again to form the tag.
    std::string record = TestPeers::ReadFile(Root + "www/tavrin/deve/.7za.exe.etag");
    size_t open = record.find("\"\\\"");
    size_t close = record.find("\\\"\"", open + 1);
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << record;
    std::string etag = "\"" + record.substr(open + 3, close - open - 3) + "\"";
    // The unsigned local tool sits beside the server's current tag. The first request therefore
    // carries If-None-Match and keeps the local copy.
    ASSERT_TRUE(TestPeers::WriteFile(Install() + "7za.exe", TestPeers::ReadFile("/usr/bin/7zz")));
    ASSERT_TRUE(TestPeers::WriteFile(Install() + "7za.exe.etag", etag));
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::IDOK) << log.Text();
    std::vector<std::string> requests = TestPeers::LoggedRequests(Server, {"/tavrin/deve/7za.exe"});
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("If-None-Match"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[1].find("If-None-Match"), std::string::npos) << requests[1];
    // The fresh copy is fetched before any question is asked, so no message box appears and the
    // served signed tool ends up installed.
    EXPECT_TRUE(Backend.MessageBoxes().empty());
    EXPECT_EQ(TestPeers::ReadFile(Install() + "7za.exe"), TestPeers::ReadFile(served));
    EXPECT_EQ(TestPeers::ReadFile(Install() + "version.txt"), std::string("Client_") + NewClient + ".7z");
}

TEST_F(UpdateWorkflowTest, SelfUpdateRefusesAnUnsignedLauncher)
{
    // This launcher is older than the one offered, and the offered one carries no signature.
    fs::copy_file(Release() + "/launcher/Pellant", Launcher, fs::copy_options::overwrite_existing);
    Env->OwnExePath = Launcher.c_str();
    std::string offered = Root + "www/tavrin/deve/client/" + NewestLauncher();
    // The offered launcher is replaced by the unsigned build output. The self-update starts but
    // the download fails its signature check, and answering No ends the run.
    fs::copy_file(PELLANT_BINARY_DIR "/Pellant", offered, fs::copy_options::overwrite_existing);
    std::string before = TestPeers::ReadFile(Launcher);
    Backend.AnswerMessageBox(Ui::IDNO);
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::QuitResult) << log.Text();
    EXPECT_TRUE(log.Contains("\tStarting auto update from 2026.01.01.1 to "));
    EXPECT_TRUE(log.Contains("failed its signature check"));
    EXPECT_EQ(TestPeers::ReadFile(Launcher), before);
    // No ".new" or ".old" file may be left beside the launcher after a refused update.
    EXPECT_FALSE(TestPeers::FileExists(Launcher + ".new") || TestPeers::FileExists(Launcher + ".old"));
}

// An older launcher that may not update itself in this run goes on with the client: another
// launcher holds its folder, or the download has no name to go to.
TEST_F(UpdateWorkflowTest, SkippedSelfUpdateGoesOnWithTheClient)
{
    fs::copy_file(Release() + "/launcher/Pellant", Launcher, fs::copy_options::overwrite_existing);
    Env->OwnExePath = Launcher.c_str();
    struct Case {
        const char* Name;
        bool Allowed;
        size_t LauncherQueries;
    };
    // When self-update is not allowed, no launcher query is made. When it is allowed but the
    // download name is taken, the query runs but the download never starts.
    const Case cases[] = {{"folder held by another launcher", false, 0}, {"download name taken", true, 1}};
    // A folder under the download's name cannot be deleted as a file.
    ASSERT_TRUE(TestPeers::WriteFile(Launcher + ".new/inside", "x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The arguments file and the request log are cleared for each case, so each case's checks
        // see only its own run.
        fs::remove(Root + "client-arguments.txt");
        fs::remove(Server.Folder + "/requests.log");
        Env->SelfUpdateAllowed = c.Allowed;
        LogCapture log;
        EXPECT_EQ(RunDialog(), Ui::IDOK) << log.Text();
        EXPECT_TRUE(log.Contains("\tSkipping the self-update in this run"));
        EXPECT_EQ(TestPeers::LoggedRequests(Server, {"startsWith=Pellant_"}).size(), c.LauncherQueries);
        EXPECT_TRUE(TestPeers::LoggedRequests(Server, {"downloadlatestpcpellant.php"}).empty());
        EXPECT_FALSE(ClientArguments().empty());
        EXPECT_TRUE(Backend.MessageBoxes().empty());
    }
}

TEST_F(UpdateWorkflowTest, RunningClientIsEndedWithConsent)
{
    InstallOldClient();
    // The unrelated "sleep" process must survive. Only the process that runs from the client
    // folder should be ended.
    auto running = Platform::Process::Start({"/bin/sleep", "30"});
    ASSERT_TRUE(running);
    // A client that runs from the install folder: the same program under the client's name.
    fs::remove(Client() + "Tavrin.exe");
    fs::copy_file("/bin/sleep", Client() + "Tavrin.exe");
    fs::permissions(Client() + "Tavrin.exe", fs::perms::owner_exec, fs::perm_options::add);
    auto client = Platform::Process::Start({Client() + "Tavrin.exe", "30"});
    ASSERT_TRUE(client);
    // Yes to "Update not possible" ends the client that is running from the install folder.
    Backend.AnswerMessageBox(Ui::IDYES, "Update not possible");
    // The replaced executable no longer matches the delta's base: the repair follows.
    Backend.AnswerMessageBox(Ui::IDYES, "Configuration error");
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::IDOK) << log.Text();
    // The client must end within the generous wait, while the unrelated process keeps running
    // until it is killed at the end.
    EXPECT_TRUE(client->Wait(TestWait::GenerousMs));
    EXPECT_FALSE(running->HasEnded());
    EXPECT_FALSE(ClientArguments().empty());
    running->Kill();
}

TEST_F(UpdateWorkflowTest, UnrenamableLauncherStartsTheVerifiedUpdateHelper)
{
    // The running file cannot be renamed: here it does not exist under its name at all.
    Launcher = Dir.Sub("gone") + "/Pellant";
    Env->OwnExePath = Launcher.c_str();
    Env->InstallFolder = (Dir.Sub("install") + "/").c_str();
    fs::copy_file(Release() + "/keys/Tavrin.exe", Root + "www/NewAutoUpdateHelper.exe");
    // The helper (the demo client under its name) records its arguments; then this run is over.
    std::thread quit([this] {
        TestWait::Until([this] { return TestPeers::FileExists(Root + "client-arguments.txt"); });
        Ui::PostQuit();
    });
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::QuitResult);
    quit.join();
    EXPECT_TRUE(log.Contains("\tRenaming failed. File path of this instance is still " + Launcher + "\n"));
    EXPECT_TRUE(log.Contains("Trying to start Autoupdate helper:  -processID "));
    // The helper receives this process's ID and the launcher path to start once this process has
    // ended.
    EXPECT_EQ(ClientArguments(),
        (std::vector<std::string> {"-processID", std::to_string(getpid()), "-exeToStart", Launcher}));
}

TEST_F(UpdateWorkflowTest, DamagedUpdateHelperKeptByItsEntityTagIsFetchedAgain)
{
    Launcher = Dir.Sub("gone") + "/Pellant";
    Env->OwnExePath = Launcher.c_str();
    Env->InstallFolder = (Dir.Sub("install") + "/").c_str();
    std::string served = Root + "www/NewAutoUpdateHelper.exe";
    fs::copy_file(Release() + "/keys/Tavrin.exe", served);
    RunTool({"/usr/bin/python3", TestPeers::DemoFolder() + "/build_release.py", "tag", served}, Root + "tag.log");
    std::string record = TestPeers::ReadFile(Root + "www/.NewAutoUpdateHelper.exe.etag");
    size_t open = record.find("\"\\\"");
    size_t close = record.find("\\\"\"", open + 1);
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << record;
    // A copy that an earlier run kept, damaged since, beside the tag the server still sends.
    std::string kept = Env->InstallFolder.CStr() + std::string("NewAutoUpdateHelper.exe");
    std::string bytes = TestPeers::ReadFile(served);
    // The damaged copy keeps its size and matches the server's tag. The first request sends
    // If-None-Match and gets the damaged copy kept, after which the helper is fetched again
    // without the tag.
    bytes[bytes.size() / 2] ^= 0x20;
    ASSERT_TRUE(TestPeers::WriteFile(kept, bytes));
    ASSERT_TRUE(TestPeers::WriteFile(kept + ".etag", "\"" + record.substr(open + 3, close - open - 3) + "\""));
    std::thread quit([this] {
        TestWait::Until([this] { return TestPeers::FileExists(Root + "client-arguments.txt"); });
        Ui::PostQuit();
    });
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::QuitResult);
    quit.join();
    std::vector<std::string> requests = TestPeers::LoggedRequests(Server, {"NewAutoUpdateHelper"});
    ASSERT_EQ(requests.size(), 2u) << log.Text();
    EXPECT_NE(requests[0].find("If-None-Match"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[1].find("If-None-Match"), std::string::npos) << requests[1];
    EXPECT_TRUE(log.Contains("\tThe update helper was the kept copy: downloading it again\n"));
    EXPECT_TRUE(Backend.MessageBoxes().empty());
    EXPECT_EQ(ClientArguments(),
        (std::vector<std::string> {"-processID", std::to_string(getpid()), "-exeToStart", Launcher}));
}

TEST_F(UpdateWorkflowTest, UnrenamableLauncherStartedByAnUpdateGivesUp)
{
    Launcher = Dir.Sub("gone") + "/Pellant";
    // "-processID" marks this run as one started by an update. When renaming fails it neither
    // fetches the helper nor restarts. It shows one message box, and answering No quits.
    Options({"-no-proxy", "-certs", Release() + "/tls/ca.pem", "-processID", "1"});
    Env->OwnExePath = Launcher.c_str();
    Backend.AnswerMessageBox(Ui::IDNO);
    LogCapture log;
    EXPECT_EQ(RunDialog(), Ui::QuitResult);
    EXPECT_TRUE(log.Contains("\tRenaming failed. File path of this instance is still "));
    EXPECT_FALSE(log.Contains("NewAutoUpdateHelper.exe"));
    auto boxes = Backend.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(TestPeers::LoggedRequests(Server, {"NewAutoUpdateHelper"}).size(), 0u);
}

TEST_F(UpdateWorkflowTest, QuitDuringTheExtractionLetsItFinishOnItsCopies)
{
    std::atomic<bool> quitPressed {false};
    std::atomic<bool> stop {false};
    // The test hands finished tasks back by firing the timers itself: once the extraction
    // runs, its completion waits for the quit.
    Backend.SetManualTimers(true);
    Env->UpdateProxyList();
    {
        auto dialog = std::make_unique<CKorvanPellantDlg>(Env.get());
        CKorvanPellantDlg* raw = dialog.get();
        std::thread user([&] {
            while (!stop && !quitPressed) {
                Ui::Post([&, raw] {
                    // Once the dialog has closed, GetWindow is null, so closures still queued do
                    // nothing.
                    if (quitPressed || !raw->GetWindow()) return;
                    if (raw->ProgressStep != StepPrepareClient) {
                        Backend.FireTimers();
                        return;
                    }
                    // Quit is clicked only once the extraction task has started running, so the
                    // click lands during the extraction and not before it.
                    if (raw->CurrentTask && raw->CurrentTask->State >= Korvan::Task::StateRunning) {
                        quitPressed = true;
                        static_cast<Ui::HeadlessWindow*>(raw->GetWindow())->Click(CKorvanPellantDlg::IDC_QUIT);
                    }
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Quitting closes the dialog with IDCANCEL.
        EXPECT_EQ(dialog->DoModal(), Ui::IDCANCEL);
        stop = true;
        user.join();
    }
    ASSERT_TRUE(quitPressed);
    // The dialog and the environment go while the extraction may still run.
    std::string client = Client();
    std::string install = Install();
    // The environment goes before ShutdownTasks. ShutdownTasks then waits for the extraction,
    // which has to finish without the environment or the dialog.
    Env.reset();
    ShutdownTasks();
    EXPECT_EQ(TestPeers::ReadFile(client + "version-info.txt"), std::string("Demo client ") + NewClient + "\n");
    // Its completion never ran, yet the client's record follows it and nothing is left to redo.
    EXPECT_EQ(TestPeers::ReadFile(install + "version.txt"), "Client_" + std::string(NewClient) + ".7z");
    // The downloaded archive is removed even though the task's completion never ran.
    EXPECT_FALSE(TestPeers::FileExists(install + "Release/Client_" + std::string(NewClient) + ".7z"));
}

// Only archive names in the form "Client_<version>.7z" are accepted, optionally with "_base_". Any
// path separator, "..", query, space or newline is rejected, as are other prefixes and the empty
// name.
TEST(ArchiveNameTest, OnlyPlainNamesOfTheReleaseForm)
{
    struct Case {
        const char* Name;
        bool Plain;
    };
    const Case cases[] = {
        {"Client_2019.03.15.1234.7z", true},
        {"Client_2019.03.15.1234_base_2019.01.01.1000.7z", true},
        {"Client_../../x.7z", false},
        {"Client_a/b.7z", false},
        {"Client_a\\b.7z", false},
        {"Client_1..2.7z", false},
        {"Client_1.7z?x=1", false},
        {"Client_1 2.7z", false},
        {"Client_1\n.7z", false},
        {"Pellant_1.exe", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPlainArchiveName(c.Name), c.Plain) << c.Name;
}

// Both "-PROCESSID 7" and "-processID 12" are dropped together with their values, which shows that
// the name match ignores case. The remaining options keep their order. argv[0] is left out, and a
// single "-processID" with the given ID is added at the end.
TEST(RestartArgumentsTest, EveryOptionThenOnlyTheCurrentProcessIdWithSecretsMaskedInTheLog)
{
    // This run was itself started by an update: its -processID names a process that is gone.
    std::vector<std::string> args = {"/opt/Pellant", "-join", "5", "-PROCESSID", "7", "-nolog", "-proxypassword", "p w",
        "-pw", "x", "-processID", "12"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    // Buffers are freed before and after parsing, because this test has no fixture to reset the
    // command line for the tests that follow.
    FreeCommandLineBuffers();
    ParseCommandLineArgs(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> restart = BuildRestartArguments(99);
    EXPECT_EQ(restart,
        (std::vector<std::string> {"-join", "5", "-nolog", "-proxypassword", "p w", "-pw", "x", "-processID", "99"}));
    // Only the values of "-proxypassword" and "-pw" are replaced with "***", and "p w" counts as a
    // single value.
    EXPECT_STREQ(MaskedArguments(restart).CStr(), "-join 5 -nolog -proxypassword *** -pw *** -processID 99");
    FreeCommandLineBuffers();
}
