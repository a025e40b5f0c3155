#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "Base/Log.h"
#include "Support/Peers.h"

namespace {
using TestPeers::ReadFile;

class LogTest : public testing::Test {
protected:
    void SetUp() override { path_ = dir_.Path() + "/logtest.log"; }
    void TearDown() override { CloseLog(); }
    // A folder of each test's own: the tests run side by side in separate processes.
    TestPeers::TempFolder dir_;
    std::string path_;
};
}  // namespace

TEST_F(LogTest, NothingIsWrittenWhileClosed)
{
    Log("before\n");
    OpenLog(path_.c_str());
    Log("inside\n");
    CloseLog();
    Log("after\n");
    std::string text = ReadFile(path_);
    EXPECT_EQ(text.find("before"), std::string::npos);
    EXPECT_EQ(text.find("after"), std::string::npos);
    EXPECT_NE(text.find("inside"), std::string::npos);
    EXPECT_FALSE(LogDebugOutput);
    EXPECT_FALSE(LogTimestamps);
}

TEST_F(LogTest, ReopeningAppendsWithBanner)
{
    {
        std::ofstream old(path_);
        old << "old line\n";
    }
    OpenLog(path_.c_str());
    Log("%s %d\n", "value", 5);
    CloseLog();
    std::string text = ReadFile(path_);
    std::regex expected("old line\n\n\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - ######### NEW LOG #########\n"
                        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - value 5\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogTest, EmptyPathOpensWithoutFile)
{
    OpenLog("");
    EXPECT_TRUE(LogDebugOutput);
    EXPECT_TRUE(LogTimestamps);
    EXPECT_EQ(LogFile, nullptr);
    Log("goes nowhere but debug output\n");
}

TEST_F(LogTest, LongLineIsCutAt4095Bytes)
{
    OpenLog(path_.c_str());
    std::string message(5000, 'm');
    Log("%s", message.c_str());
    CloseLog();
    std::string text = ReadFile(path_);
    size_t start = text.rfind("#########\n") + 10;
    std::string line = text.substr(start);
    EXPECT_EQ(line.size(), 4095u);
    EXPECT_EQ(line.back(), 'm');
}

TEST_F(LogTest, SystemErrorAndAssertion)
{
    OpenLog(path_.c_str());
    LogSystemError(EACCES);
    int value = 1;
    ASSERT(value == 2);
    ASSERT(value == 1);
    CloseLog();
    std::string text = ReadFile(path_);
    EXPECT_NE(text.find("0000000D (13): Permission denied\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Assertion failed: value == 2, in "), std::string::npos);
    EXPECT_NE(text.find("LogTest.cpp ("), std::string::npos);
    EXPECT_EQ(text.find("value == 1"), std::string::npos);
}

TEST_F(LogTest, UnopenableFileStillEnablesDebugOutput)
{
    OpenLog("/nonexistent-folder/x/log.txt");
    EXPECT_EQ(LogFile, nullptr);
    EXPECT_TRUE(LogDebugOutput);
    Log("no crash\n");
}
