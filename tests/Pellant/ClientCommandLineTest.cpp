/*
 * Checks how BuildClientCommandLine turns the launcher options and an Environment (proxies,
 * display devices, log file, direct-connection flag) into the client's argument vector and its
 * loggable Text. The fixture loads a test deployment and English texts before each test and clears
 * the options; after each test it frees the command-line buffers and drops the deployment. Build
 * and Middle strip the pieces every line shares, so each case compares only the arguments that
 * depend on its options. Other tests capture the log to check driver and certificate messages, and
 * check that passwords and proxy credentials are masked in the Text.
 */
#include "Pellant/ClientCommandLine.h"
#include "Base/CommandLine.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Support/LauncherPeers.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using LauncherTest::DataHome;
using LauncherTest::SetOptions;

using Args = std::vector<std::string>;

// Passed as the update URL; FixedPiecesFirstAndLast expects it right after -updateurl, and
// unquoted in the Text.
const char* const ReleaseBase = "https://release.test/tavrin/deve/";

class ClientCommandLineTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any SetUp, so every test sees the same data home.
    static void SetUpTestSuite() { setenv("XDG_DATA_HOME", DataHome().c_str(), 1); }

    void SetUp() override
    {
        // The deployment carries a PortalHost entry; an empty result means loading failed, and the
        // test stops there.
        ASSERT_FALSE(LoadTestDeployment(Deployments.Path(), {{"PortalHost", "portal.test"}}).empty());
        InitLocalization(LanguageEnglish);
        // Options from an earlier test must not leak into this one; each test sets its own.
        SetOptions({});
    }

    void TearDown() override
    {
        // Frees the command-line buffers before the deployment is dropped, so the next SetUp
        // starts with neither.
        FreeCommandLineBuffers();
        ResetDeployment();
    }

    // The arguments between the fixed first pieces and the launcher's own path.
    static Args Middle(const ClientCommandLine& line)
    {
        // Needs at least seven arguments: the five leading pieces and the two trailing ones
        // (-launcher and its path).
        EXPECT_GE(line.Arguments.size(), 7u);
        Args args(line.Arguments.begin() + 5, line.Arguments.end() - 2);
        // Removes the -logFile switch together with the file name after it, so cases need not
        // repeat the log path; i + 1 < size guarantees the value exists before the pair is erased.
        for (size_t i = 0; i + 1 < args.size(); i++) {
            if (args[i] == "-logFile")
                args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        }
        return args;
    }

    // The environment with the options, no proxies, a plain device and the log option's file.
    Args Build(const Args& options)
    {
        // The options are set before the Environment is made and prepared; only the
        // option-dependent middle is returned.
        SetOptions(options);
        Environment env;
        Prepare(env);
        return Middle(BuildClientCommandLine(env, ReleaseBase));
    }

    static void Prepare(Environment& env)
    {
        // No proxies means no proxy switches. A single default device keeps the driver rule from
        // forcing a graphics mode, as the plain -force-d3d11 case shows.
        env.WorkingHttpProxy.Clear();
        env.WorkingHttpsProxy.Clear();
        env.SkipDirectConnection = false;
        env.DisplayDevices.Clear();
        env.DisplayDevices.Add(DisplayDevice());
        // The blank in the path makes the Text quote it.
        env.ClientLogFile = "/logs/client log.txt";
    }

    // User and password default to empty; ProxyPieces shows that a user with an empty password
    // adds no auth switch.
    static ProxyEx MakeProxy(
        const char* host, uint16_t port, ProxyType type, const char* user = "", const char* password = "")
    {
        ProxyEx proxy;
        proxy.Host = host;
        proxy.Port = port;
        proxy.Type = type;
        proxy.User = user;
        proxy.Password = password;
        return proxy;
    }

    TestPeers::TempFolder Deployments;
};

}  // namespace

TEST_F(ClientCommandLineTest, FixedPiecesFirstAndLast)
{
    SetOptions({"-backend", "https://backend.test"});
    Environment env;
    Prepare(env);
    ClientCommandLine line = BuildClientCommandLine(env, ReleaseBase);
    // Nine is the five leading pieces plus the four trailing ones (-logFile, its file, -launcher
    // and its path).
    ASSERT_GE(line.Arguments.size(), 9u);
    EXPECT_EQ(Args(line.Arguments.begin(), line.Arguments.begin() + 5),
        (Args {"-silent-crashes", "-updateurl", ReleaseBase, "-backend", "https://backend.test"}));
    EXPECT_EQ(Args(line.Arguments.end() - 4, line.Arguments.end()),
        (Args {"-logFile", "/logs/client log.txt", "-launcher", std::string(ExecutableDirectory) + ExecutableName}));
    // In the Text, the backend, log file and launcher path are quoted, but the switches and the
    // update URL are not.
    EXPECT_EQ(std::string(line.Text.CStr()),
        std::string("-silent-crashes -updateurl ") + ReleaseBase +
            " -backend \"https://backend.test\" -logFile \"/logs/client log.txt\" -launcher \"" + ExecutableDirectory +
            ExecutableName + "\"");
}

