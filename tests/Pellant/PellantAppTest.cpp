#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/acl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <filesystem>

#include "Base/CommandLine.h"
#include "Base/TextHelpers.h"
#include "Pellant/PellantApp.h"
#include "Platform/ProcessList.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/SigningFixture.h"
#include "Support/Waiting.h"

namespace fs = std::filesystem;
using TestPeers::FileExists;
using TestPeers::ReadFile;
using TestPeers::RunCommand;
using TestPeers::WriteFile;

namespace {

class ProtocolLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        FreeCommandLineBuffers();
        // The refused keys are kept for the process until logged: take what an earlier test
        // left, into a log of its own, so that this test sees only its own.
        LogCapture earlier;
        LogRefusedLinkKeys();
    }
    void TearDown() override { FreeCommandLineBuffers(); }
    // Parses the arguments after the program as start-up does.
    void Run(std::vector<std::string> args)
    {
        FreeCommandLineBuffers();
        args.insert(args.begin(), "/opt/Pellant");
        ProcessArguments = args;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        ParseCommandLineArgs(static_cast<int>(argv.size()), argv.data());
        ParseProtocolUrlArguments();
    }
    static std::string Value(const char* name)
    {
        if (!HasCommandLineOption(name)) return "<absent>";
        const char* value = GetCommandLineValue(name, nullptr);
        return value ? value : "<none>";
    }
    static std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const CommandLineOption& option : CommandLineOptions) names.emplace_back(option.Name);
        return names;
    }
};

}  // namespace

TEST_F(ProtocolLinkTest, QueryBecomesOptions)
{
    struct Case {
        const char* link;
        const char* join;
        const char* backend;
    };
    const Case cases[] = {
        {"kvtavrin://start?join=42&backend", "42", "<none>"},
        {"KVTAVRIN://start?join=1=2", "1=2", "<absent>"},
        {"kvtavrin://start?join&backend=2", "<none>", "2"},
        {"kvtavrin://start?join=b?c=d", "b?c=d", "<absent>"},
        {"kvtavrin://start?backend=%41%42", "<absent>", "AB"},
        {"kvtavrin://start?=5&&", "<absent>", "<absent>"},
        {"kvtavrin://start/no-query", "<absent>", "<absent>"},
        {"kvtavrin://start?join=a+b", "a+b", "<absent>"},
        {"kvtavrin://start?join=42\"", "42", "<absent>"},
    };
    for (const Case& c : cases) {
        Run({c.link});
        EXPECT_EQ(Value("join"), c.join) << c.link;
        EXPECT_EQ(Value("backend"), c.backend) << c.link;
    }
}

TEST_F(ProtocolLinkTest, CommandLineWinsAndFurtherArgumentsStayOutOfTheLink)
{
    Run({"-join", "7", "kvtavrin://start?join=42"});
    EXPECT_EQ(Value("join"), "7");
    Run({"kvtavrin://start?join=42", "-x"});
    EXPECT_EQ(Value("join"), "42");
    EXPECT_EQ(Value("x"), "<none>");
}

