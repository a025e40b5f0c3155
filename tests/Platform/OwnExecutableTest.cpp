// The program's path from each clue a start leaves: the image link as it reads, the executed
// path and an absolute argv[0] only when they name this program's file, never a relative argv[0].
#include "Platform/OwnExecutable.h"
#include "Support/Peers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct ClueCase {
    const char* Name;
    const char* ImageLink;
    const char* ExecutedPath;
    const char* Argument0;
    // What is found: a placeholder as above, or null for nothing.
    const char* Found;
};

void PrintTo(const ClueCase& c, std::ostream* out)
{
    *out << c.Name;
}

// Placeholders in angle brackets stand for files the test makes: this program itself, an
// executable copy, a copy without execute rights, a copy whose start differs, a link to this
// program, and this program's path relative to the working folder.
const ClueCase ClueCases[] = {
    {"ImageLinkAsItReads", "/proc/self/exe", "/usr/bin/true", nullptr, "<self>"},
    {"AbsoluteExecutedPath", nullptr, "<self>", nullptr, "<self>"},
    {"RelativeExecutedPathFromTheWorkingFolder", nullptr, "<relative>", nullptr, "<self>"},
    {"ExecutedPathThroughALink", nullptr, "<link>", nullptr, "<self>"},
    {"ExecutedPathOfAnotherProgramFallsToArgument0", nullptr, "/usr/bin/true", "<self>", "<self>"},
    {"ExecutedFromADescriptorThatIsGone", nullptr, "/dev/fd/987", nullptr, nullptr},
    {"ExecutedPathNotExecutable", nullptr, "<plain>", nullptr, nullptr},
    {"ExecutedPathWhoseStartDiffers", nullptr, "<changed>", nullptr, nullptr},
    {"AbsoluteArgument0OfACopy", nullptr, nullptr, "<copy>", "<copy>"},
    {"RelativeArgument0", nullptr, nullptr, "<relative>", nullptr},
    {"Argument0OfAnotherProgram", nullptr, nullptr, "/usr/bin/true", nullptr},
    {"Argument0WhoseStartDiffers", nullptr, nullptr, "<changed>", nullptr},
    {"NoClue", nullptr, nullptr, nullptr, nullptr},
};

class OwnExecutableTest : public ::testing::TestWithParam<ClueCase> { };

}  // namespace

TEST_P(OwnExecutableTest, FindsOnlyThisProgram)
{
    const ClueCase& c = GetParam();
    std::string self = fs::read_symlink("/proc/self/exe").string();
    TestPeers::TempFolder dir;
    std::string copy = dir.Sub("bin") + "/copy";
    fs::copy_file(self, copy);
    copy = fs::canonical(copy).string();
    std::string plain = dir.Sub("plain") + "/copy";
    fs::copy_file(copy, plain);
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    // One byte of the ELF header changed: the file no longer matches the mapped program.
    std::string changed = dir.Sub("changed") + "/copy";
    fs::copy_file(copy, changed);
    {
        int fd = open(changed.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "\x7f", 1, 40), 1);
        close(fd);
    }
    std::string link = dir.Path() + "/link";
    fs::create_symlink(self, link);
    std::string relative = fs::relative(self, fs::current_path()).string();

    auto resolve = [&](const char* clue) -> std::string {
        if (!clue) return {};
        std::string text = clue;
        if (text == "<self>") return self;
        if (text == "<copy>") return copy;
        if (text == "<plain>") return plain;
        if (text == "<changed>") return changed;
        if (text == "<link>") return link;
        if (text == "<relative>") return relative;
        return text;
    };
    std::string executed = resolve(c.ExecutedPath);
    std::string argument0 = resolve(c.Argument0);
    Platform::ExecutableClues clues;
    clues.ImageLink = c.ImageLink;
    clues.ExecutedPath = c.ExecutedPath ? executed.c_str() : nullptr;
    clues.Argument0 = c.Argument0 ? argument0.c_str() : nullptr;
    EXPECT_EQ(Platform::FindExecutablePath(clues), resolve(c.Found));
}

INSTANTIATE_TEST_SUITE_P(Each, OwnExecutableTest, ::testing::ValuesIn(ClueCases),
    [](const testing::TestParamInfo<ClueCase>& info) { return std::string(info.param.Name); });

// With /proc the process's own path is the image link's, and the file it names is the running
// image; another file is not, though it holds the same bytes.
TEST(OwnExecutable, OwnPathAndImage)
{
    ASSERT_TRUE(Platform::ProcAvailable());
    std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(Platform::OwnExecutablePath(), self);
    EXPECT_TRUE(Platform::IsOwnImage(self));
    TestPeers::TempFolder dir;
    std::string copy = dir.Path() + "/copy";
    fs::copy_file(self, copy);
    EXPECT_FALSE(Platform::IsOwnImage(copy));
    EXPECT_FALSE(Platform::IsOwnImage(""));
}