TEST_F(ClientCommandLineTest, OptionPieces)
{
    struct Case {
        Args Options;
        Args Expected;
    };
    // The builder drops incomplete or neutral options: -autojoin 0, -autoclose without a join,
    // -resX without -resY, a user with an empty password, a missing or empty -mediapath, and
    // -ReduceWebcam 0. -force-d3d11 wins over -force-glcore, and -nographics adds -batchmode. The
    // output order is the builder's, not the input's, and -enableeditor comes out as
    // -EnableEditor. Values holding blanks or dashes stay single arguments.
    const Case cases[] = {
        {{"-autojoin", "5", "-autoclose"}, {"-autojoin", "5", "-autoclose"}},
        {{"-autojoin", "0", "-autoJoinFirstAvailable"}, {"-autoJoinFirstAvailable"}},
        {{"-autoJoinFirstAvailable"}, {"-autoJoinFirstAvailable"}},
        {{"-autoclose"}, {}},
        {{"-resX", "1920"}, {}},
        {{"-resX", "1920", "-resY", "1080"},
            {"-screen-fullscreen", "1", "-screen-width", "1920", "-screen-height", "1080"}},
        {{"-user", "anna", "-pw", ""}, {}},
        {{"-user", "anna maria", "-pw", "se cret -x"}, {"-user", "anna maria", "-pw", "se cret -x"}},
        {{"-force-d3d11", "-force-glcore"}, {"-force-d3d11"}},
        {{"-force-glcore"}, {"-force-glcore"}},
        {{"-mediapath"}, {}},
        {{"-mediapath", ""}, {}},
        {{"-mediapath", "/media/with blank"}, {"-mediapath", "/media/with blank"}},
        {{"-KorvanProxy", "a b"}, {"-KorvanProxy", "a b"}},
        {{"-defaultWebcam", "Cam One -nolog"}, {"-defaultWebcam", "Cam One -nolog"}},
        {{"-ReduceWebcam", "3"}, {"-ReduceWebcam", "3"}},
        {{"-ReduceWebcam", "0"}, {}},
        {{"-RecordingFolder", "/rec"}, {"-RecordingFolder", "/rec"}},
        {{"-nographics", "-NoPopups", "-verbose", "-enableeditor", "-EnableSSOLogin"},
            {"-verbose", "-EnableEditor", "-EnableSSOLogin", "-nographics", "-batchmode", "-NoPopups"}},
        {{"-IsRecordingClient", "-DisableRendering", "-HideAvatar", "-CipherSuiteCompatibilityMode"},
            {"-CipherSuiteCompatibilityMode", "-IsRecordingClient", "-DisableRendering", "-HideAvatar"}},
        {{"-join", "42"}, {"-join", "42"}},
    };
    for (const Case& c : cases) {
        // The joined options label a failing case in the assertion message.
        std::string name;
        for (const std::string& o : c.Options) name += o + " ";
        EXPECT_EQ(Build(c.Options), c.Expected) << name;
    }
}

TEST_F(ClientCommandLineTest, BackendPort)
{
    struct Case {
        const char* Backend;
        const char* Port;
        Args Expected;
    };
    // -backendport is passed only for an HTTPS backend with a port other than 443. The scheme
    // matches in either case, and an HTTP backend never gets the switch.
    const Case cases[] = {
        {"HTTPS://backend.test", "8443", {"-backendport", "8443"}},
        {"https://backend.test", "443", {}},
        {"http://backend.test", "8080", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Build({"-backend", c.Backend, "-backendport", c.Port}), c.Expected) << c.Backend << c.Port;
}

TEST_F(ClientCommandLineTest, NologAndSkipDirectConnectionTwice)
{
    // With both the -SkipDirectConnection option and env.SkipDirectConnection set, the switch
    // appears twice. -nolog suppresses -logFile even though ClientLogFile is set.
    SetOptions({"-nolog", "-SkipDirectConnection"});
    Environment env;
    Prepare(env);
    env.SkipDirectConnection = true;
    ClientCommandLine line = BuildClientCommandLine(env, ReleaseBase);
    Args args = line.Arguments;
    EXPECT_EQ(std::count(args.begin(), args.end(), "-SkipDirectConnection"), 2);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-nolog"), 1);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-logFile"), 0);
}

