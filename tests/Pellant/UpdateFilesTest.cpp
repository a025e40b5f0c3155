// The helpers of the files that both updates download and run.
#include "Pellant/UpdateFiles.h"
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/WorkflowSteps.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/ScratchMount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// A backslash is a byte of a Linux name: the full disk is named by the folder as it stands.
TEST(FailedTransferFolderTest, NamesTheFolderOfTheTransferThatStopped)
{
    PellantDownloadTask download(nullptr, nullptr, nullptr, StepClientDownload, false);
    ASSERT_TRUE(download.AddDownload("http://127.0.0.1/a", "/home/u/data\\home/Korvan/Release/Client_1.7z"));
    ASSERT_TRUE(download.AddDownload("http://127.0.0.1/b", "/home/u/tools\\x/7za.exe"));
    download.CurrentTransfer = 0;
    EXPECT_EQ(std::string(FailedTransferFolder(&download).CStr()), "/home/u/data\\home/Korvan/Release/");
    download.CurrentTransfer = 1;
    EXPECT_EQ(std::string(FailedTransferFolder(&download).CStr()), "/home/u/tools\\x/");
}

// The run bits go to those who may read the file; a file this user can run already is left as
// it is, which a read-only folder (and another user's file) could not change anyway.
TEST(MakeExecutableTest, RunBitsForReadersAndNoChangeToARunnableFile)
{
    TestPeers::TempFolder dir;
    struct Case {
        mode_t Before;
        mode_t After;
    };
    for (const Case& c : {Case {0644, 0755}, Case {0600, 0700}, Case {0640, 0750}, Case {0711, 0711}}) {
        std::string path = dir.Path() + "/tool-" + std::to_string(c.Before);
        ASSERT_TRUE(TestPeers::WriteFile(path, "x"));
        ASSERT_EQ(chmod(path.c_str(), c.Before), 0);
        EXPECT_TRUE(MakeExecutable(path.c_str())) << path;
        struct stat info { };
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.After) << path;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount the folder read-only";
    std::string runnable = dir.Path() + "/tool-" + std::to_string(0644);
    std::string plain = dir.Path() + "/plain";
    ASSERT_TRUE(TestPeers::WriteFile(plain, "x"));
    ASSERT_EQ(mount(dir.Path().c_str(), dir.Path().c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    std::unique_ptr<const char, int (*)(const char*)> mounted(
        dir.Path().c_str(), [](const char* path) { return umount2(path, MNT_DETACH); });
    ASSERT_EQ(mount(nullptr, dir.Path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_TRUE(MakeExecutable(runnable.c_str()));
    EXPECT_FALSE(MakeExecutable(plain.c_str()));
    EXPECT_EQ(errno, EROFS);
}

// A mount without the right to run programs takes the run bits and still runs nothing: the
// file does not count as runnable, and its folder is named with the reason. A refusal of a
// file without run bits is what a file system that keeps none (exFAT with fmask) leaves;
// other failures name no folder.
TEST(FolderThatRunsNoProgramsTest, NoexecMountAndRefusedFileAreNamedWithTheReason)
{
    if (std::string why = TestPeers::MountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    TestPeers::TempFolder dir;
    std::string noexec = dir.Path() + "/noexec";
    std::string plain = dir.Path() + "/plain";
    TestPeers::ScratchMount noexecDisk, plainDisk;
    ASSERT_EQ(noexecDisk.Tmpfs(noexec, 1 << 20), "");
    ASSERT_EQ(noexecDisk.MakeNoExec(), "");
    ASSERT_EQ(plainDisk.Tmpfs(plain, 1 << 20), "");
    for (const std::string& folder : {noexec, plain}) ASSERT_TRUE(TestPeers::WriteFile(folder + "/tool", "x"));

    LogCapture log;
    EXPECT_FALSE(MakeExecutable((noexec + "/tool").c_str()));
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(MakeExecutable((plain + "/tool").c_str()));
    ASSERT_TRUE(TestPeers::WriteFile(plain + "/bare", "x"));
    ASSERT_EQ(chmod((plain + "/bare").c_str(), 0644), 0);

    struct Case {
        std::string Program;
        int Error;
        std::string Shown;
        std::string Named;  // empty: none
        std::string Reason;
    };
    const Case cases[] = {
        {noexec + "/tool", EACCES, "", noexec, "mounted without the right to run programs (noexec)"},
        // Whatever the start said: nothing runs from there.
        {noexec + "/tool", ENOENT, "/home/u/Tavrin Client", "/home/u/Tavrin Client", "(noexec)"},
        {plain + "/bare", EACCES, "", plain, "keeps no run bits"},
        {plain + "/tool", EACCES, "", plain, "has its run bits and was still refused"},
        {plain + "/tool", ENOENT, "", "", ""},
        {plain + "/missing", EACCES, "", "", ""},
        {noexec + "/tool", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Program + " " + strerror(c.Error));
        log.Clear();
        String named = FolderThatRunsNoPrograms(c.Program.c_str(), c.Error, c.Shown.c_str());
        EXPECT_EQ(std::string(named.CStr()), c.Named);
        if (c.Named.empty()) {
            EXPECT_EQ(log.Text(), "");
        } else {
            EXPECT_TRUE(log.Contains("ERROR: Programs cannot be run from " + c.Named + ": ")) << log.Text();
            EXPECT_TRUE(log.Contains(c.Reason)) << log.Text();
        }
    }
}