// Whatever a link holds, it adds only the five keys, each as one value.
TEST_F(ProtocolLinkTest, LinkAddsNothingButItsAllowedKeys)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;
        const char* join;
    };
    const Case cases[] = {
        {{"kvtavrin://start?join=1\" -uninstall-client \"x"}, {"join"}, "1\" -uninstall-client \"x"},
        {{"kvtavrin://start?join=1' -processID '1"}, {"join"}, "1' -processID '1"},
        {{"kvtavrin://start?join=1\\\" -nolog \\\""}, {"join"}, "1\\\" -nolog \\"},
        {{"kvtavrin://start?join=1\t-nolog\n-processID 1\r-certs x"}, {"join"}, "1\t-nolog\n-processID 1\r-certs x"},
        {{"kvtavrin://start?join=1%22%20-uninstall-client%20%22"}, {"join"}, "1\" -uninstall-client \""},
        {{"kvtavrin://start?join=1", "kvtavrin://start?uninstall-client&join=2"}, {"join"}, "1"},
        {{"-source", "s", "kvtavrin://start?processID=1&certs=x"}, {"source"}, "<absent>"},
        {{"KvTavrin://start?Uninstall-Client&PROCESSID=1&NoLog&%75ninstall-client&install-client%00&+nolog&"
          "AllowAnySessionCertificate&proxyhost=h&pw=p&join=3"},
            {"join"}, "3"},
        // Handed on as arguments, a value opening with '-' would be an option of its own.
        {{"kvtavrin://start?backend=-uninstall-client&infoip=%2Dnolog&join=4"}, {"join"}, "4"},
        {{"-join", "kvtavrin://start?join=5"}, {"join", "join"}, "kvtavrin://start?join=5"},
    };
    for (const Case& c : cases) {
        Run(c.args);
        EXPECT_EQ(Names(), c.names) << c.args.back();
        EXPECT_EQ(Value("join"), c.join) << c.args.back();
    }
    for (const char* allowed : {"join", "backend", "infoip", "backendport", "InfoPort"})
        EXPECT_TRUE(IsProtocolLinkOptionAllowed(allowed)) << allowed;
}

TEST_F(ProtocolLinkTest, ArgumentsKeepEveryByte)
{
    Run({"-pw", "pa\"ss", "-user", "\"quoted user\"", "-mediapath", "a\\b c\t", "-a b", "", "-resX", "'1'"});
    EXPECT_EQ(Value("pw"), "pa\"ss");
    EXPECT_EQ(Value("user"), "\"quoted user\"");
    EXPECT_EQ(Value("mediapath"), "a\\b c\t");
    EXPECT_EQ(Value("a b"), "<none>");
    EXPECT_EQ(Value("resX"), "'1'");
    EXPECT_EQ(Names(), (std::vector<std::string> {"pw", "user", "mediapath", "a b", "resX"}));
}

// The log shows the vector as it came, one quoted element each, with secrets
// masked and nothing that could end or forge a log line.
TEST_F(ProtocolLinkTest, LoggedCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        const char* logged;
    };
    const Case cases[] = {
        {{"/p", "-pw", "pa\"ss", "-x"}, "\"/p\" \"-pw\" \"***\" \"-x\""},
        {{"/p", "-ProxyPassword", "", "s", "-pw", "-next"}, "\"/p\" \"-ProxyPassword\" \"\" \"***\" \"-pw\" \"-next\""},
        {{"/p", "a\\b\nc\td\x01"}, "\"/p\" \"a\\\\b\\nc\\td\\x01\""},
        {{"/p", "kvtavrin://s?pw=1&join=2&proxypassword&x=y=z"},
            "\"/p\" \"kvtavrin://s?pw=***&join=2&proxypassword&x=y=z\""},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskedCommandLine(c.args).CStr(), std::string(c.logged));
}

TEST_F(ProtocolLinkTest, RefusedKeysAreLoggedOnceAndCounted)
{
    std::string link = "kvtavrin://start?join=1";
    for (int i = 0; i < 30000; ++i) link += "&refused" + std::to_string(i);
    LogCapture log;
    Run({link});
    LogRefusedLinkKeys();
    EXPECT_EQ(Value("join"), "1");
    EXPECT_EQ(log.Count("WARNING: the protocol link may not set these options"), 1u);
    EXPECT_TRUE(log.Contains("\"refused0\", ") && log.Contains("\"refused19\" and 29980 more\n")) << log.Text();
    EXPECT_FALSE(log.Contains("refused20"));
    // Logged once: a second call has nothing left to say.
    LogRefusedLinkKeys();
    EXPECT_EQ(log.Count("WARNING: the protocol link"), 1u);
}

TEST(ReadDecimal32Test, SaturatesLikeA32BitAtol)
{
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"42", 42},
        {"  \t-17xyz", -17},
        {"+5", 5},
        {"abc", 0},
        {"", 0},
        {nullptr, 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4294967297", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-4294967297", INT32_MIN},
        {"- 5", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadDecimal32(c.text), c.value) << (c.text ? c.text : "null");
    FreeCommandLineBuffers();
    AddCommandLineOption("backendport", "4294967297");
    EXPECT_EQ(GetCommandLineInt("backendport", 443), INT32_MAX);
    FreeCommandLineBuffers();
}

