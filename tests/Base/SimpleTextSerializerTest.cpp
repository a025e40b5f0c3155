#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Base/Log.h"
#include "Base/SimpleTextSerializer.h"
#include "Support/Peers.h"
#include "Support/ScratchRoot.h"

namespace fs = std::filesystem;

namespace {

using TestPeers::ReadFile;
using TestPeers::WriteFile;

struct Settings {
    bool Flag = false;
    uint16_t Port = 0;
    int32_t Mode = 0;
    String Host;

    void Bind(SimpleTextSerializer& s)
    {
        s.Register(Flag, "Flag");
        s.Register(Port, "Port");
        s.Register(Mode, "Mode");
        s.Register(Host, "Host");
    }
};

class SimpleTextSerializerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder_.Path().empty());
        settings_.Bind(serializer_);
    }
    void TearDown() override { CloseLog(); }
    // Loads one file made of text and returns the log written meanwhile.
    std::string LoadText(const std::string& text)
    {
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

TEST_F(SimpleTextSerializerTest, ParsesEveryKind)
{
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

TEST_F(SimpleTextSerializerTest, SkipsLinesWithoutKeyAndLogsMatches)
{
    settings_.Mode = 9;
    std::string log = LoadText("=5\nMode 5\nUnknown = 4\n\nMode = 1\nmode = 2\r\n");
    EXPECT_EQ(settings_.Mode, 2);  // the last line wins
    // The registered spelling is logged, once per matching line.
    size_t first = log.find("Reading Mode\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Reading Mode\n", first + 1), std::string::npos);
    EXPECT_EQ(log.find("Unknown"), std::string::npos);
}

// A line is the whole line: one longer than the limit is ignored whole, with
// one log line, and its tail never reads as a line of its own.
TEST_F(SimpleTextSerializerTest, OverlongLinesAreIgnoredWhole)
{
    const size_t limit = SimpleTextSerializer::MaxLineLength;
    struct Case {
        std::string text;
        int32_t mode;
        std::string host;
        bool logged;
    };
    const std::string fits = "Host = " + std::string(limit - 7, 'v');
    const Case cases[] = {
        {fits + "\nMode = 4\n", 4, fits.substr(7), false},
        {fits + "\r\n", 0, "", true},
        {fits, 0, fits.substr(7), false},
        {fits + "v\nMode = 4\n", 4, "", true},
        {"Host = " + std::string(1015, 'v') + "Mode = 4\nFlag = 1\n", 0, "", true},
        {"Host = " + std::string(5000, 'v') + "\nMode = 5", 5, "", true},
        {"Mode = 3\nHost = " + std::string(3 * limit, 'v'), 3, "", true},
    };
    for (const Case& c : cases) {
        settings_ = Settings();
        std::string log = LoadText(c.text);
        EXPECT_EQ(settings_.Mode, c.mode) << c.text.size();
        EXPECT_EQ(std::string(settings_.Host.CStr()), c.host) << c.text.size();
        EXPECT_EQ(log.find("longer than 1022 bytes") != std::string::npos, c.logged) << log;
    }
}

// Numbers read like a 32-bit atol: past the range they stay at its limits.
TEST_F(SimpleTextSerializerTest, NumbersSaturateAt32Bits)
{
    struct Case {
        const char* line;
        int32_t mode;
        uint16_t port;
        bool flag;
    };
    const Case cases[] = {
        {"Mode = 4294967297\nPort = 4294967297\nFlag = 4294967296\n", INT32_MAX, 65535, true},
        {"Mode = -4294967297\nPort = -4294967297\n", INT32_MIN, 0, false},
        {"Mode = 2147483647\nPort = 65536\n", INT32_MAX, 0, false},
    };
    for (const Case& c : cases) {
        settings_ = Settings();
        LoadText(c.line);
        EXPECT_EQ(settings_.Mode, c.mode) << c.line;
        EXPECT_EQ(settings_.Port, c.port) << c.line;
        EXPECT_EQ(settings_.Flag, c.flag) << c.line;
    }
}

// Save writes only what Load takes whole: a long value is cut on a UTF-8
// character boundary and reads back as written.
TEST_F(SimpleTextSerializerTest, SaveCutsLongValuesOnACharacterBoundary)
{
    const size_t room = SimpleTextSerializer::MaxLineLength - strlen("Host = ");
    struct Case {
        std::string value;
        std::string saved;
    };
    const Case cases[] = {
        {std::string(room, 'a'), std::string(room, 'a')},
        {std::string(room + 1, 'a'), std::string(room, 'a')},
        {std::string(room - 1, 'a') + "\xc3\xbc", std::string(room - 1, 'a')},
        {std::string(room - 2, 'a') + "\xe2\x82\xac", std::string(room - 2, 'a')},
        {std::string(room - 3, 'a') + "\xf0\x9f\x98\x80" + "tail", std::string(room - 3, 'a')},
        {std::string(room - 4, 'a') + "\xf0\x9f\x98\x80" + "tail", std::string(room - 4, 'a') + "\xf0\x9f\x98\x80"},
    };
    std::string path = dir_ + "long.cfg";
    for (const Case& c : cases) {
        settings_ = Settings();
        settings_.Host = c.value.c_str();
        settings_.Mode = 4;
        ASSERT_TRUE(serializer_.Save(String(path.c_str())));
        settings_ = Settings();
        std::string log = LoadText(ReadFile(path));
        EXPECT_EQ(std::string(settings_.Host.CStr()), c.saved) << c.value.size();
        EXPECT_EQ(settings_.Mode, 4);
        EXPECT_EQ(log.find("longer than"), std::string::npos) << log;
    }
}

// Makes path look untouched for an hour; a link itself, not its target.
static void Age(const std::string& path)
{
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The clean-up takes only stale regular files of this user in the exact form of Save's
// own temporaries; a user's files of every near-miss name stay, however old.
TEST_F(SimpleTextSerializerTest, CleanUpRemovesOnlyItsOwnStaleTemporaries)
{
    enum Kind { File, FreshFile, Folder, Link, OtherUsersFile };
    struct Case {
        const char* name;
        Kind kind;
        bool goes;
    };
    const Case cases[] = {
        {"tavrin.cfg.pellant-save.Ab3xY9", File, true},
        {"tavrin.cfg.pellant-save.000000", File, true},
        {"tavrin.cfg.pellant-save.zzzzzz", File, true},
        // Possibly a save that another process is running right now.
        {"tavrin.cfg.pellant-save.Q1w2E3", FreshFile, false},
        {"tavrin.cfg.pellant-save.Fo1der", Folder, false},
        {"tavrin.cfg.pellant-save.L1nk00", Link, false},
        {"tavrin.cfg.pellant-save.0ther0", OtherUsersFile, false},
        {"tavrin.cfg.backup", File, false},
        {"tavrin.cfg.bak001", File, false},
        {"tavrin.cfg.202612", File, false},
        {"tavrin.cfg.ORIGIN", File, false},
        {"tavrin.cfg.Ab3xY9", File, false},
        {"tavrin.cfg.pellant-save.Ab3xY", File, false},
        {"tavrin.cfg.pellant-save.Ab3xY9z", File, false},
        {"tavrin.cfg.pellant-save.Ab3-Y9", File, false},
        {"tavrin.cfg.pellant-save.Ab3x\xc3\xbc", File, false},
        {"tavrin.cfg.pellant-save.Ab3xY9.bak", File, false},
        {"tavrin.cfg.pellant-save.", File, false},
        {"tavrin.cfg.PELLANT-SAVE.Ab3xY9", File, false},
        {"tavrin.cfg.pellant-saveAb3xY9z", File, false},
        {"tavrin.cfgpellant-save.Ab3xY9", File, false},
        {"xtavrin.cfg.pellant-save.Ab3xY9", File, false},
        {"other.cfg.pellant-save.Ab3xY9", File, false},
        {"tavrin.cfg.pellant-save.Ab3xY9 ", File, false},
    };
    const std::string victim = dir_ + "victim";
    WriteFile(victim, "keep");
    Age(victim);
    for (const Case& c : cases) {
        const std::string file = dir_ + c.name;
        switch (c.kind) {
        case Folder: ASSERT_TRUE(fs::create_directory(file)); break;
        case Link: fs::create_symlink(victim, file); break;
        case OtherUsersFile:
            if (geteuid() != 0) continue;  // only root can make a file of another user
            WriteFile(file, "x");
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
            break;
        default: WriteFile(file, "Mode = 1\n");
        }
        if (c.kind != FreshFile) Age(file);
    }
    ASSERT_TRUE(serializer_.Save(String((dir_ + "tavrin.cfg").c_str())));
    for (const Case& c : cases) {
        if (c.kind == OtherUsersFile && geteuid() != 0) continue;
        EXPECT_EQ(fs::exists(fs::symlink_status(dir_ + c.name)), !c.goes) << c.name;
    }
    EXPECT_EQ(ReadFile(victim), "keep");
}

// A save killed half-way leaves its temporary beside the file; a later save removes it
// once it has lain untouched for a minute.
TEST_F(SimpleTextSerializerTest, LaterSaveRemovesTheTemporaryOfAKilledSave)
{
    const std::string path = dir_ + "tavrin.cfg";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The kernel ends the save half-way through writing its temporary.
        struct rlimit noCore = {0, 0};
        struct rlimit oneByte = {1, 1};
        if (setrlimit(RLIMIT_CORE, &noCore) == 0 && setrlimit(RLIMIT_FSIZE, &oneByte) == 0)
            serializer_.Save(String(path.c_str()));
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    ASSERT_EQ(left.size(), 1u);
    const std::string leftover = dir_ + left[0];
    EXPECT_EQ(left[0].rfind("tavrin.cfg.pellant-save.", 0), 0u) << left[0];

    ASSERT_TRUE(serializer_.Save(String(path.c_str())));
    EXPECT_TRUE(fs::exists(leftover));  // still fresh
    Age(leftover);
    ASSERT_TRUE(serializer_.Save(String(path.c_str())));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(ReadFile(path), "Flag = 0\nPort = 0\nMode = 0\nHost = \n");
}

TEST_F(SimpleTextSerializerTest, FirstOfTwoEqualKeysReceivesValues)
{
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

TEST_F(SimpleTextSerializerTest, SavesInRegistrationOrderAndRoundTrips)
{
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

TEST_F(SimpleTextSerializerTest, SaveDropsUnknownLinesAndKeepsFileMode)
{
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

TEST_F(SimpleTextSerializerTest, LineBreakInValueCannotInjectLine)
{
    settings_.Host = "evil\nMode = 99";
    std::string path = dir_ + "inject.cfg";
    ASSERT_TRUE(serializer_.Save(String(path.c_str())));
    EXPECT_EQ(ReadFile(path), "Flag = 0\nPort = 0\nMode = 0\nHost = evil\n");
    settings_ = Settings();
    ASSERT_TRUE(serializer_.Load(String(path.c_str())));
    EXPECT_EQ(settings_.Mode, 0);
    EXPECT_STREQ(settings_.Host.CStr(), "evil");
}

TEST_F(SimpleTextSerializerTest, OpenFailuresAreLoggedAndLeaveEverything)
{
    std::string log = dir_ + "fail.log";
    OpenLog(log.c_str());
    settings_.Mode = 6;
    std::string missing = dir_ + "missing.cfg";
    EXPECT_FALSE(serializer_.Load(String(missing.c_str())));
    EXPECT_EQ(settings_.Mode, 6);
    // Only a file holds settings: a folder is refused, and a pipe without a writer at once.
    std::string folder = dir_ + "folder.cfg";
    std::string pipe = dir_ + "pipe.cfg";
    fs::create_directory(folder);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(serializer_.Load(String(folder.c_str())));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(serializer_.Load(String(pipe.c_str())));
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

// Settings files kept as links into a folder of the user's own (as dotfile managers keep
// them) are written through: the file the links finally name takes the text, every link
// stays as it was, and no temporary is left on either side.
TEST_F(SimpleTextSerializerTest, SaveWritesThroughLinksAndKeepsThem)
{
    struct Case {
        const char* name;
        // Links made before the save, as path and link text; "@" in a text stands for the
        // case's folder. The first is the settings file the save names.
        std::vector<std::pair<std::string, std::string>> links;
        const char* written;  // the file that must hold the text afterwards
        bool existed;
    };
    const Case cases[] = {
        {"absolute", {{"home/tavrin.cfg", "@/dotfiles/tavrin.cfg"}}, "dotfiles/tavrin.cfg", true},
        {"relative", {{"home/tavrin.cfg", "../dotfiles/tavrin.cfg"}}, "dotfiles/tavrin.cfg", true},
        {"chain", {{"home/tavrin.cfg", "../dotfiles/current.cfg"}, {"dotfiles/current.cfg", "deeper/tavrin.cfg"}},
            "dotfiles/deeper/tavrin.cfg", true},
        {"dangling", {{"home/tavrin.cfg", "../dotfiles/new.cfg"}}, "dotfiles/new.cfg", false},
    };
    settings_.Mode = 9;
    const std::string text = "Flag = 0\nPort = 0\nMode = 9\nHost = \n";
    for (const Case& c : cases) {
        const std::string root = dir_ + c.name + "/";
        fs::create_directories(root + "home");
        fs::create_directories(root + "dotfiles/deeper");
        if (c.existed) {
            WriteFile(root + c.written, "Mode = 1\n");
            ASSERT_EQ(chmod((root + c.written).c_str(), 0640), 0);
        }
        for (const auto& [link, target] : c.links) {
            std::string content = target[0] == '@' ? root.substr(0, root.size() - 1) + target.substr(1) : target;
            fs::create_symlink(content, root + link);
        }
        ASSERT_TRUE(serializer_.Save(String((root + c.links[0].first).c_str()))) << c.name;
        EXPECT_EQ(ReadFile(root + c.written), text) << c.name;
        for (const auto& link : c.links) {
            EXPECT_TRUE(fs::is_symlink(root + link.first)) << c.name << ": " << link.first << " is no longer a link";
        }
        struct stat info;
        ASSERT_EQ(stat((root + c.written).c_str(), &info), 0);
        if (c.existed) {
            EXPECT_EQ(info.st_mode & 0777, 0640u) << c.name;
        }
        size_t entries = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) entries += entry.is_symlink() ? 0 : 1;
        // The three folders and the written file, nothing else.
        EXPECT_EQ(entries, 4u) << c.name;
    }

    // Links that go round save nothing and change nothing.
    fs::create_symlink("b.cfg", dir_ + "a.cfg");
    fs::create_symlink("a.cfg", dir_ + "b.cfg");
    std::string log = dir_ + "loop.log";
    OpenLog(log.c_str());
    EXPECT_FALSE(serializer_.Save(String((dir_ + "a.cfg").c_str())));
    CloseLog();
    EXPECT_EQ(fs::read_symlink(dir_ + "a.cfg"), "b.cfg");
    EXPECT_EQ(fs::read_symlink(dir_ + "b.cfg"), "a.cfg");
    EXPECT_NE(ReadFile(log).find("SimpleTextSerializer::Save failed for file: " + dir_ + "a.cfg\n"), std::string::npos);
}

// A settings file this user may write in a folder this user may not write (a shared
// folder, a sticky one with another user's file) is saved in place, links included; a
// file the user may not write is not saved and keeps its text.
TEST_F(SimpleTextSerializerTest, SaveRewritesInPlaceWhereTheFolderTakesNoFiles)
{
    const bool root = geteuid() == 0;
    const uid_t saver = root ? 65534 : geteuid();
    ASSERT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
    const std::string locked = dir_ + "locked/";
    const std::string sticky = dir_ + "sticky/";
    const std::string home = dir_ + "home/";
    fs::create_directories(locked);
    fs::create_directories(sticky);
    fs::create_directories(home);
    struct Case {
        std::string path;     // what the save names
        std::string written;  // the file that takes the text
        mode_t mode;
        bool saves;
        bool rootOnly;  // needs a file of another user
    };
    const Case cases[] = {
        {locked + "mine.cfg", locked + "mine.cfg", 0644, true, false},
        {locked + "shared.cfg", locked + "shared.cfg", 0666, true, false},
        {home + "linked.cfg", locked + "target.cfg", 0644, true, false},
        {locked + "readonly.cfg", locked + "readonly.cfg", 0444, false, false},
        {sticky + "others.cfg", sticky + "others.cfg", 0666, true, true},
    };
    for (const Case& c : cases) {
        if (c.rootOnly && !root) continue;
        WriteFile(c.written, "Other = 1\nMode = 1\n");
        ASSERT_EQ(chown(c.written.c_str(), c.rootOnly ? 0 : saver, c.rootOnly ? 0 : saver), 0);
        ASSERT_EQ(chmod(c.written.c_str(), c.mode), 0);
        if (c.path != c.written) fs::create_symlink(c.written, c.path);
    }
    ASSERT_EQ(chown(home.c_str(), saver, saver), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    settings_.Mode = 5;
    std::string report = TestPeers::RunAsUnprivilegedUser([&] {
        std::string failures;
        for (const Case& c : cases) {
            if (c.rootOnly && !root) continue;
            struct stat before;
            stat(c.written.c_str(), &before);
            if (serializer_.Save(String(c.path.c_str())) != c.saves)
                failures += c.path + (c.saves ? " was not saved\n" : " was saved\n");
            std::string expected = c.saves ? "Flag = 0\nPort = 0\nMode = 5\nHost = \n" : "Other = 1\nMode = 1\n";
            if (ReadFile(c.written) != expected) failures += c.written + " holds " + ReadFile(c.written) + "\n";
            struct stat after;
            stat(c.written.c_str(), &after);
            if (after.st_ino != before.st_ino || after.st_uid != before.st_uid || after.st_mode != before.st_mode)
                failures += c.written + " is not the file it was\n";
            if (c.path != c.written && !fs::is_symlink(c.path)) failures += c.path + " is no longer a link\n";
        }
        // A write in place that runs out of room puts the old text back.
        const std::string saved = ReadFile(cases[0].written);
        struct rlimit room = {saved.size() + 8, saved.size() + 8};
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &room) != 0) return failures + "no file size limit\n";
        settings_.Host = "a value longer than the room left";
        if (serializer_.Save(String(cases[0].path.c_str()))) failures += "a save without room succeeded\n";
        if (ReadFile(cases[0].written) != saved) failures += "a save without room lost the old text\n";
        return failures;
    });
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(report, "");
    for (const std::string& folder : {locked, sticky, home}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().string().find(".pellant-save."), std::string::npos) << entry.path();
        }
    }
}