TEST_F(ClientCommandLineTest, ProxyPieces)
{
    Environment env;
    Prepare(env);
    // An HTTPS proxy on its own goes under the plain -proxyhost/-proxyport switches.
    env.WorkingHttpsProxy = MakeProxy("proxy.test", 3128, ProxyType::Https);
    EXPECT_EQ(
        Middle(BuildClientCommandLine(env, ReleaseBase)), (Args {"-proxyhost", "proxy.test", "-proxyport", "3128"}));

    // An HTTP proxy equal to the HTTPS one is passed once, with the plain switches.
    env.WorkingHttpProxy = MakeProxy("proxy.test", 3128, ProxyType::Https);
    EXPECT_EQ(
        Middle(BuildClientCommandLine(env, ReleaseBase)), (Args {"-proxyhost", "proxy.test", "-proxyport", "3128"}));

    // A different HTTP proxy takes the plain switches and moves the HTTPS one to the -ssl
    // switches. Its user has an empty password, so it gets no auth switch.
    env.WorkingHttpProxy = MakeProxy("web.test", 8080, ProxyType::Http, "user", "");
    EXPECT_EQ(Middle(BuildClientCommandLine(env, ReleaseBase)),
        (Args {
            "-proxyhost", "web.test", "-proxyport", "8080", "-proxyhostssl", "proxy.test", "-proxyportssl", "3128"}));

    // Port 0 makes a proxy unusable.
    env.WorkingHttpsProxy.Port = 0;
    EXPECT_EQ(
        Middle(BuildClientCommandLine(env, ReleaseBase)), (Args {"-proxyhost", "web.test", "-proxyport", "8080"}));

    // A SOCKS proxy or one spoken to over TLS has no switch of the client's.
    for (const char* host : {"socks5h://[::1]", "https://proxy.test"}) {
        env.WorkingHttpsProxy = MakeProxy(host, 3128, ProxyType::Https);
        EXPECT_EQ(
            Middle(BuildClientCommandLine(env, ReleaseBase)), (Args {"-proxyhost", "web.test", "-proxyport", "8080"}));
    }

    // With both a user and a password, -proxyauthssl and its enciphered value follow the four
    // host/port pairs: 8 + 2 = 10 arguments.
    env.WorkingHttpsProxy = MakeProxy("proxy.test", 3128, ProxyType::Https, "anna", "p@ss word");
    ClientCommandLine line = BuildClientCommandLine(env, ReleaseBase);
    Args args = Middle(line);
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[8], "-proxyauthssl");
    EXPECT_EQ(args[9], std::string(env.WorkingHttpsProxy.GetEncryptedCredentials().CStr()));
    // The log's text masks the credentials.
    EXPECT_EQ(std::string(line.Text.CStr()).find(args[9]), std::string::npos);
    // MaskedValue stands in for the enciphered credentials in the Text, while the Arguments keep
    // the real value.
    EXPECT_NE(std::string(line.Text.CStr()).find(std::string("-proxyauthssl ") + MaskedValue), std::string::npos);
}

TEST_F(ClientCommandLineTest, LoggedTextMasksThePassword)
{
    // The password is masked as asterisks in the quoted Text; the user name is shown as given.
    SetOptions({"-user", "anna", "-pw", "TopSecret1"});
    Environment env;
    Prepare(env);
    ClientCommandLine line = BuildClientCommandLine(env, ReleaseBase);
    EXPECT_EQ(std::string(line.Text.CStr()).find("TopSecret1"), std::string::npos);
    EXPECT_NE(std::string(line.Text.CStr()).find("-user \"anna\" -pw \"********\""), std::string::npos);
}

TEST_F(ClientCommandLineTest, DriverRuleWinsOverOptionsAndAllowAnyCertificateWarns)
{
    SetOptions({"-force-d3d11", "-AllowAnySessionCertificate"});
    Environment env;
    Prepare(env);
    // This Intel device and driver version trigger the driver rule: -force-d3d9 replaces the
    // -force-d3d11 option.
    env.DisplayDevices[0].Vendor = "Intel Corporation";
    env.DisplayDevices[0].DriverVersion = "9.17.10.2932";
    env.DisplayDevices[0].IsIntel = true;
    LogCapture log;
    EXPECT_EQ(Middle(BuildClientCommandLine(env, ReleaseBase)), (Args {"-force-d3d9", "-AllowAnySessionCertificate"}));
    // The vendor and driver version fill the first and last fields of the details line; the fields
    // between them stay empty on this device.
    EXPECT_TRUE(log.Contains("GPU driver details: Intel Corporation, ,  [9.17.10.2932]\n"));
    EXPECT_TRUE(log.Contains("Detected problematic display driver, forcing D3D9 mode\n"));
    // -AllowAnySessionCertificate is still passed to the client, but the builder logs a warning.
    EXPECT_TRUE(log.Contains("WARNING: The application has been started with the \"-AllowAnySessionCertificate\""));
}