// A folder that a message names is cut only past ShownFolderLength, and never inside a character.
TEST(ShownFolderTest, CutsLongFoldersBetweenCharacters)
{
    std::string exact(ShownFolderLength, 'a');
    std::string split = std::string(ShownFolderLength - 1, 'a') + "\xC3\xA9" + "tail";
    struct Case {
        std::string folder;
        std::string shown;
    };
    const Case cases[] = {
        {"/home/ann/.local/share/Korvan/tavrin/deve/", "/home/ann/.local/share/Korvan/tavrin/deve/"},
        {exact, exact},
        {exact + "b", exact + "..."},
        {split, std::string(ShownFolderLength - 1, 'a') + "..."},
    };
    for (const Case& c : cases) EXPECT_EQ(ShownFolder(String(c.folder.c_str())), c.shown) << c.folder;
}

TEST(DetectLanguageTest, LocaleTable)
{
    struct Case {
        const char* locale;
        int language;
    };
    const Case cases[] = {
        {"de_DE.UTF-8", 2},
        {"de_LU", 2},
        {"de_LI.UTF-8", 2},
        {"de", 2},
        {"de_BE.UTF-8", 2},
        {"de_AT.UTF-8", 1},
        {"de_CH.UTF-8", 1},
        {"en_US.UTF-8", 1},
        {"C", 1},
        {"", 1},
        {nullptr, 1},
        {"dea_XX", 1},
        {"fr_FR", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(LanguageFromLocale(c.locale), c.language) << (c.locale ? c.locale : "null");
}

namespace {

const std::string kLauncher = std::string(PELLANT_BINARY_DIR) + "/Pellant";
const std::string kSevenZip = "/usr/bin/7zz";
const std::string kOpenssl = "/usr/bin/openssl";
constexpr const char* kPassword = "Archive Pass 0123456";

// A launcher installation in a temporary folder: a signed copy of the launcher,
// its deployment file, and a home with its own data folder.
class LauncherRun : public testing::Test {
protected:
    void SetUp() override
    {
        app_ = dir_.Sub("app") + "/";
        home_ = dir_.Sub("home") + "/";
        data_ = dir_.Sub("data") + "/";
        install_ = data_ + "Korvan/tavrin/deve/";
        // Every test's launcher has a name of its own: a launcher ends any other
        // running launcher of its name, and these tests run side by side.
        name_ = std::string("L-") + testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
            std::to_string(getpid());
        ASSERT_TRUE(SigningFixture::Get().Ok());
        ASSERT_TRUE(SigningFixture::Get().Sign(kLauncher, app_ + name_, "signer"));
        chmod((app_ + name_).c_str(), 0755);
    }

    void WriteDeployment(bool withKey)
    {
        std::string cfg =
            "CodeSigningRoots = " + SigningFixture::Get().RootFile() + "\n" + "ArchivePassword = " + kPassword + "\n";
        if (withKey) cfg += "ArchiveVerificationKeyFile = " + keys_ + "pub.pem\n";
        ASSERT_TRUE(WriteFile(app_ + "deployment.cfg", cfg));
    }

    void MakeKeys()
    {
        keys_ = dir_.Sub("keys") + "/";
        ASSERT_EQ(RunCommand({kOpenssl, "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                      "-out", keys_ + "key.pem"}),
            0);
        ASSERT_EQ(RunCommand({kOpenssl, "pkey", "-in", keys_ + "key.pem", "-pubout", "-out", keys_ + "pub.pem"}), 0);
    }

    // The shipped source folder: a signed 7-Zip tool, a signed archive, the version.
    void MakeSource(const std::string& toolSigner, bool goodArchiveSignature)
    {
        std::string source = dir_.Sub("app/1.0.0/Source") + "/";
        ASSERT_TRUE(SigningFixture::Get().Sign(kSevenZip, source + "7za.exe", toolSigner));
        chmod((source + "7za.exe").c_str(), 0755);
        std::string content = dir_.Sub("content") + "/";
        ASSERT_TRUE(WriteFile(content + "Tavrin.exe", "client"));
        ASSERT_TRUE(WriteFile(content + "Data/level.bin", std::string(5000, 'l')));
        std::string archive = dir_.Path() + "/plain.7z";
        ASSERT_EQ(RunCommand({kSevenZip, "a", "-bso0", std::string("-p") + kPassword, archive, content + "Tavrin.exe",
                      content + "Data"}),
            0);
        std::string signature = archive + ".sig";
        ASSERT_EQ(RunCommand({kOpenssl, "dgst", "-sha256", "-sign", keys_ + "key.pem", "-out", signature, archive}), 0);
        std::string bytes = ReadFile(archive);
        std::string sig = ReadFile(signature);
        if (!goodArchiveSignature) sig[10] ^= 0x55;
        std::string out = bytes + sig;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((sig.size() >> (8 * i)) & 0xFF));
        ASSERT_TRUE(WriteFile(source + "Client.7z", out));
        ASSERT_TRUE(WriteFile(source + "version.txt", "2026.12.01.0001"));
    }

    // Runs the launcher copy without a display; returns the exit status as the shell sees it.
    int Launch(const std::vector<std::string>& args)
    {
        pid_t child = Start(args);
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    // Starts the launcher copy without a display and returns at once.
    pid_t Start(const std::vector<std::string>& args)
    {
        pid_t child = fork();
        if (child == 0) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            setenv("HOME", home_.c_str(), 1);
            setenv("XDG_DATA_HOME", data_.c_str(), 1);
            setenv("LANG", "C", 1);
            std::vector<std::string> all = {app_ + name_};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return child;
    }

    // Waits until path exists or child has ended. True when it exists.
    static bool WaitForFileOrEnd(const std::string& path, pid_t child)
    {
        bool ended = false;
        TestWait::Until([&] {
            if (FileExists(path)) return true;
            ended = ended || waitpid(child, nullptr, WNOHANG) == child;
            return ended;
        });
        return FileExists(path);
    }

    std::string LogText() const { return ReadFile(install_ + "Logfiles/Launcher.log"); }

    TestPeers::TempFolder dir_;
    std::string app_, home_, data_, install_, keys_, name_;
};

// 1603 keeps its low 8 bits in a Linux exit status.
constexpr int kFailedStatus = InstallFailedExitCode & 0xFF;

bool HasUsersEntry(const std::string& path)
{
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
    if (!acl) return false;
    char* text = acl_to_text(acl, nullptr);
    bool found = text && std::string(text).find("group:users:rwx") != std::string::npos;
    acl_free(text);
    acl_free(acl);
    return found;
}

}  // namespace

TEST_F(LauncherRun, NologWritesNoLogAtAll)
{
    WriteDeployment(false);
    ASSERT_TRUE(WriteFile(install_ + "keep.txt", "x"));
    EXPECT_EQ(Launch({"-nolog", "-uninstall-client"}), 0);
    EXPECT_FALSE(fs::exists(install_));
    EXPECT_FALSE(FileExists(install_ + "Logfiles/Launcher.log"));
}

TEST_F(LauncherRun, UninstallWithoutInstallFolderSucceeds)
{
    WriteDeployment(false);
    EXPECT_EQ(Launch({"-nolog", "-uninstall-client"}), 0);
}

TEST_F(LauncherRun, LogShowsCommandLineWithSecretsMasked)
{
    WriteDeployment(false);
    EXPECT_EQ(Launch({"-proxypassword", "hunter2", "-skip-extraction", "-install-client",
                  "kvtavrin://start?join=5&pw=letmein&nolog"}),
        0);
    std::string log = LogText();
    EXPECT_NE(log.find("######### NEW LOG #########"), std::string::npos);
    EXPECT_NE(log.find("Commandline: "), std::string::npos);
    EXPECT_NE(log.find("-proxypassword\" \"***\""), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("letmein"), std::string::npos);
    EXPECT_NE(log.find("dropped: \"pw\", \"nolog\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ExecutionPath: " + app_), std::string::npos);
    EXPECT_NE(log.find("Filename: " + name_ + "\n"), std::string::npos);
}

TEST_F(LauncherRun, SkipExtractionOnlyOpensTheFolderToUsers)
{
    WriteDeployment(false);
    EXPECT_EQ(Launch({"-install-client", "-skip-extraction", "-uninstall-client"}), 0);
    EXPECT_TRUE(HasUsersEntry(app_));
    EXPECT_FALSE(fs::exists(install_ + "Tavrin Client"));
}

TEST_F(LauncherRun, InstallsVerifiedClientAndEmptiesShippedArchive)
{
    MakeKeys();
    WriteDeployment(true);
    MakeSource("signer", true);
    // An earlier client is replaced as a whole.
    ASSERT_TRUE(WriteFile(install_ + "Tavrin Client/old.txt", "old"));
    ASSERT_EQ(Launch({"-install-client"}), 0) << LogText();
    EXPECT_EQ(ReadFile(install_ + "Tavrin Client/Tavrin.exe"), "client");
    EXPECT_FALSE(FileExists(install_ + "Tavrin Client/old.txt"));
    EXPECT_FALSE(fs::exists(install_ + "_NewVersion_"));
    EXPECT_TRUE(FileExists(install_ + "Tavrin Client/Data/level.bin"));
    EXPECT_EQ(ReadFile(install_ + "version.txt"), "2026.12.01.0001");
    EXPECT_EQ(fs::file_size(app_ + "1.0.0/Source/Client.7z"), 0u);
    EXPECT_NE(LogText().find("Client installation succeeded.\n"), std::string::npos);
    EXPECT_EQ(LogText().find(kPassword), std::string::npos);
    EXPECT_TRUE(HasUsersEntry(app_));
    // The shipped archive is used up: a second install fails and leaves the installed client.
    EXPECT_EQ(Launch({"-install-client"}), kFailedStatus);
    EXPECT_EQ(ReadFile(install_ + "Tavrin Client/Tavrin.exe"), "client");
    EXPECT_EQ(ReadFile(install_ + "version.txt"), "2026.12.01.0001");
}

TEST_F(LauncherRun, ToolFromAnotherSignerLeavesClientInPlace)
{
    MakeKeys();
    WriteDeployment(true);
    MakeSource("stranger", true);
    ASSERT_TRUE(WriteFile(install_ + "Tavrin Client/old.txt", "old"));
    EXPECT_EQ(Launch({"-install-client"}), kFailedStatus);
    EXPECT_TRUE(FileExists(install_ + "Tavrin Client/old.txt"));
    EXPECT_NE(LogText().find("Failed to verify signature of: " + app_ + "1.0.0/Source/7za.exe"), std::string::npos);
}

TEST_F(LauncherRun, BadArchiveSignatureLeavesClientInPlace)
{
    MakeKeys();
    WriteDeployment(true);
    MakeSource("signer", false);
    ASSERT_TRUE(WriteFile(install_ + "Tavrin Client/old.txt", "old"));
    ASSERT_TRUE(WriteFile(install_ + "version.txt", "2026.01.01.0001"));
    EXPECT_EQ(Launch({"-install-client"}), kFailedStatus);
    EXPECT_EQ(ReadFile(install_ + "Tavrin Client/old.txt"), "old");
    EXPECT_EQ(ReadFile(install_ + "version.txt"), "2026.01.01.0001");
    EXPECT_FALSE(fs::exists(install_ + "_NewVersion_"));
    EXPECT_NE(LogText().find("ERROR: Failed to extract full ("), std::string::npos) << LogText();
    EXPECT_GT(fs::file_size(app_ + "1.0.0/Source/Client.7z"), 0u);
}

TEST_F(LauncherRun, MissingVerificationKeyRefusesToExtract)
{
    MakeKeys();
    WriteDeployment(false);
    MakeSource("signer", true);
    ASSERT_TRUE(WriteFile(install_ + "Tavrin Client/old.txt", "old"));
    EXPECT_EQ(Launch({"-install-client"}), kFailedStatus);
    EXPECT_TRUE(FileExists(install_ + "Tavrin Client/old.txt"));
}

// An id given with -processID is held to the search's checks: only a launcher of this name
// and user that started before this one is ended. Another program under that id (the id
// reused since) is left alone, and an id given means no search by name.
TEST_F(LauncherRun, EndsTheNamedLauncherOnlyAndDeletesLeftovers)
{
    WriteDeployment(false);
    // The third leftover drops the last four characters of the launcher's path.
    const std::vector<std::string> leftovers = {name_ + ".old", name_ + ".etag",
        name_.substr(0, name_.size() - 4) + "_old.exe", name_ + ".new", name_ + ".new.etag"};
    std::string copy = dir_.Sub("other") + "/" + name_;
    fs::copy_file("/bin/sleep", copy);
    auto start = [](const std::string& program) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until the exec the child still runs this test's program.
        std::string resolved = fs::weakly_canonical(program).string();
        EXPECT_TRUE(TestWait::Until([&] { return Platform::ProcessExecutablePath(pid) == resolved; }));
        return pid;
    };
    pid_t stranger = start("/usr/bin/sleep");
    pid_t named = start(copy);
    pid_t sameName = start(copy);
    struct Case {
        pid_t Given;
        bool Ended;
    };
    for (const Case& c : {Case {stranger, false}, Case {named, true}}) {
        SCOPED_TRACE(c.Given == stranger ? "another program" : "a launcher");
        for (const std::string& leftover : leftovers) ASSERT_TRUE(WriteFile(app_ + leftover, "x"));
        fs::remove(install_ + "Logfiles/Launcher.log");
        EXPECT_EQ(Launch({"-processID", std::to_string(c.Given), "-install-client", "-skip-extraction"}), 0);
        int status = 0;
        if (c.Ended) {
            ASSERT_EQ(waitpid(c.Given, &status, 0), c.Given);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        } else {
            EXPECT_EQ(waitpid(c.Given, &status, WNOHANG), 0);
        }
        EXPECT_EQ(waitpid(sameName, &status, WNOHANG), 0);
        for (const std::string& leftover : leftovers) EXPECT_FALSE(FileExists(app_ + leftover)) << leftover;
        std::string log = LogText();
        EXPECT_NE(log.find("Old process ID: " + std::to_string(c.Given)), std::string::npos);
        EXPECT_EQ(log.find("Found legacy process"), std::string::npos) << log;
        EXPECT_EQ(log.find("\tTerminateProcess() succeeded.\n") != std::string::npos, c.Ended) << log;
        EXPECT_EQ(
            log.find("is no launcher of this name and user started before this one") != std::string::npos, !c.Ended)
            << log;
    }
    for (pid_t pid : {stranger, sameName}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

TEST_F(LauncherRun, EndsOtherCopyFoundByItsFileName)
{
    WriteDeployment(false);
    // Another "launcher" with the same file name, running from another folder.
    std::string other = dir_.Sub("other") + "/" + name_;
    fs::copy_file("/bin/sleep", other);
    pid_t copy = fork();
    if (copy == 0) {
        execl(other.c_str(), name_.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Until the exec the copy still runs this test's program under another name.
    std::string exe = "/proc/" + std::to_string(copy) + "/exe";
    EXPECT_TRUE(TestWait::Until([&] {
        std::error_code ignored;
        return fs::read_symlink(exe, ignored) == fs::weakly_canonical(other, ignored);
    }));
    EXPECT_EQ(Launch({"-install-client", "-skip-extraction"}), 0);
    int status = 0;
    ASSERT_EQ(waitpid(copy, &status, 0), copy);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(LogText().find("Found legacy process: " + name_ + ", " + std::to_string(copy)), std::string::npos);
}

// Run as root, the launcher still ends only processes of its own user: not
// another user's copy of its name, not another user's process by id.
TEST_F(LauncherRun, LeavesOtherUsersProcessesAlone)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    WriteDeployment(false);
    std::string other = dir_.Sub("other") + "/" + name_;
    fs::copy_file("/bin/sleep", other);
    chmod(other.c_str(), 0755);
    for (bool byId : {false, true}) {
        pid_t stranger = fork();
        if (stranger == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
            execl(other.c_str(), name_.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until it runs the copy, so the search could find it.
        TestWait::Until([&] { return Platform::ProcessExecutablePath(stranger) == other; });
        ASSERT_EQ(Platform::ProcessExecutablePath(stranger), other);
        std::vector<std::string> args = {"-install-client", "-skip-extraction"};
        if (byId) args.insert(args.end(), {"-processID", std::to_string(stranger)});
        EXPECT_EQ(Launch(args), 0);
        EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "ended by the launcher, by id: " << byId;
        EXPECT_EQ(LogText().find("Found legacy process"), std::string::npos);
        EXPECT_EQ(LogText().find("TerminateProcess() succeeded"), std::string::npos);
        kill(stranger, SIGKILL);
        waitpid(stranger, nullptr, 0);
    }
}

namespace {
// A process of the test's own that a launcher must leave alone.
struct Bystander {
    Bystander()
    {
        Pid = fork();
        if (Pid == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Bystander()
    {
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
    }
    bool Alive() const { return waitpid(Pid, nullptr, WNOHANG) == 0; }
    pid_t Pid;
};
}  // namespace

// Runs through the main dialog: neither a link nor an odd process id may end
// a process, remove the install folder or turn the log off. The log line
// shows the vector as it came.
TEST_F(LauncherRun, NoArgumentOrLinkEndsAProcessOrRemovesTheInstallation)
{
    ASSERT_TRUE(WriteFile(app_ + "deployment.cfg", "ReleaseHost = 127.0.0.1:1\n"));
    Bystander bystander;
    const std::string p = std::to_string(bystander.Pid);
    const std::vector<std::vector<std::string>> cases = {
        {"kvtavrin://start?join=1\" -uninstall-client -processID " + p + " -nolog \"x"},
        {"kvtavrin://start?join=1' -uninstall-client -processID " + p + " -nolog 'x"},
        {"kvtavrin://start?join=1\\\" -uninstall-client -processID " + p + " -nolog \\\""},
        {"kvtavrin://start?join=1\t-uninstall-client\n-processID " + p + "\r\n-nolog"},
        {"kvtavrin://start?join=1%22%20-uninstall-client%20-processID%20" + p + "%20-nolog%20%22"},
        {"kvtavrin://start?join=1", "kvtavrin://start?uninstall-client&processID=" + p + "&nolog"},
        {"-join", "3", "kvtavrin://start?uninstall-client&processID=" + p + "&nolog"},
        {"KVTAVRIN://start?Uninstall-Client&PROCESSID=" + p + "&NoLog&uninstall%2Dclient&%2Dnolog"},
        {"kvtavrin://start?backend=-uninstall-client&infoip=-nolog&join=2"},
        {"-processID", " -1"},
        {"-processID", "4294967295"},
    };
    for (const std::vector<std::string>& args : cases) {
        ASSERT_TRUE(WriteFile(install_ + "keep.txt", "x"));
        fs::remove(install_ + "Logfiles/Launcher.log");
        pid_t launcher = Start(args);
        std::string log = TestPeers::WaitForText(install_ + "Logfiles/Launcher.log", "Commandline: ", 30000);
        kill(launcher, SIGTERM);
        waitpid(launcher, nullptr, 0);
        log = LogText();
        std::vector<std::string> all = {app_ + name_};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_NE(log.find(std::string("Commandline: ") + MaskedCommandLine(all).CStr() + "\n"), std::string::npos)
            << log;
        EXPECT_TRUE(FileExists(install_ + "keep.txt")) << args.back();
        EXPECT_EQ(log.find("must be terminated"), std::string::npos) << log;
        EXPECT_TRUE(bystander.Alive()) << args.back();
    }
}

TEST_F(LauncherRun, PlainArgumentsKeepTheirQuotes)
{
    WriteDeployment(false);
    EXPECT_EQ(Launch({"-install-client", "-source", "x\"y 'z'"}), kFailedStatus);
    EXPECT_NE(LogText().find("Trying to install client from: " + app_ + "x\"y 'z'/Source/Client.7z"), std::string::npos)
        << LogText();
}

// Only the run through the main dialog counts an end by SIGTERM as a normal
// end; an install stopped half-way does not, and the old client is still there.
TEST_F(LauncherRun, InstallStoppedBySigtermDoesNotEndWithZero)
{
    MakeKeys();
    WriteDeployment(true);
    MakeSource("signer", true);
    // A 7-Zip tool that tells it runs and then does not finish.
    std::string toolPid = dir_.Path() + "/tool.pid";
    std::string script = dir_.Path() + "/slow-7za";
    ASSERT_TRUE(WriteFile(script,
        "#!/bin/sh\necho $$ > '" + toolPid + ".tmp'\nmv '" + toolPid + ".tmp' '" + toolPid + "'\nexec sleep 60\n"));
    ASSERT_TRUE(SigningFixture::Get().Sign(script, app_ + "1.0.0/Source/7za.exe", "signer"));
    chmod((app_ + "1.0.0/Source/7za.exe").c_str(), 0755);
    ASSERT_TRUE(WriteFile(install_ + "Tavrin Client/old.txt", "old"));
    for (const std::vector<std::string>& args :
        std::vector<std::vector<std::string>> {{"-install-client"}, {"-uninstall-client", "-install-client"}}) {
        fs::remove(toolPid);
        pid_t launcher = Start(args);
        ASSERT_TRUE(WaitForFileOrEnd(toolPid, launcher)) << LogText();
        kill(launcher, SIGTERM);
        int status = 0;
        waitpid(launcher, &status, 0);
        pid_t tool = static_cast<pid_t>(atoi(ReadFile(toolPid).c_str()));
        // The launcher ended its tool before it went.
        EXPECT_FALSE(tool > 0 && TestWait::ProcessRuns(tool)) << "the 7-Zip tool outlived the launcher";
        if (tool > 0) kill(tool, SIGKILL);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0];
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_TRUE(FileExists(install_ + "Tavrin Client/old.txt"));
    }
}

namespace {
// A launcher that sits in its network check: the release host is a port whose
// connects never complete.
class RunningLauncher : public LauncherRun {
protected:
    void StartStuckLauncher()
    {
        TestPeers::HttpPeerOptions options;
        options.WebRoot = dir_.Sub("www");
        options.Blackhole = true;
        ASSERT_TRUE(TestPeers::StartHttpPeer(peer_, dir_.Sub("peer"), options));
        ASSERT_TRUE(WriteFile(
            app_ + "deployment.cfg", "ReleaseHost = 127.0.0.1:" + std::to_string(peer_.BlackholePort) + "\n"));
        fs::create_directories(home_ + "Desktop");
        child_ = fork();
        if (child_ == 0) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            setenv("HOME", home_.c_str(), 1);
            setenv("XDG_DATA_HOME", data_.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home_ + "config").c_str(), 1);
            std::string exe = app_ + name_;
            execl(exe.c_str(), exe.c_str(), "-no-proxy", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until it has reached the network check.
        TestWait::Until([this] { return LogText().find("Start checking Proxies") != std::string::npos; });
        ASSERT_NE(LogText().find("Start checking Proxies"), std::string::npos) << LogText();
    }
    int WaitForLauncher()
    {
        int status = 0;
        waitpid(child_, &status, 0);
        return status;
    }
    TestPeers::Peer peer_;
    pid_t child_ = -1;
};
}  // namespace

TEST_F(RunningLauncher, EndedByANewerLauncherExitsWithZero)
{
    StartStuckLauncher();
    ASSERT_TRUE(Platform::SignalProcess(child_, SIGTERM));
    int status = WaitForLauncher();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RunningLauncher, CrashWritesReportOnTheDesktop)
{
    StartStuckLauncher();
    ASSERT_TRUE(Platform::SignalProcess(child_, SIGSEGV));
    int status = WaitForLauncher();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    std::string report = ReadFile(home_ + "Desktop/Korvan_tavrin_report.dmp");
    EXPECT_NE(report.find("Signal: 11 (SEGV)"), std::string::npos) << report;
    EXPECT_NE(report.find("Backtrace:"), std::string::npos);
}
