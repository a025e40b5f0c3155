/*
 * Exercises the archive helpers end to end against the real 7-Zip, openssl and xdelta3 programs:
 * signature checks on archives that carry a trailing signature and length, password extraction,
 * the parallel command runner and delta rebuilding of a client folder. ArchiveToolsTest makes its
 * RSA keys once per suite and gives each test a fresh temporary folder. RunParallelTest saves and
 * restores the global processor limit that RunParallel reads. ApplyDeltaTest builds old, new and
 * patch trees per test. Most tests open a log around one call and search the text read back for
 * expected or forbidden lines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/ArchiveTools.h"
#include "Base/CommandLine.h"
#include "Base/Log.h"
#include "Base/Processors.h"
#include "Platform/Process.h"
#include "Support/Peers.h"

namespace fs = std::filesystem;

// Archives, keys and signatures are made here with the real 7-Zip and openssl
// tools, so the format is checked against an implementation other than ours.
namespace {

const char* kSevenZip = "/usr/bin/7zz";
const char* kOpenssl = "/usr/bin/openssl";
// Mixes blanks, double quotes, '%' and '!' so that any shell-style quoting or printf-style
// formatting of the password would either break extraction or show up in the log.
const char* kPassword = "s3cr%t \"pass\" word!";

using TestPeers::ReadFile;
using TestPeers::WriteFile;

// Starts argv with default spawn options and waits with -1 as its limit. It returns -1 when the
// process cannot be started. code starts at -1, so it stays -1 if GetExitCode does not set it.
int RunTool(const std::vector<std::string>& argv)
{
    Platform::SpawnOptions options;
    auto process = Platform::Process::Start(argv, options);
    if (!process) return -1;
    int code = -1;
    process->Wait(-1);
    process->GetExitCode(code);
    return code;
}

// mkdtemp rewrites the six X's in place, so the pattern's own buffer is passed. A trailing '/' is
// added so callers can append names directly. An empty string signals failure, and callers assert
// on it.
std::string MakeTempFolder(const char* name)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
    if (!mkdtemp(pattern.data())) return std::string();
    return pattern + "/";
}

// Appends the value low byte first, the byte order of the signature trailer. For example, 512
// gives the bytes 00 02 00 00.
void LittleEndian(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

class ArchiveToolsTest : public testing::Test {
protected:
    // Runs once for the whole suite, and every test shares the keys. key.pem is 4096-bit, so its
    // signatures are 512 bytes, the length RejectsBadSignatures counts on. other.pem is 2048-bit,
    // so its signatures differ in both value and length. Each openssl step is asserted because
    // later steps read the files the earlier ones wrote.
    static void SetUpTestSuite()
    {
        keys_ = MakeTempFolder("archivekeys");
        ASSERT_FALSE(keys_.empty());
        ASSERT_EQ(RunTool({kOpenssl, "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096",
                      "-out", keys_ + "key.pem"}),
            0);
        ASSERT_EQ(RunTool({kOpenssl, "pkey", "-in", keys_ + "key.pem", "-pubout", "-out", keys_ + "pub.pem"}), 0);
        ASSERT_EQ(RunTool({kOpenssl, "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                      "-out", keys_ + "other.pem"}),
            0);
        ASSERT_EQ(
            RunTool({kOpenssl, "pkey", "-in", keys_ + "other.pem", "-pubout", "-out", keys_ + "otherpub.pem"}), 0);
    }
    // Uses the error_code overload so teardown never throws, even if setup failed before the
    // folder existed.
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(keys_, ignored);
    }

    // publicKey_ holds the PEM text itself, not a path, because ExtractArchive takes the key as a
    // string.
    void SetUp() override
    {
        dir_ = MakeTempFolder("archivetools");
        ASSERT_FALSE(dir_.empty());
        publicKey_ = ReadFile(keys_ + "pub.pem");
        ASSERT_FALSE(publicKey_.empty());
    }
    // Closes the log before removing the folder, so a test that failed before StopLog leaves no
    // log open inside a deleted folder.
    void TearDown() override
    {
        CloseLog();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Removes any earlier log so that StopLog reads back only this run's lines, whether or not
    // OpenLog appends.
    void StartLog()
    {
        logPath_ = dir_ + "test.log";
        fs::remove(logPath_);
        OpenLog(logPath_.c_str());
    }
    std::string StopLog()
    {
        CloseLog();
        return ReadFile(logPath_);
    }

    // A password-protected archive of a small tree, its names encrypted too.
    std::string MakeArchive(const std::string& password)
    {
        std::string content = dir_ + "content/";
        // The blank in "level 1.bin" and the 100000-byte size check that names with spaces, and
        // content larger than a trivial file, survive the round trip.
        WriteFile(content + "Tavrin.exe", "client binary");
        WriteFile(content + "data/level 1.bin", std::string(100000, 'x'));
        std::string archive = dir_ + "Client.7z";
        // "-bso0" silences 7-Zip's normal output and "-mhe=on" encrypts the header, so file names
        // are hidden too once a password is set.
        std::vector<std::string> argv = {
            kSevenZip, "a", "-bso0", "-mhe=on", archive, content + "Tavrin.exe", content + "data"};
        // The password is inserted right after "a" as a single argv element, so blanks and quotes
        // reach 7-Zip untouched. An empty password adds no -p switch, which leaves the archive
        // unencrypted.
        if (!password.empty()) argv.insert(argv.begin() + 2, "-p" + password);
        EXPECT_EQ(RunTool(argv), 0);
        return archive;
    }

    // The archive's bytes, the RSA SHA-256 signature and its length.
    std::string Sign(const std::string& archive, const std::string& key)
    {
        std::string signature = archive + ".sig";
        // Produces the raw signature of the archive bytes. The signed file is then laid out as
        // archive, signature, and a four-byte little-endian signature length. With key.pem that is
        // 512 signature bytes plus 00 02 00 00, 516 bytes past the archive.
        EXPECT_EQ(RunTool({kOpenssl, "dgst", "-sha256", "-sign", key, "-out", signature, archive}), 0);
        std::string bytes = ReadFile(archive);
        std::string sig = ReadFile(signature);
        std::string out = bytes + sig;
        LittleEndian(out, static_cast<uint32_t>(sig.size()));
        std::string signedPath = archive + ".signed";
        WriteFile(signedPath, out);
        return signedPath;
    }

    ArchiveTools Tools() { return ArchiveTools(String(kSevenZip)); }

    // Shared by every test in the suite and defined out of class below.
    static std::string keys_;
    std::string dir_;
    std::string publicKey_;
    std::string logPath_;
};

std::string ArchiveToolsTest::keys_;

// A stand-in for the 7-Zip tool that records what it was given.
std::string MakeRecordingTool(const std::string& folder, int exitCode)
{
    // The script writes its arguments one per line, then a "--stdin--" marker, then everything
    // read from standard input, into <path>.seen, and exits with exitCode. Because it reads
    // standard input to its end, a caller that never closes that input would leave it waiting.
    // chmod gives it run bits so it can be started directly.
    std::string path = folder + "fake7z";
    WriteFile(path,
        "#!/usr/bin/python3\n"
        "import sys\n"
        "with open(sys.argv[0] + '.seen', 'w') as f:\n"
        "    f.write('\\n'.join(sys.argv[1:]) + '\\n--stdin--\\n' + sys.stdin.read())\n"
        "sys.exit(" +
            std::to_string(exitCode) + ")\n");
    chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

TEST(NormalizeDirectoryTest, Forms)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},
        {"/opt/x/", "/opt/x/"},
        {"/opt/x", "/opt/x/"},
        // A '\' is part of a name.
        {"/opt/a\\b", "/opt/a\\b/"},
        {"/opt/x\\", "/opt/x\\/"},
    };
    // The input is streamed into the failure message so a failing case is named.
    for (const Case& c : cases) EXPECT_STREQ(NormalizeDirectory(String(c.in)).CStr(), c.out) << c.in;
}

// Checks unsigned byte order. 'Z' (0x5A) comes before 'a' (0x61), "a" before "ab", duplicates are
// kept, and a string starting with a byte of 0x80 or more sorts last, where a signed comparison
// would put it first. A single-element list is left unchanged.
TEST(SortStringsTest, OrdersBytesUnsigned)
{
    Array<String> list;
    for (const char* s : {"b", "\xc3\xa9", "ab", "a", "Z", "b"}) list.Add(String(s));
    SortStrings(list);
    std::vector<std::string> got;
    for (const String& s : list) got.push_back(s.CStr());
    EXPECT_EQ(got, (std::vector<std::string> {"Z", "a", "ab", "b", "b", "\xc3\xa9"}));
    Array<String> one;
    one.Add(String("x"));
    SortStrings(one);
    EXPECT_STREQ(one[0].CStr(), "x");
}

TEST_F(ArchiveToolsTest, ExtractsSignedArchiveWithPassword)
{
    std::string archive = Sign(MakeArchive(kPassword), keys_ + "key.pem");
    // Blanks, quotes and '%' in the target reach the tool as one argument.
    std::string target = dir_ + "out \"new\" %s dir";
    StartLog();
    ArchiveTools tools = Tools();
    // The arguments are the archive path, the target folder, the password and the PEM text of the
    // public key.
    EXPECT_TRUE(tools.ExtractArchive(
        String(archive.c_str()), String(target.c_str()), String(kPassword), String(publicKey_.c_str())));
    std::string log = StopLog();
    EXPECT_EQ(ReadFile(target + "/Tavrin.exe"), "client binary");
    EXPECT_EQ(ReadFile(target + "/data/level 1.bin"), std::string(100000, 'x'));
    EXPECT_NE(log.find("Archive signature is valid\n"), std::string::npos) << log;
    // The logged command quotes the archive and the target and adds a trailing '/' to the target.
    // The next test shows the tool itself receives these arguments unquoted.
    std::string command = std::string("Command: ") + kSevenZip + " x \"" + archive + "\" -o\"" + target + "/\" -r -y\n";
    EXPECT_NE(log.find(command), std::string::npos) << log;
    // Searches for the password's prefix, so no part of the password may reach the log.
    EXPECT_EQ(log.find("s3cr%t"), std::string::npos) << log;
}

TEST_F(ArchiveToolsTest, PasswordTravelsOnStandardInputOnly)
{
    std::string archive = Sign(MakeArchive(""), keys_ + "key.pem");
    std::string tool = MakeRecordingTool(dir_, 0);
    StartLog();
    ArchiveTools tools(String(tool.c_str()));
    EXPECT_TRUE(tools.ExtractArchive(
        String(archive.c_str()), String("/opt/Client"), String(kPassword), String(publicKey_.c_str())));
    std::string log = StopLog();
    // The recording shows each argument unquoted, with -o joined directly to the folder plus an
    // added '/'. The password, followed by a newline, appears only after the stdin marker.
    EXPECT_EQ(ReadFile(tool + ".seen"), "x\n" + archive + "\n-o/opt/Client/\n-r\n-y\n--stdin--\n" + kPassword + "\n");
    EXPECT_EQ(log.find("s3cr%t"), std::string::npos) << log;

    // Without a password the tool sees an empty input at once, never our own.
    EXPECT_TRUE(
        tools.ExtractArchive(String(archive.c_str()), String("/opt/Client/"), EmptyString, String(publicKey_.c_str())));
    // A folder that already ends in '/' gets no second one. Nothing follows the marker, so the
    // tool read end-of-input at once.
    EXPECT_EQ(ReadFile(tool + ".seen"), "x\n" + archive + "\n-o/opt/Client/\n-r\n-y\n--stdin--\n");
}

TEST_F(ArchiveToolsTest, RejectsBadSignatures)
{
    std::string plain = MakeArchive(kPassword);
    std::string good = ReadFile(Sign(plain, keys_ + "key.pem"));
    std::string otherSigned = ReadFile(Sign(plain, keys_ + "other.pem"));
    // 512 is the signature size of the 4096-bit key. The archive part is what remains after the
    // signature and the four-byte trailer.
    uint32_t length = 512;
    size_t archiveSize = good.size() - length - 4;

    // Keeps the archive and signature bytes but replaces the declared length, so only the length
    // check is varied.
    auto withTrailer = [&](uint32_t value) {
        std::string bytes = good.substr(0, good.size() - 4);
        LittleEndian(bytes, value);
        return bytes;
    };
    std::string flippedArchive = good;
    // Flips a bit in the middle of the archive, then the top bit of its first byte, then a bit
    // seven bytes into the signature. Each change must break verification on its own.
    flippedArchive[archiveSize / 2] ^= 0x01;
    std::string flippedFirst = good;
    flippedFirst[0] ^= 0x80;
    std::string flippedSignature = good;
    flippedSignature[archiveSize + 7] ^= 0x01;
    // Eight content bytes followed by a trailer claiming a 100-byte signature, more than the file
    // holds before its trailer.
    std::string pastFile = std::string("abcdefgh");
    LittleEndian(pastFile, 100);

    struct Case {
        const char* name;
        std::string bytes;
        std::string key;
        // Whether the log must also contain the "invalid signature length" line. The mismatch line
        // is expected in every case.
        bool invalidLength;
    };
    const std::string otherKey = ReadFile(keys_ + "otherpub.pem");
    // An unsigned 7-Zip archive ends in two bytes of its header's checksum and two zero
    // bytes, so its last four bytes read as a length of up to 65535: mostly too long, now
    // and then not. Both ways it is refused; only the logged reason differs.
    const std::string unsigned7z = ReadFile(plain);
    ASSERT_GE(unsigned7z.size(), 4u);
    uint32_t unsignedTrailer = 0;
    // Assembles the last four bytes little-endian, the same way the trailer is read. For example,
    // bytes 34 12 00 00 give 0x1234, which is 4660, above 1024 and so counted as an invalid
    // length.
    for (int i = 3; i >= 0; --i)
        unsignedTrailer = unsignedTrailer << 8 | static_cast<uint8_t>(unsigned7z[unsigned7z.size() - 4 + i]);
    // From the expected flags, the length limit is 1024 inclusive. Lengths 0 and 1024 pass that
    // check and still fail to match, while 1025 and a value with the top bit set are flagged.
    // Files shorter than four bytes, wrong keys and a malformed key only produce the mismatch
    // line.
    const std::vector<Case> cases = {
        {"flipped archive byte", flippedArchive, publicKey_, false},
        {"flipped first byte", flippedFirst, publicKey_, false},
        {"flipped signature byte", flippedSignature, publicKey_, false},
        {"signed with another key", otherSigned, publicKey_, false},
        {"checked with another key", good, otherKey, false},
        {"key that is no key", good, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
        {"length 0", withTrailer(0), publicKey_, false},
        {"length 1024 but wrong", withTrailer(1024), publicKey_, false},
        {"length 1025", withTrailer(1025), publicKey_, true},
        {"length with the top bit", withTrailer(0x80000200u), publicKey_, true},
        {"length past the file", pastFile, publicKey_, false},
        {"unsigned archive", unsigned7z, publicKey_, unsignedTrailer > 1024},
        {"three bytes", "abc", publicKey_, false},
        {"empty file", "", publicKey_, false},
    };
    // Every case overwrites the same file and reuses the same target. The absence of a "Command:"
    // line and of the target folder shows that the tool never ran.
    for (const Case& c : cases) {
        std::string path = dir_ + "case.7z";
        WriteFile(path, c.bytes);
        std::string target = dir_ + "target";
        StartLog();
        ArchiveTools tools = Tools();
        EXPECT_FALSE(tools.ExtractArchive(
            String(path.c_str()), String(target.c_str()), String(kPassword), String(c.key.c_str())))
            << c.name;
        std::string log = StopLog();
        EXPECT_NE(log.find("Error: Signature doesn't match\n"), std::string::npos) << c.name << log;
        EXPECT_EQ(log.find("Error: invalid signature length\n") != std::string::npos, c.invalidLength) << c.name << log;
        EXPECT_EQ(log.find("Command:"), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(target)) << c.name;
    }

    // The trailer is not signed: only the archive bytes are.
    std::string path = dir_ + "good.7z";
    WriteFile(path, good);
    ArchiveTools tools = Tools();
    // Verification alone accepts the untouched signed file and reports false for a path that does
    // not exist.
    EXPECT_TRUE(tools.VerifyArchiveSignature(String(path.c_str()), String(publicKey_.c_str())));
    EXPECT_FALSE(tools.VerifyArchiveSignature(String((dir_ + "missing.7z").c_str()), String(publicKey_.c_str())));
}

TEST_F(ArchiveToolsTest, RefusesMissingKeyAndMissingTool)
{
    std::string archive = Sign(MakeArchive(""), keys_ + "key.pem");
    std::string target = dir_ + "target";

    StartLog();
    ArchiveTools tools = Tools();
    // A valid signed archive is still refused when no key is given, and no target folder is
    // created.
    EXPECT_FALSE(tools.ExtractArchive(String(archive.c_str()), String(target.c_str()), EmptyString, EmptyString));
    std::string log = StopLog();
    EXPECT_NE(log.find("Error: No public key to verify the archive with\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(target));

    // A missing tool is found before the archive is looked at.
    StartLog();
    // The tool path does not exist. The log names the tool by its file name, and the archive path
    // does not exist either, which does not matter because the tool check comes first.
    ArchiveTools missing(String((dir_ + "7za.exe").c_str()));
    EXPECT_FALSE(missing.ExtractArchive(
        String((dir_ + "no archive").c_str()), String(target.c_str()), EmptyString, EmptyString));
    log = StopLog();
    EXPECT_NE(log.find("Missing 7za.exe\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Signature"), std::string::npos) << log;
}

TEST_F(ArchiveToolsTest, ToolFailuresAreReported)
{
    std::string archive = Sign(MakeArchive(kPassword), keys_ + "key.pem");
    struct Case {
        const char* name;
        std::string tool;
        const char* password;
        const char* line;
        int startError;  // kept with the tool when it could not start
    };
    std::string notExecutable = dir_ + "plain.exe";
    WriteFile(notExecutable, "not a program");
    // Real 7-Zip exits with 2 on a wrong password. Its code for a missing password is not pinned,
    // so only the prefix is matched. A file without run bits cannot be started at all, which gives
    // -1 with EACCES.
    const std::vector<Case> cases = {
        {"wrong password", kSevenZip, "wrong", "Error: Unpacking failed (2)\n", 0},
        {"no password for an encrypted archive", kSevenZip, "", "Error: Unpacking failed (", 0},
        {"tool ends with 1", MakeRecordingTool(dir_, 1), "", "Error: Unpacking failed (1)\n", 0},
        {"tool cannot start", notExecutable, "", "Error: Unpacking failed (-1)\n", EACCES},
    };
    for (const Case& c : cases) {
        StartLog();
        ArchiveTools tools(String(c.tool.c_str()));
        EXPECT_FALSE(tools.ExtractArchive(
            String(archive.c_str()), String((dir_ + "t").c_str()), String(c.password), String(publicKey_.c_str())))
            << c.name;
        std::string log = StopLog();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.name << log;
        // When a tool did start, StartError stays 0 and UnstartedTool stays empty, whatever its
        // exit code.
        EXPECT_EQ(tools.StartError, c.startError) << c.name;
        EXPECT_EQ(tools.UnstartedTool, c.startError ? c.tool : "") << c.name;
    }
}

// Every tool run holds the descriptor the launcher hands on, as its descriptor 3; objects
// made after it was taken back hand on nothing.
TEST_F(ArchiveToolsTest, ToolRunsHoldTheHandedOnDescriptor)
{
    std::string held = dir_ + "held";
    WriteFile(held, "");
    // O_CLOEXEC means the descriptor would not survive into a child by itself, so a pass shows
    // that ArchiveTools hands it on deliberately.
    int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is read when an object is constructed. handing is made while it is set, and
    // plain is made after it was reset to -1.
    SetArchiveToolsLockDescriptor(fd);
    ArchiveTools handing = Tools();
    SetArchiveToolsLockDescriptor(-1);
    ArchiveTools plain = Tools();
    // The word after the -c script becomes $0, the held path here. The shell exits with 0 only
    // when its descriptor 3 resolves to that file.
    const ArgumentVector check = {"/bin/sh", "-c", "[ \"$(readlink /proc/$$/fd/3)\" = \"$0\" ]", held};
    Array<ArgumentVector> commands;
    commands.Add(check);
    // Both the single-run path and the parallel path are checked.
    EXPECT_EQ(handing.Execute(check), 0);
    EXPECT_EQ(handing.RunParallel(commands), 0);
    EXPECT_NE(plain.Execute(check), 0);
    close(fd);
}

// Beside the executable, and nowhere when its folder is not known: a bare name would run the
// working folder's tool.
TEST_F(ArchiveToolsTest, DefaultToolLiesBesideExecutable)
{
    // ExecutableDirectory is a global buffer. It is saved and copied back at the end, which always
    // runs because EXPECT failures do not return early.
    char saved[sizeof(ExecutableDirectory)];
    memcpy(saved, ExecutableDirectory, sizeof(saved));
    snprintf(ExecutableDirectory, sizeof(ExecutableDirectory), "%s", "/opt/launcher/");
    // An empty tool path makes both tool paths derive from ExecutableDirectory.
    ArchiveTools beside(EmptyString);
    EXPECT_STREQ(beside.SevenZipPath.CStr(), "/opt/launcher/7za.exe");
    EXPECT_STREQ(beside.Xdelta3Path.CStr(), "/opt/launcher/xdelta3.exe");
    // With an empty folder, both paths stay empty rather than becoming bare names.
    ExecutableDirectory[0] = 0;
    ArchiveTools unknown(EmptyString);
    EXPECT_EQ(unknown.SevenZipPath.Length, 0u);
    EXPECT_EQ(unknown.Xdelta3Path.Length, 0u);
    memcpy(ExecutableDirectory, saved, sizeof(saved));
}

namespace {

const char* kXdelta3 = "/usr/bin/xdelta3";

// A Python one-liner as a command: it notes its process id in folder/name.pid, then its
// start and end time in folder/name, and exits with code after sleeping; or, given after,
// once the command named so has ended and been reaped (its process is gone), so that the
// order of endings does not depend on how fast the machine is.
ArgumentVector TimedCommand(
    const std::string& folder, const std::string& name, double sleep, int code, const std::string& after = "")
{
    // The script receives argv[1] as the output path, argv[2] as the sleep, argv[3] as the exit
    // code, and argv[4] as the awaited path or "". The pid is written to a .tmp file and renamed,
    // so a reader never sees a partial pid. The wait is capped at 60 seconds from the start. A
    // /proc entry remains until the process is reaped, so its absence means reaped, not only
    // exited.
    return {"/usr/bin/python3", "-c",
        "import os, sys, time\n"
        "s = time.monotonic()\n"
        "open(sys.argv[1] + '.tmp', 'w').write(str(os.getpid()))\n"
        "os.replace(sys.argv[1] + '.tmp', sys.argv[1] + '.pid')\n"
        "if sys.argv[4]:\n"
        "    while time.monotonic() < s + 60:\n"
        "        try:\n"
        "            pid = open(sys.argv[4] + '.pid').read()\n"
        "        except OSError:\n"
        "            pid = ''\n"
        "        if pid and not os.path.exists('/proc/' + pid):\n"
        "            break\n"
        "        time.sleep(0.005)\n"
        "else:\n"
        "    time.sleep(float(sys.argv[2]))\n"
        "open(sys.argv[1], 'w').write('%f %f' % (s, time.monotonic()))\n"
        "sys.exit(int(sys.argv[3]))\n",
        folder + name, std::to_string(sleep), std::to_string(code), after.empty() ? "" : folder + after};
}

std::pair<double, double> Times(const std::string& path)
{
    // A missing or empty file leaves a start value that is not above zero, so the ASSERT_GT check
    // in the callers catches a command that never wrote its times.
    std::istringstream in(ReadFile(path));
    double start = -1, end = -1;
    in >> start >> end;
    return {start, end};
}

// LogicalProcessorCount is global and serves as RunParallel's limit, so it is restored after every
// test.
class RunParallelTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempFolder("runparallel");
        savedLimit_ = LogicalProcessorCount;
    }
    void TearDown() override
    {
        LogicalProcessorCount = savedLimit_;
        CloseLog();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string dir_;
    uint32_t savedLimit_ = 1;
};

}  // namespace

TEST_F(RunParallelTest, NoCommandsGiveZero)
{
    ArchiveTools tools {String(kSevenZip)};
    Array<ArgumentVector> none;
    EXPECT_EQ(tools.RunParallel(none), 0);
}

TEST_F(RunParallelTest, KeepsLimitAndRefillsAsSoonAsOneEnds)
{
    // Commands 0 to 3 fill the four slots. Commands 1 to 3 cannot finish before command 4 has been
    // reaped, and command 4 can only start once command 0 frees a slot. A runner that waited for a
    // whole batch would stall until the 60-second cap.
    LogicalProcessorCount = 4;
    Array<ArgumentVector> commands;
    // The first ends early; the next three run until the fifth has ended, which only a
    // refill as soon as one ends lets happen.
    commands.Add(TimedCommand(dir_, "0", 0.05, 0));
    for (int i = 1; i < 4; ++i) commands.Add(TimedCommand(dir_, std::to_string(i), 0, 0, "4"));
    for (int i = 4; i < 10; ++i) commands.Add(TimedCommand(dir_, std::to_string(i), 0.05, 0));
    ArchiveTools tools {String(kSevenZip)};
    EXPECT_EQ(tools.RunParallel(commands), 0);

    std::vector<std::pair<double, double>> spans;
    for (int i = 0; i < 10; ++i) {
        spans.push_back(Times(dir_ + std::to_string(i)));
        ASSERT_GT(spans.back().first, 0) << i;
    }
    // Never more than four at once, counted at every start.
    for (const auto& at : spans) {
        int running = 0;
        // Counts every span, including the current one, that is running at this start time.
        for (const auto& other : spans) running += other.first <= at.first && at.first < other.second;
        EXPECT_LE(running, 4);
    }
    // The fifth starts once the first has ended, long before the others end.
    EXPECT_GE(spans[4].first, spans[0].second);
    // The fifth command must start within the time the second is still running, not after the
    // whole first group.
    EXPECT_LT(spans[4].first, spans[1].second);
}

TEST_F(RunParallelTest, FirstNonZeroCodeInOrderOfEnding)
{
    LogicalProcessorCount = 4;
    Array<ArgumentVector> commands;
    // a waits for c to be reaped, so c's code 3 is seen before a's 5. The expected result, 3,
    // therefore follows the order of ending, not list order.
    commands.Add(TimedCommand(dir_, "a", 0, 5, "c"));  // started first, ends after c
    commands.Add(TimedCommand(dir_, "b", 0.0, 0));
    commands.Add(TimedCommand(dir_, "c", 0.05, 3));
    commands.Add(TimedCommand(dir_, "d", 0.1, 0));
    ArchiveTools tools {String(kSevenZip)};
    EXPECT_EQ(tools.RunParallel(commands), 3);
    // The other commands still run to their end after a failure.
    for (const char* name : {"a", "b", "c", "d"}) EXPECT_TRUE(fs::exists(dir_ + name)) << name;
}

TEST_F(RunParallelTest, CommandThatCannotStartCountsAsFailedAndOthersRun)
{
    LogicalProcessorCount = 0;  // still one at a time
    Array<ArgumentVector> commands;
    commands.Add(TimedCommand(dir_, "a", 0.0, 0));
    // A missing program in the middle yields -1, with ENOENT and its path recorded, while the
    // command after it still runs.
    commands.Add({dir_ + "no such tool", "x"});
    commands.Add(TimedCommand(dir_, "b", 0.0, 0));
    std::string log = dir_ + "log.txt";
    OpenLog(log.c_str());
    ArchiveTools tools {String(kSevenZip)};
    EXPECT_EQ(tools.RunParallel(commands), -1);
    CloseLog();
    EXPECT_EQ(tools.UnstartedTool, dir_ + "no such tool");
    EXPECT_EQ(tools.StartError, ENOENT);
    EXPECT_TRUE(fs::exists(dir_ + "a"));
    EXPECT_TRUE(fs::exists(dir_ + "b"));
    // The start failure is also written to the log.
    EXPECT_NE(ReadFile(log).find("Failed to create the process: "), std::string::npos);
}

namespace {

// Old and new versions of a client, the patch folder between them made with
// the real xdelta3, and the folder the delta rebuilds.
class ApplyDeltaTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempFolder("applydelta");
        ASSERT_FALSE(dir_.empty());
        oldDir_ = dir_ + "old/";
        newDir_ = dir_ + "new/";
        patchDir_ = dir_ + "patch/";
        outDir_ = dir_ + "out/";
    }
    void TearDown() override
    {
        CloseLog();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void MakePatch(const std::string& name)
    {
        // "-e" encodes and "-f" overwrites. A file absent from the old tree gets a patch with no
        // "-s" source, so it can be rebuilt without one.
        fs::create_directories(fs::path(patchDir_ + name).parent_path());
        std::vector<std::string> argv = {kXdelta3, "-e", "-f"};
        if (fs::exists(oldDir_ + name)) {
            argv.push_back("-s");
            argv.push_back(oldDir_ + name);
        }
        argv.push_back(newDir_ + name);
        argv.push_back(patchDir_ + name);
        ASSERT_EQ(RunTool(argv), 0) << name;
    }

    void MakeVersions()
    {
        std::string big(300000, 'q');
        // Places a letter every 97 bytes so that the large file has structure for the delta to
        // use.
        for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
        // "a" exists only in the old tree and must not appear in the output. "data.bin" and
        // "Data.bin" differ only in case, so the new file has no source. The quoted name with
        // blanks, "-dash" and a nested "xdelta3.exe" check quoting, option-like names, and an
        // ordinary file that shares the tool's name.
        WriteFile(oldDir_ + "a", "only in the old version");
        WriteFile(oldDir_ + "b", "b version 1 " + big);
        WriteFile(oldDir_ + "d", "d version 1");
        WriteFile(oldDir_ + "data.bin", "lower case");
        WriteFile(oldDir_ + "sub/with \"quote\" and blank.txt", "old quoted");
        fs::create_directories(oldDir_ + "old empty");

        WriteFile(newDir_ + "b", "b version 2 " + big + " tail");
        WriteFile(newDir_ + "c", "c is new");
        WriteFile(newDir_ + "d", "d version 2");
        WriteFile(newDir_ + "e", "e is new");
        WriteFile(newDir_ + "Data.bin", "upper case, no source");
        WriteFile(newDir_ + "sub/with \"quote\" and blank.txt", "new quoted");
        WriteFile(newDir_ + "sub/-dash", "dash");
        WriteFile(newDir_ + "sub/xdelta3.exe", "an ordinary file below the top");
        for (const char* name :
            {"b", "c", "d", "e", "Data.bin", "sub/with \"quote\" and blank.txt", "sub/-dash", "sub/xdelta3.exe"}) {
            MakePatch(name);
        }
        // A folder that holds only an empty folder, present in the patch alone, must still be
        // recreated.
        fs::create_directories(patchDir_ + "empty/inner");
    }

    // Every file below root with its content, by relative name.
    static std::map<std::string, std::string> Tree(const std::string& root)
    {
        std::map<std::string, std::string> files;
        // The iterator throws if root is missing, and the map keeps the names sorted for
        // comparison.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            std::string name = entry.path().lexically_relative(root).string();
            files[name] = entry.is_directory() ? "<dir>" : ReadFile(entry.path().string());
        }
        return files;
    }

    ArchiveTools Tools()
    {
        ArchiveTools tools {String(kSevenZip)};
        // Points the beside-executable path at a file that does not exist, so runs fall back to
        // SystemXdelta3Path. The log test shows that path defaults to kXdelta3.
        tools.Xdelta3Path = String((dir_ + "none/xdelta3.exe").c_str());
        return tools;
    }

    std::string dir_, oldDir_, newDir_, patchDir_, outDir_;
};

}  // namespace

TEST_F(ApplyDeltaTest, RebuildsNewVersionFromPatches)
{
    MakeVersions();
    // A tool inside the patch folder is neither run nor copied.
    std::string carried = patchDir_ + "xdelta3.exe";
    WriteFile(carried, "#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n");
    chmod(carried.c_str(), 0755);
    // A file already in the output must be gone afterwards, because the expected tree lacks it.
    WriteFile(outDir_ + "stale.txt", "left from before");

    ArchiveTools tools = Tools();
    EXPECT_TRUE(tools.ApplyDelta(String(oldDir_.c_str()), String(patchDir_.c_str()), String(outDir_.c_str())));

    auto expected = Tree(newDir_);
    // Folders from the patch tree appear in the output, while "old empty", which exists only in
    // the old tree, does not.
    expected["empty"] = "<dir>";
    expected["empty/inner"] = "<dir>";
    EXPECT_EQ(Tree(outDir_), expected);
    EXPECT_FALSE(fs::exists(carried + ".ran"));
    // The old folder is only read.
    EXPECT_EQ(ReadFile(oldDir_ + "a"), "only in the old version");
}

// Folders whose names hold a '\' are used as named, and nothing appears where the '\' would
// have been a separator.
TEST_F(ApplyDeltaTest, BackslashFolderNamesAndToolBesideExecutable)
{
    MakeVersions();
    std::string beside = dir_ + "bin/xdelta3.exe";
    fs::create_directories(dir_ + "bin");
    fs::copy_file(kXdelta3, beside);
    fs::rename(dir_ + "old", dir_ + "o\\ld");
    fs::rename(dir_ + "patch", dir_ + "pa\\tch");
    ArchiveTools tools = Tools();
    // The system path is made absent, so only the copy beside the executable can do the work.
    tools.Xdelta3Path = String(beside.c_str());
    tools.SystemXdelta3Path = dir_ + "missing";
    EXPECT_TRUE(tools.ApplyDelta(
        String((dir_ + "o\\ld").c_str()), String((dir_ + "pa\\tch").c_str()), String((dir_ + "ou\\t").c_str())));
    EXPECT_EQ(ReadFile(dir_ + "ou\\t/b"), ReadFile(newDir_ + "b"));
    // None of the prefixes before a '\' exists, which shows no '\' was turned into a separator.
    for (const char* converted : {"o", "pa", "ou"}) EXPECT_FALSE(fs::exists(dir_ + converted)) << converted;
}

TEST_F(ApplyDeltaTest, EmptyPatchFolderGivesEmptyNewFolder)
{
    fs::create_directories(oldDir_);
    WriteFile(oldDir_ + "x", "x");
    fs::create_directories(patchDir_);
    WriteFile(outDir_ + "stale", "stale");
    ArchiveTools tools = Tools();
    // The old file "x" is not carried over and the stale file is removed, so the output is exactly
    // the empty patch tree.
    EXPECT_TRUE(tools.ApplyDelta(String(oldDir_.c_str()), String(patchDir_.c_str()), String(outDir_.c_str())));
    EXPECT_TRUE(fs::is_directory(outDir_));
    EXPECT_TRUE(fs::is_empty(outDir_));
}

TEST_F(ApplyDeltaTest, FailingPatchFailsAfterTheOthersRan)
{
    MakeVersions();
    WriteFile(patchDir_ + "d", "this is no xdelta3 patch");
    ArchiveTools tools = Tools();
    EXPECT_FALSE(tools.ApplyDelta(String(oldDir_.c_str()), String(patchDir_.c_str()), String(outDir_.c_str())));
    // Files with good patches are rebuilt even though the corrupt "d" makes the whole call return
    // false.
    EXPECT_EQ(ReadFile(outDir_ + "c"), "c is new");
    EXPECT_EQ(ReadFile(outDir_ + "e"), "e is new");
}

// A tool beside the launcher that may not run (no run bits, or a folder that runs no
// programs) gives way to the system's; without that, its start fails and says why.
TEST_F(ApplyDeltaTest, ToolBesideThatMayNotRunGivesWayOrFails)
{
    MakeVersions();
    std::string tool = dir_ + "xdelta3.exe";
    WriteFile(tool, "not executable");
    for (bool systemTool : {true, false}) {
        SCOPED_TRACE(systemTool ? "with the system's tool" : "without the system's tool");
        std::string log = dir_ + (systemTool ? "with.log" : "without.log");
        OpenLog(log.c_str());
        ArchiveTools tools = Tools();
        tools.Xdelta3Path = String(tool.c_str());
        if (!systemTool) tools.SystemXdelta3Path = dir_ + "missing";
        // With the system tool present, the unrunnable tool is skipped, and the log states the
        // reason text and the fallback. Without it, the call fails and records EACCES with that
        // tool's path.
        EXPECT_EQ(
            tools.ApplyDelta(String(oldDir_.c_str()), String(patchDir_.c_str()), String(outDir_.c_str())), systemTool);
        CloseLog();
        EXPECT_EQ(
            ReadFile(log).find(tool + " may not be run (Permission denied): using " + kXdelta3) != std::string::npos,
            systemTool)
            << ReadFile(log);
        EXPECT_EQ(tools.UnstartedTool, systemTool ? "" : tool);
        EXPECT_EQ(tools.StartError, systemTool ? 0 : EACCES);
    }
}

TEST_F(ApplyDeltaTest, MissingToolTouchesNothing)
{
    MakeVersions();
    WriteFile(outDir_ + "keep", "keep");
    OpenLog((dir_ + "log.txt").c_str());
    ArchiveTools tools = Tools();
    tools.SystemXdelta3Path = dir_ + "missing";
    // Both tool paths are absent, so the call fails before the output folder is touched.
    EXPECT_FALSE(tools.ApplyDelta(String(oldDir_.c_str()), String(patchDir_.c_str()), String(outDir_.c_str())));
    CloseLog();
    EXPECT_NE(ReadFile(dir_ + "log.txt").find("Missing xdelta3.exe\n"), std::string::npos);
    EXPECT_EQ(ReadFile(outDir_ + "keep"), "keep");
}

TEST_F(ApplyDeltaTest, RefusesFoldersItWouldDestroy)
{
    MakeVersions();
    fs::create_directories(dir_ + "old/nested");
    struct Case {
        std::string oldFolder, patchFolder, newFolder;
    };
    // Refused targets include empty paths, the root in several spellings, the old folder with and
    // without a slash, a ".." route to it, the patch folder, the parent of both, a folder inside
    // the old one, and an empty old folder.
    const std::vector<Case> cases = {
        {oldDir_, patchDir_, ""},
        {oldDir_, patchDir_, "/"},
        {oldDir_, patchDir_, "//."},
        {oldDir_, patchDir_, oldDir_},
        {oldDir_, patchDir_, dir_ + "old"},
        {oldDir_, patchDir_, dir_ + "patch/../old/"},
        {oldDir_, patchDir_, patchDir_},
        {oldDir_, patchDir_, dir_},
        {oldDir_, patchDir_, oldDir_ + "nested"},
        {"", patchDir_, outDir_},
    };
    auto before = Tree(dir_);
    for (const Case& c : cases) {
        ArchiveTools tools = Tools();
        EXPECT_FALSE(
            tools.ApplyDelta(String(c.oldFolder.c_str()), String(c.patchFolder.c_str()), String(c.newFolder.c_str())))
            << c.newFolder;
    }
    // dir_ holds every tree, so any deletion or creation by a refused call would change this
    // snapshot.
    EXPECT_EQ(Tree(dir_), before);
}

TEST_F(ApplyDeltaTest, FileSystemErrorsLeaveAsExceptions)
{
    MakeVersions();
    WriteFile(outDir_ + "keep", "keep");
    ArchiveTools tools = Tools();
    // A missing old folder stops before the new folder is touched.
    EXPECT_THROW(
        tools.ApplyDelta(String((dir_ + "no old").c_str()), String(patchDir_.c_str()), String(outDir_.c_str())),
        fs::filesystem_error);
    EXPECT_EQ(ReadFile(outDir_ + "keep"), "keep");
    // A missing patch folder is found after the new folder was emptied.
    EXPECT_THROW(
        tools.ApplyDelta(String(oldDir_.c_str()), String((dir_ + "no patch").c_str()), String(outDir_.c_str())),
        fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(outDir_));
    EXPECT_TRUE(fs::is_empty(outDir_));
}
