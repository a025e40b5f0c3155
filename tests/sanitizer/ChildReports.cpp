// Under a sanitizer build, the programs a test starts (launcher copies above all)
// would print their reports to an output that nobody reads, or end with a status
// that the test may not look at. Before any test runs, this points their
// sanitizers at a report folder of this test process; a report found there at the
// end fails the run, with the report's text. Our own process's options were read
// at its start, so its reports still go to standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLANT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELLANT_SANITIZED 1
#endif
#endif

namespace {

#ifdef PELLANT_SANITIZED

namespace fs = std::filesystem;

void AppendOption(const char* variable, const std::string& option)
{
    const char* old = std::getenv(variable);
    std::string value = old && *old ? std::string(old) + ":" + option : option;
    setenv(variable, value.c_str(), 1);
}

class ChildReports : public testing::Environment {
public:
    ChildReports()
    {
        std::string pattern = (fs::temp_directory_path() / "pellant-sanitizer-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        folder_ = pattern;
        std::string logPath = "log_path=" + folder_ + "/report";
        for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) AppendOption(variable, logPath);
    }

    void TearDown() override
    {
        if (folder_.empty()) return;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder_, error)) {
            std::ifstream in(entry.path());
            std::ostringstream text;
            text << in.rdbuf();
            ADD_FAILURE() << "a program started by this test left a sanitizer report ("
                          << entry.path().filename().string() << "):\n"
                          << text.str();
        }
        fs::remove_all(folder_, error);
    }

private:
    std::string folder_;
};

// Runs before main, so the folder is in the environment before the first child starts.
[[maybe_unused]] testing::Environment* const Registered = testing::AddGlobalTestEnvironment(new ChildReports);

#endif

}  // namespace
