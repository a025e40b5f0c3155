#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "Base/File.h"
#include "Base/Log.h"
#include "Support/Peers.h"

namespace fs = std::filesystem;

namespace {

using TestPeers::ReadFile;
using TestPeers::WriteFile;

class FileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }
    void TearDown() override { CloseLog(); }
    TestPeers::TempFolder folder_;
    std::string dir_ = folder_.Path() + "/";
};

}  // namespace

TEST_F(FileTest, WriteModesCreateMissingParents)
{
    {
        Korvan::File file(String((dir_ + "out/a/b/file.txt").c_str()), FileMode::Write);
        ASSERT_NE(file.Handle, nullptr);
        EXPECT_EQ(file.Write("abc", 1, 3), 3u);
    }
    EXPECT_EQ(ReadFile(dir_ + "out/a/b/file.txt"), "abc");

    // Only '/' separates folders: a '\' is part of the file's name.
    {
        Korvan::File file(String((dir_ + "out/a/win\\log.txt").c_str()), FileMode::Append);
        ASSERT_NE(file.Handle, nullptr);
    }
    EXPECT_TRUE(fs::is_regular_file(dir_ + "out/a/win\\log.txt"));
    EXPECT_FALSE(fs::exists(dir_ + "out/a/win"));

    // Reading never creates folders.
    Korvan::File missing(String((dir_ + "none/x.txt").c_str()), FileMode::Read);
    EXPECT_EQ(missing.Handle, nullptr);
    EXPECT_FALSE(fs::exists(dir_ + "none"));
}

TEST_F(FileTest, BareFileNameOpensInCurrentFolder)
{
    std::string previous = fs::current_path().string();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    {
        Korvan::File file(String("file.txt"), FileMode::Write);
        EXPECT_NE(file.Handle, nullptr);
    }
    ASSERT_EQ(chdir(previous.c_str()), 0);
    EXPECT_TRUE(fs::is_regular_file(dir_ + "file.txt"));
}

TEST_F(FileTest, ModesTruncateAppendAndReadBack)
{
    std::string path = dir_ + "data.bin";
    WriteFile(path, "old content");
    {
        Korvan::File file(String(path.c_str()), FileMode::ReadWrite);
        ASSERT_NE(file.Handle, nullptr);
        EXPECT_EQ(file.Size(), 0);
        EXPECT_EQ(file.Write("0123456789", 1, 10), 10u);
        file.Flush();
        EXPECT_EQ(file.Tell(), 10);
        EXPECT_TRUE(file.Seek(-4, 2));
        char tail[8] = {};
        EXPECT_EQ(file.Read(tail, 1, 8), 4u);
        EXPECT_STREQ(tail, "6789");
        EXPECT_TRUE(file.Eof);
        EXPECT_FALSE(file.Error);
        // A seek clears the end-of-file state again.
        EXPECT_TRUE(file.Seek(2, 0));
        EXPECT_FALSE(file.Eof);
        EXPECT_TRUE(file.Seek(3, 1));
        EXPECT_EQ(file.Tell(), 5);
    }
    {
        Korvan::File file(String(path.c_str()), FileMode::Append);
        EXPECT_EQ(file.Write("ab", 1, 2), 2u);
    }
    EXPECT_EQ(ReadFile(path), "0123456789ab");
    {
        Korvan::File file(String(path.c_str()), FileMode::Read);
        EXPECT_EQ(file.Size(), 12);
        EXPECT_EQ(file.Write("x", 1, 1), 0u);  // a read-only stream refuses writes
    }
    EXPECT_EQ(ReadFile(path), "0123456789ab");
}

TEST_F(FileTest, UnopenedFileAnswersNeutrally)
{
    for (int mode : {int(FileMode::Read), 0, 5}) {
        Korvan::File file(String((dir_ + "missing.bin").c_str()), mode);
        EXPECT_EQ(file.Handle, nullptr) << mode;
        EXPECT_EQ(file.Size(), -1);
        EXPECT_EQ(file.Tell(), 0);
        char c;
        EXPECT_EQ(file.Read(&c, 1, 1), 0u);
        EXPECT_EQ(file.Write("x", 1, 1), 0u);
        EXPECT_FALSE(file.Seek(0, 0));
        file.Flush();
    }
    EXPECT_FALSE(fs::exists(dir_ + "missing.bin"));
    // A folder is not a file, in any mode.
    fs::create_directory(dir_ + "folder");
    for (int mode : {int(FileMode::Read), int(FileMode::Append)}) {
        Korvan::File folder(String((dir_ + "folder").c_str()), mode);
        EXPECT_EQ(folder.Handle, nullptr);
    }
}

TEST_F(FileTest, CloseResetsState)
{
    std::string path = dir_ + "c.txt";
    WriteFile(path, "x");
    Korvan::File file(String(path.c_str()), FileMode::Read);
    char buffer[4];
    file.Read(buffer, 1, 4);
    EXPECT_TRUE(file.Eof);
    file.Close();
    EXPECT_EQ(file.Handle, nullptr);
    EXPECT_FALSE(file.Eof);
    file.Close();  // closing twice is harmless
    file.Open();
    EXPECT_NE(file.Handle, nullptr);
}

TEST_F(FileTest, LoadWholeFileSharesOneArray)
{
    WriteFile(dir_ + "ten.bin", std::string("0123456789"));
    WriteFile(dir_ + "three.bin", std::string("a\0b", 3));
    WriteFile(dir_ + "empty.bin", "");

    EXPECT_EQ(LoadWholeFile(String((dir_ + "missing.bin").c_str())).Count(), 0u);

    Array<uint8_t>& first = LoadWholeFile(String((dir_ + "ten.bin").c_str()));
    ASSERT_EQ(first.Count(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first.Items), 10), "0123456789");

    Array<uint8_t>& second = LoadWholeFile(String((dir_ + "three.bin").c_str()));
    EXPECT_EQ(&first, &second);
    ASSERT_EQ(second.Count(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(second.Items), 3), std::string("a\0b", 3));

    EXPECT_EQ(LoadWholeFile(String((dir_ + "empty.bin").c_str())).Count(), 0u);
    EXPECT_EQ(LoadWholeFile(String(dir_.c_str())).Count(), 0u);
}

TEST_F(FileTest, LoadWholeFileRefusesShortRead)
{
    // sysfs reports a size of a page for files that hold a few bytes: the
    // unfilled rest must never come back as content.
    const char* path = "/sys/devices/system/cpu/online";
    if (!fs::exists(path)) GTEST_SKIP() << "no sysfs";
    std::string log = dir_ + "log.txt";
    OpenLog(log.c_str());
    EXPECT_EQ(LoadWholeFile(String(path)).Count(), 0u);
    CloseLog();
    EXPECT_NE(ReadFile(log).find(std::string("Warning, failed to read the whole file: ") + path), std::string::npos);
}

TEST_F(FileTest, FileExistsOnlyForReadableFiles)
{
    WriteFile(dir_ + "here.txt", "x");
    EXPECT_TRUE(FileExists(String((dir_ + "here.txt").c_str())));
    EXPECT_FALSE(FileExists(String((dir_ + "gone.txt").c_str())));
    EXPECT_FALSE(FileExists(String(dir_.c_str())));
    EXPECT_FALSE(FileExists(EmptyString));
}
