#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "Log.h"
#include "SimpleTextSerializer.h"
#include "Support/Peers.h"

namespace fs = std::filesystem;

namespace {

using TestPeers::ReadFile;
using TestPeers::WriteFile;

struct Settings {
    bool Flag = false;
    uint16_t Port = 0;
    int32_t Mode = 0;
    String Host;

    void Bind(SimpleTextSerializer& s) {
        s.Register(Flag, "Flag");
        s.Register(Port, "Port");
        s.Register(Mode, "Mode");
        s.Register(Host, "Host");
    }
};

class SimpleTextSerializerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        settings_.Bind(serializer_);
    }
    void TearDown() override { CloseLog(); }
    // Loads one file made of text and returns the log written meanwhile.
    std::string LoadText(const std::string& text) {
        std::string path = dir_ + "in.cfg";
        WriteFile(path, text);
        std::string log = dir_ + "load.log";
        fs::remove(log);
        OpenLog(log.c_str());
        EXPECT_TRUE(serializer_.Load(String(path.c_str())));
        CloseLog();
        return ReadFile(log);
    }

    TestPeers::TempFolder folder_;
    std::string dir_ = folder_.Path() + "/";
    Settings settings_;
    SimpleTextSerializer serializer_;
};

}  // namespace

TEST_F(SimpleTextSerializerTest, ParsesEveryKind) {
    struct Case {
        const char* line;
        bool flag;
        uint16_t port;
        int32_t mode;
        const char* host;
    };
    const Case cases[] = {
        {"Mode=3\n", false, 0, 3, ""},
        {"  Mode   =   3  \n", false, 0, 3, ""},
        {"MODE = 7\n", false, 0, 7, ""},
        {"mode = -12abc\n", false, 0, -12, ""},
        {"Mode = x5\n", false, 0, 0, ""},
        {"Flag = 2\n", true, 0, 0, ""},
        {"Flag = true\n", false, 0, 0, ""},
        {"Flag = -1\n", true, 0, 0, ""},
        {"Port = 70000\n", false, 4464, 0, ""},
        {"Port = 50000\n", false, 50000, 0, ""},
        {"Port = -15536\n", false, 50000, 0, ""},
        {"Port = -1\n", false, 65535, 0, ""},
        {"Host = a=b\n", false, 0, 0, "a=b"},
        {"Host =   proxy.example  \r\n", false, 0, 0, "proxy.example"},
        {"Host =\n", false, 0, 0, ""},
        {"Host = ü.example\n", false, 0, 0, "ü.example"},
    };
    for (const Case& c : cases) {
        settings_ = Settings();
        LoadText(c.line);
        EXPECT_EQ(settings_.Flag, c.flag) << c.line;
        EXPECT_EQ(settings_.Port, c.port) << c.line;
        EXPECT_EQ(settings_.Mode, c.mode) << c.line;
        EXPECT_STREQ(settings_.Host.CStr(), c.host) << c.line;
    }
}

TEST_F(SimpleTextSerializerTest, SkipsLinesWithoutKeyAndLogsMatches) {
    settings_.Mode = 9;
    std::string log = LoadText("=5\nMode 5\nUnknown = 4\n\nMode = 1\nmode = 2\r\n");
    EXPECT_EQ(settings_.Mode, 2);  // the last line wins
    // The registered spelling is logged, once per matching line.
    size_t first = log.find("Reading Mode\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Reading Mode\n", first + 1), std::string::npos);
    EXPECT_EQ(log.find("Unknown"), std::string::npos);
}

TEST_F(SimpleTextSerializerTest, LongLinesArriveInPieces) {
    // A 1500-byte value is cut after 1022 characters of the line; the rest is
    // a piece of its own and, holding no '=', is skipped.
    std::string value(1500, 'v');
    LoadText("Host = " + value + "\nMode = 4\n");
    EXPECT_EQ(std::string(settings_.Host.CStr()), value.substr(0, 1022 - 7));
    EXPECT_EQ(settings_.Mode, 4);
}

