// The record of the launcher release that the self-update tried: what holds a release back, and
// the record as the file keeps it.
#include "Pellant/LauncherReleaseRecord.h"
#include "Support/Peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

namespace {

constexpr time_t Now = 1800000000;
constexpr int64_t Day = std::chrono::duration_cast<std::chrono::seconds>(UnprovenStartPause).count();

LauncherReleaseRecord Record(bool failed, int32_t starts, int64_t lastStart)
{
    LauncherReleaseRecord record;
    record.Release = "2026.12.12.1";
    record.Failed = failed;
    record.Starts = starts;
    record.LastStart = lastStart;
    record.Reason = "it ended with exit code 127 before it took over";
    return record;
}

}  // namespace

// A release that failed here waits for good, one whose starts went unseen waits a day from the
// last one once there were three; another release, and a clock set back, hold nothing back.
TEST(LauncherReleaseRecordTest, WhatHoldsAReleaseBack)
{
    struct Case {
        const char* Name;
        LauncherReleaseRecord Record;
        const char* Release;
        bool HeldBack;
    };
    const Case cases[] = {
        {"failed", Record(true, 1, Now - 10 * Day), "2026.12.12.1", true},
        {"failed, another release offered", Record(true, 1, Now), "2026.12.12.2", false},
        {"two unseen starts", Record(false, UnprovenStartLimit - 1, Now - 1), "2026.12.12.1", false},
        {"three unseen starts, the last one an hour ago", Record(false, UnprovenStartLimit, Now - 3600), "2026.12.12.1",
            true},
        {"three unseen starts, the last one a day ago", Record(false, UnprovenStartLimit, Now - Day), "2026.12.12.1",
            false},
        {"three unseen starts, the last one in the future", Record(false, UnprovenStartLimit, Now + 3600),
            "2026.12.12.1", false},
        {"no record", LauncherReleaseRecord(), "2026.12.12.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        String why = LauncherReleaseHeldBack(c.Record, String(c.Release), Now);
        EXPECT_EQ(why.Length > 0, c.HeldBack) << why.CStr();
    }
    EXPECT_NE(std::string(LauncherReleaseHeldBack(Record(true, 1, 0), String("2026.12.12.1"), Now).CStr())
                  .find("(it ended with exit code 127 before it took over)"),
        std::string::npos);
}

// The record comes back as it was saved; a file written by hand or cut short gives what it can
// and never a negative count or time.
TEST(LauncherReleaseRecordTest, SavedAndLoaded)
{
    TestPeers::TempFolder dir;
    String folder = (dir.Path() + "/").c_str();
    EXPECT_EQ(LoadLauncherReleaseRecord(folder).Release.Length, 0u);

    ASSERT_TRUE(SaveLauncherReleaseRecord(folder, Record(false, 2, Now)));
    LauncherReleaseRecord loaded = LoadLauncherReleaseRecord(folder);
    EXPECT_STREQ(loaded.Release.CStr(), "2026.12.12.1");
    EXPECT_FALSE(loaded.Failed);
    EXPECT_EQ(loaded.Starts, 2);
    EXPECT_EQ(loaded.LastStart, static_cast<int64_t>(Now));

    ASSERT_TRUE(TestPeers::WriteFile(dir.Path() + "/" + LauncherReleaseRecordName,
        "Release = 2026.12.12.1\nFailed = 1\nStarts = -4\nLastStart = 12x\nReason = cut"));
    loaded = LoadLauncherReleaseRecord(folder);
    EXPECT_TRUE(loaded.Failed);
    EXPECT_EQ(loaded.Starts, 0);
    EXPECT_EQ(loaded.LastStart, 0);
    EXPECT_STREQ(loaded.Reason.CStr(), "cut");

    DeleteLauncherReleaseRecord(folder);
    EXPECT_EQ(LoadLauncherReleaseRecord(folder).Release.Length, 0u);
}
