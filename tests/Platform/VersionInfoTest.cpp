/*
 * Checks the version record built into the program: the copy the program sees in memory, what
 * ReadFileVersion reads back from a file on disk, and how both map to a dotted four-part version.
 * Copies of the test binary get a new version written into them by a peer Python script. Reading
 * and running those copies shows that the file reader and the in-memory reader both report the
 * stamped version. One test starts itself again as a child process, and an environment variable
 * switches that child into a reporting mode.
 */
#include "Platform/VersionInfo.h"
#include "Support/Peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

using Platform::FileVersionStatus;
using Platform::ReadFileVersion;

namespace {

// Copies the running executable into dir, then has stamp-version.py write the given version into
// the copy's record, or a record with a broken signature when badSignature is set. Returns the
// copy's path.
std::string StampedCopy(const TestPeers::TempFolder& dir, const std::string& version, bool badSignature = false)
{
    std::string copy = dir.Path() + "/copy-" + version;
    EXPECT_TRUE(TestPeers::WriteFile(copy, TestPeers::ReadFile("/proc/self/exe")));
    std::vector<std::string> argv = {"/usr/bin/python3", TestPeers::PeersFolder() + "/stamp-version.py", copy, version};
    if (badSignature) argv.push_back("--bad-signature");
    EXPECT_EQ(TestPeers::RunCommand(argv), 0);
    return copy;
}

}  // namespace

TEST(VersionInfoTest, OwnRecordCarriesTheBuildVersion)
{
    const Platform::FileVersionRecord& own = Platform::OwnFileVersion();
    EXPECT_EQ(own.Signature, Platform::FileVersionSignature);
    char text[64];
    // Major and minor sit in the high and low 16 bits of FileVersionMS, and build and revision sit
    // the same way in FileVersionLS. So 2031.4.5.6789 comes from MS = (2031 << 16) | 4 and LS = (5
    // << 16) | 6789.
    snprintf(text, sizeof(text), "%u.%u.%u.%u", own.FileVersionMS >> 16, own.FileVersionMS & 0xFFFF,
        own.FileVersionLS >> 16, own.FileVersionLS & 0xFFFF);
    std::string expected = PELLANT_VERSION;
    while (std::count(expected.begin(), expected.end(), '.') < 3) expected += ".0";
    EXPECT_EQ(text, expected);

    uint32_t ms = 0, ls = 0;
    int error = -1;
    ASSERT_EQ(ReadFileVersion("/proc/self/exe", ms, ls, error), FileVersionStatus::Ok);
    EXPECT_EQ(ms, own.FileVersionMS);
    EXPECT_EQ(ls, own.FileVersionLS);
    EXPECT_EQ(error, 0);
}

// A stamped copy of this program, run, reports the stamped version from its image in memory.
TEST(VersionInfoTest, RunningVersionIsTheStampedOne)
{
    // In the child run started below, this variable names the report file. The child writes the
    // version it reads from its own image there and returns at once.
    if (const char* report = getenv("VERSION_INFO_TEST_REPORT")) {
        uint32_t ms = 0, ls = 0;
        ASSERT_TRUE(Platform::ReadRunningFileVersion(ms, ls));
        char text[64];
        snprintf(text, sizeof(text), "%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
        ASSERT_TRUE(TestPeers::WriteFile(report, text));
        return;
    }
    TestPeers::TempFolder dir;
    std::string copy = StampedCopy(dir, "2031.4.5.6789");
    // The copy needs the execute bit to be run as a program.
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    std::string report = dir.Path() + "/report";
    setenv("VERSION_INFO_TEST_REPORT", report.c_str(), 1);
    // The filter runs only this test in the child, so the child takes the report branch above.
    int code = TestPeers::RunCommand(
        {copy, "--gtest_filter=VersionInfoTest.RunningVersionIsTheStampedOne"}, dir.Path() + "/run.log");
    unsetenv("VERSION_INFO_TEST_REPORT");
    EXPECT_EQ(code, 0) << TestPeers::ReadFile(dir.Path() + "/run.log");
    EXPECT_EQ(TestPeers::ReadFile(report), "2031.4.5.6789");
}

TEST(VersionInfoTest, StampedCopiesAndFilesWithoutRecord)
{
    TestPeers::TempFolder dir;
    uint32_t ms = 0, ls = 0;
    int error = 0;
    ASSERT_EQ(ReadFileVersion(StampedCopy(dir, "2031.4.5.6789"), ms, ls, error), FileVersionStatus::Ok);
    EXPECT_EQ(ms, (2031u << 16) | 4u);
    EXPECT_EQ(ls, (5u << 16) | 6789u);

    EXPECT_EQ(ReadFileVersion(StampedCopy(dir, "2031.4.5.1", true), ms, ls, error), FileVersionStatus::BadSignature);
    // /bin/true is a file that carries no version record.
    EXPECT_EQ(ReadFileVersion("/bin/true", ms, ls, error), FileVersionStatus::NoRecord);
    EXPECT_EQ(ReadFileVersion(dir.Path() + "/missing", ms, ls, error), FileVersionStatus::Unreadable);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(ReadFileVersion(dir.Path(), ms, ls, error), FileVersionStatus::Unreadable);
}