TEST_F(SimpleTextSerializerTest, FirstOfTwoEqualKeysReceivesValues) {
    int32_t first = 0;
    int32_t second = 0;
    SimpleTextSerializer s;
    s.Register(first, "Same");
    s.Register(second, "same");
    std::string path = dir_ + "two.cfg";
    WriteFile(path, "SAME = 5\n");
    ASSERT_TRUE(s.Load(String(path.c_str())));
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 0);
    ASSERT_TRUE(s.Save(String(path.c_str())));
    EXPECT_EQ(ReadFile(path), "Same = 5\nsame = 0\n");
}

TEST_F(SimpleTextSerializerTest, SavesInRegistrationOrderAndRoundTrips) {
    settings_.Flag = true;
    settings_.Port = 50000;
    settings_.Mode = -7;
    settings_.Host = "  host.example ";
    std::string path = dir_ + "new/folder/tavrin.cfg";
    WriteFile(dir_ + "stale", "");  // unrelated file stays
    ASSERT_TRUE(serializer_.Save(String(path.c_str())));
    EXPECT_EQ(ReadFile(path), "Flag = 1\nPort = -15536\nMode = -7\nHost =   host.example \n");

    Settings loaded;
    SimpleTextSerializer other;
    loaded.Bind(other);
    ASSERT_TRUE(other.Load(String(path.c_str())));
    EXPECT_TRUE(loaded.Flag);
    EXPECT_EQ(loaded.Port, 50000);
    EXPECT_EQ(loaded.Mode, -7);
    EXPECT_STREQ(loaded.Host.CStr(), "host.example");

    // Only the target is left in the folder: no temporary file stays behind.
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir_ + "new/folder")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(SimpleTextSerializerTest, SaveDropsUnknownLinesAndKeepsFileMode) {
    std::string path = dir_ + "keep.cfg";
    WriteFile(path, "Other = 1\nMode = 3\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    settings_.Mode = 4;
    ASSERT_TRUE(serializer_.Save(String(path.c_str())));
    EXPECT_EQ(ReadFile(path), "Flag = 0\nPort = 0\nMode = 4\nHost = \n");
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(SimpleTextSerializerTest, LineBreakInValueCannotInjectLine) {
    settings_.Host = "evil\nMode = 99";
    std::string path = dir_ + "inject.cfg";
    ASSERT_TRUE(serializer_.Save(String(path.c_str())));
    EXPECT_EQ(ReadFile(path), "Flag = 0\nPort = 0\nMode = 0\nHost = evil\n");
    settings_ = Settings();
    ASSERT_TRUE(serializer_.Load(String(path.c_str())));
    EXPECT_EQ(settings_.Mode, 0);
    EXPECT_STREQ(settings_.Host.CStr(), "evil");
}

TEST_F(SimpleTextSerializerTest, OpenFailuresAreLoggedAndLeaveEverything) {
    std::string log = dir_ + "fail.log";
    OpenLog(log.c_str());
    settings_.Mode = 6;
    std::string missing = dir_ + "missing.cfg";
    EXPECT_FALSE(serializer_.Load(String(missing.c_str())));
    EXPECT_EQ(settings_.Mode, 6);

    // A save into a place that cannot take files fails and leaves the old file.
    std::string blocked = dir_ + "file";
    WriteFile(blocked, "keep");
    std::string target = blocked + "/sub.cfg";
    EXPECT_FALSE(serializer_.Save(String(target.c_str())));
    EXPECT_EQ(ReadFile(blocked), "keep");
    CloseLog();
    std::string text = ReadFile(log);
    EXPECT_NE(text.find("SimpleTextSerializer::Load failed for file: " + missing + "\n"), std::string::npos);
    EXPECT_NE(text.find("SimpleTextSerializer::Save failed for file: " + target + "\n"), std::string::npos);
}
