#pragma once
// What the launcher asks of the release server: the URLs it builds, the
// version query, version names taken from release file names and their
// comparison. The host comes from the deployment. Any thread once the
// deployment is loaded.
#include <cstdint>

#include "Base/String.h"

namespace Korvan {
class FileTask;
}

// Release file names that the two version queries ask for.
inline constexpr const char* PellantFilePrefix = "Pellant_";
inline constexpr const char* PellantFileSuffix = ".exe";
inline constexpr const char* ClientFilePrefix = "Client_";
inline constexpr const char* ClientFileSuffix = ".7z";
// Stands for no version; compares above the empty name.
inline constexpr const char* NoVersionName = "0.0.0.0";
// Names this long or longer are refused by NormalizeVersionName.
inline constexpr uint32_t VersionNameLimit = 81;

// "https://" + release host + "/".
String ReleaseRootUrl();
// ReleaseRootUrl() + "tavrin/deve/".
String ReleaseBaseUrl();

// The newest release file whose name starts with prefix and ends with suffix;
// "&curVer=" is added only for a version that is not empty. Values go in
// unchanged.
String GetLatestVersionQueryUrl(const String& prefix, const String& suffix, const String& version);
String GetClientArchiveUrl(const String& fileName);
String GetPellantDownloadUrl();
String Get7zaUrl();
String GetConnectionTestUrl();
String GetUpdateHelperUrl();
String GetEmptyUrl();

// Adds the version query as a download into memory, sent with no-cache headers.
// Owner of the task, before it runs.
bool AddVersionQuery(Korvan::FileTask& task, const String& prefix, const String& suffix, const String& version);

// The version name of a compiled-in file version: the four 16-bit parts of the two words,
// high half first, as "%04d.%02d.%02d.%d".
String FileVersionName(uint32_t ms, uint32_t ls);

// The version name inside a release file name: "Client_2019.03.15.1234.7z"
// gives "2019.03.15.1234"; a delta archive's "_base_..." tail is dropped.
String NormalizeVersionName(String name);

// Byte order of the two names (strcmp, bytes unsigned); no numeric parsing,
// so "2019.01.01.999" is newer than "2019.01.01.1000".
int CompareVersionNames(const String& a, const String& b);
inline bool IsVersionOlder(const String& a, const String& b)
{
    return CompareVersionNames(a, b) < 0;
}

// The installed client's version from the version file, NoVersionName when
// there is none; with no client folder the version file is deleted.
String ReadInstalledClientVersion(const String& clientFolder, const String& versionFile);
