// The helpers of the files that both updates download and run.
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/UpdateFiles.h"
#include "Pellant/WorkflowSteps.h"
#include "Support/Peers.h"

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
