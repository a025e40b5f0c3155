#pragma once
// What this user's starts learnt of the launcher release the server offers: that it failed on
// this machine (not tried again while the server offers it), or how many starts of it ended
// without anyone seeing how it went (it waits a while after a few). One record, for the last
// release tried, in the install folder. UI thread, under the install folder's lock.
#include <chrono>
#include <cstdint>
#include <ctime>

#include "Base/String.h"

struct LauncherReleaseRecord {
    // The version name the server offered.
    String Release;
    bool Failed = false;
    // Starts of the release that neither took over nor were seen to fail (the old launcher was
    // killed or quit while it watched, the power went).
    int32_t Starts = 0;
    // When the last of those starts began, in seconds since 1970.
    int64_t LastStart = 0;
    // Why it failed, for the log of later starts.
    String Reason;
};

// The record's file in the install folder.
inline constexpr const char* LauncherReleaseRecordName = "launcher-release.cfg";
// After this many starts without an outcome the release waits UnprovenStartPause from the last
// one before it is tried again.
inline constexpr int32_t UnprovenStartLimit = 3;
inline constexpr std::chrono::hours UnprovenStartPause {24};

// The record of the install folder; an empty one where there is none or it cannot be read.
LauncherReleaseRecord LoadLauncherReleaseRecord(const String& installFolder);
// False (errno set) when it could not be written.
bool SaveLauncherReleaseRecord(const String& installFolder, const LauncherReleaseRecord& record);
void DeleteLauncherReleaseRecord(const String& installFolder);

// Why a run at now does not try release, for the log; empty when it does.
String LauncherReleaseHeldBack(const LauncherReleaseRecord& record, const String& release, time_t now);
