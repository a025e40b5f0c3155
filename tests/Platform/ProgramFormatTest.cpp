#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <functional>
#include <string>

#include "Platform/OwnExecutable.h"
#include "Platform/ProgramFormat.h"
#include "Support/Peers.h"

namespace {

// This test program with one change made to its bytes.
struct FormatCase {
    const char* Name;
    std::function<void(std::string&)> Change;
    bool Runs;
    const char* Reason;
};

void ChangeText(std::string& bytes, const std::string& from, const std::string& to)
{
    size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
}

}  // namespace

TEST(ProgramFormatTest, ProgramsThatCannotRunHereAreToldApart)
{
    const std::string own = TestPeers::ReadFile(Platform::OwnImagePath());
    ASSERT_GT(own.size(), sizeof(Elf64_Ehdr));
    const FormatCase cases[] = {
        {"this program", [](std::string&) {}, true, ""},
        // The appended signature of a release changes nothing of the format.
        {"with bytes appended", [](std::string& b) { b += "signature"; }, true, ""},
        {"a script", [](std::string& b) { b = "#!/bin/sh\nexit 0\n"; }, false, "it is no ELF program"},
        {"cut inside the header", [](std::string& b) { b.resize(20); }, false, "it is no ELF program"},
        {"another machine",
            [](std::string& b) {
                Elf64_Half machine = 0;
                memcpy(&machine, &b[offsetof(Elf64_Ehdr, e_machine)], sizeof(machine));
                machine = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
                memcpy(&b[offsetof(Elf64_Ehdr, e_machine)], &machine, sizeof(machine));
            },
            false, "it is built for another kind of machine"},
        {"a missing interpreter",
            [](std::string& b) { ChangeText(b, "/lib64/ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.9"); }, false,
            "its program interpreter /lib64/ld-linux-x86-64.so.9 cannot run here"},
    };
    TestPeers::TempFolder dir;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bytes = own;
        c.Change(bytes);
        ASSERT_FALSE(HasFatalFailure());
        std::string path = dir.Path() + "/program";
        ASSERT_TRUE(TestPeers::WriteFile(path, bytes));
        std::string reason;
        int error = -1;
        EXPECT_EQ(Platform::ProgramRunsHere(path, reason, error), c.Runs) << reason;
        EXPECT_EQ(reason, c.Reason);
    }
    std::string reason;
    int error = 0;
    EXPECT_FALSE(Platform::ProgramRunsHere(dir.Path() + "/missing", reason, error));
    EXPECT_EQ(error, ENOENT);
}
