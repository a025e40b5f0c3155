/*
 * Keeps one small text file per install folder that records the last launcher release tried there,
 * and decides from that record whether a run should skip the release. Load and Save go through
 * BoundRecord, which binds each field to its key and carries LastStart as decimal text:
 * ReadSeconds converts that text on load, and Format writes it on save.
 */
#include "Pellant/LauncherReleaseRecord.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "Base/FileSystem.h"
#include "Base/SimpleTextSerializer.h"

namespace {

String RecordPath(const String& installFolder)
{
    return installFolder + LauncherReleaseRecordName;
}

// The record's fields bound to their keys, the time as its decimal text.
struct BoundRecord {
    LauncherReleaseRecord Record;
    String LastStart;
    SimpleTextSerializer Serializer;

    BoundRecord()
    {
        Serializer.Register(Record.Release, "Release");
        Serializer.Register(Record.Failed, "Failed");
        Serializer.Register(Record.Starts, "Starts");
        Serializer.Register(LastStart, "LastStart");
        Serializer.Register(Record.Reason, "Reason");
    }
};

// A time written by hand or cut short counts as none.
int64_t ReadSeconds(const String& text)
{
    if (text.Length == 0) return 0;
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text.CStr(), &end, 10);
    // Empty text, trailing characters, overflow (errno set by strtoll) or a negative value all
    // give 0, so "12x" and "-5" both read as no last start.
    if (errno != 0 || !end || *end != 0 || value < 0) return 0;
    return value;
}

}  // namespace

LauncherReleaseRecord LoadLauncherReleaseRecord(const String& installFolder)
{
    String path = RecordPath(installFolder);
    // No record is the usual case: nothing to say in the log.
    if (access(path.CStr(), F_OK) != 0) return {};
    BoundRecord bound;
    if (!bound.Serializer.Load(path)) return {};
    bound.Record.LastStart = ReadSeconds(bound.LastStart);
    // A file edited to hold a negative count is read as zero starts.
    if (bound.Record.Starts < 0) bound.Record.Starts = 0;
    return bound.Record;
}

bool SaveLauncherReleaseRecord(const String& installFolder, const LauncherReleaseRecord& record)
{
    BoundRecord bound;
    bound.Record = record;
    bound.LastStart.Format("%" PRId64, record.LastStart);
    return bound.Serializer.Save(RecordPath(installFolder));
}

void DeleteLauncherReleaseRecord(const String& installFolder)
{
    DeleteFileUtf8(RecordPath(installFolder));
}

String LauncherReleaseHeldBack(const LauncherReleaseRecord& record, const String& release, time_t now)
{
    // The record only speaks about the release it names, so a different or empty name holds
    // nothing back.
    if (record.Release.Length == 0 || strcmp(record.Release.CStr(), release.CStr()) != 0) return String();
    if (record.Failed)
        return String("it failed on this machine before (%s)", record.Reason.Length ? record.Reason.CStr() : "unknown");
    if (record.Starts < UnprovenStartLimit) return String();
    int64_t pause = std::chrono::duration_cast<std::chrono::seconds>(UnprovenStartPause).count();
    int64_t since = static_cast<int64_t>(now) - record.LastStart;
    // A clock set back since says nothing about the pause.
    if (since < 0 || since >= pause) return String();
    return String("it was started %d times here without taking over and without a known end; it is tried again "
                  "%" PRId64 " s after the last start",
        static_cast<int>(record.Starts), pause);
}
