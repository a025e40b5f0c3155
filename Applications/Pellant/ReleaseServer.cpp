/*
 * Builds the release server's addresses from the deployment's release host, and reads and compares
 * client version names. A version name is taken from an archive file name: the text after the
 * first underscore, cut at the delta marker or else at the last dot. ReadInstalledClientVersion
 * needs both the client folder and a readable version file; otherwise it returns NoVersionName.
 */
#include "Pellant/ReleaseServer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "Base/ArchiveTools.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Pellant/Deployment.h"
#include "Platform/Paths.h"
#include "Server/FileTasks.h"

namespace {

constexpr const char* ReleaseFolder = "tavrin/deve/";
constexpr const char* DeltaMarker = "_base_";
constexpr size_t VersionFileReadLimit = 127;

}  // namespace

String ReleaseRootUrl()
{
    return String("https://") + GetDeployment().ReleaseHost + "/";
}

String ReleaseBaseUrl()
{
    return ReleaseRootUrl() + ReleaseFolder;
}

String GetLatestVersionQueryUrl(const String& prefix, const String& suffix, const String& version)
{
    String url = ReleaseBaseUrl() + "client" + "/getlatestversion.php?startsWith=" + prefix + "&endsWith=" + suffix;
    // curVer is added only when a version is known. Prefix and suffix are inserted as given,
    // without escaping.
    if (version.Length != 0) url += String("&curVer=") + version;
    return url;
}

String GetClientArchiveUrl(const String& fileName)
{
    return ReleaseBaseUrl() + "client/" + fileName;
}

String GetPellantDownloadUrl()
{
    return ReleaseBaseUrl() + "client/downloadlatestpcpellant.php";
}

String Get7zaUrl()
{
    return ReleaseBaseUrl() + SevenZipToolName;
}

String GetConnectionTestUrl()
{
    return ReleaseRootUrl() + "connectiontest.html";
}

String GetUpdateHelperUrl()
{
    return ReleaseRootUrl() + "NewAutoUpdateHelper.exe";
}

String GetEmptyUrl()
{
    return String();
}

bool AddVersionQuery(Korvan::FileTask& task, const String& prefix, const String& suffix, const String& version)
{
    String url = GetLatestVersionQueryUrl(prefix, suffix, version);
    if (!task.AddDownloadToMemory(url.CStr())) return false;
    // Both no-cache headers ask HTTP caches on the way for a fresh answer, since the latest
    // version changes while the URL stays the same. They are set only once the download is
    // accepted.
    task.SetHeader("Cache-Control", "no-cache");
    task.SetHeader("Pragma", "no-cache");
    return true;
}

String FileVersionName(uint32_t ms, uint32_t ls)
{
    // For example, ms 0x00070003 and ls 0x00020005 give "0007.03.02.5".
    return String("%04d.%02d.%02d.%d", static_cast<int>(ms >> 16), static_cast<int>(ms & 0xFFFF),
        static_cast<int>(ls >> 16), static_cast<int>(ls & 0xFFFF));
}

String NormalizeVersionName(String name)
{
    if (name.Length >= VersionNameLimit) {
        Log("Warning: Invalid version string detected\n");
        return String(NoVersionName);
    }
    const char* text = name.CStr();
    // For example, "client_0007.03.02.5_base_0007.03.01.2.7z" yields "0007.03.02.5", and so does
    // "client_0007.03.02.5.7z" once the last dot is cut.
    if (const char* underscore = strchr(text, '_')) text = underscore + 1;
    if (const char* delta = strstr(text, DeltaMarker)) {
        String version;
        version.Assign(text, static_cast<int>(delta - text));
        return version;
    }
    const char* dot = strrchr(text, '.');
    String version;
    // A name without a dot, or with its only dot first, yields an empty string.
    if (dot && dot != text) version.Assign(text, static_cast<int>(dot - text));
    return version;
}

int CompareVersionNames(const String& a, const String& b)
{
    // Uses plain byte order; the zero padding from FileVersionName keeps its first three fields in
    // numeric order.
    return strcmp(a.CStr(), b.CStr());
}

String ReadInstalledClientVersion(const String& clientFolder, const String& versionFile)
{
    String version(NoVersionName);
    if (!Platform::FolderExists(clientFolder.CStr())) {
        // Without the client folder, the version file is deleted so it cannot describe a client
        // that is gone.
        DeleteFileUtf8(versionFile);
        return version;
    }
    FILE* file = OpenFileUtf8(versionFile, "r");
    if (!file) {
        // The full archive will replace the client and its record: the log says why.
        int error = errno;
        struct stat info;
        // Logs only when the file exists but cannot be opened; a missing file is the ordinary
        // not-installed case.
        if (error != ENOENT && stat(versionFile.CStr(), &info) == 0)
            Log("WARNING: The version file %s cannot be read (owner: %s; %s): the client counts as not installed\n",
                versionFile.CStr(), Platform::UserName(info.st_uid).c_str(), SystemErrorText(error).c_str());
        return version;
    }
    // The zeroed buffer has one spare byte, so the text read is always terminated; an empty file
    // leaves NoVersionName.
    char buffer[VersionFileReadLimit + 1] = {};
    size_t n = fread(buffer, 1, VersionFileReadLimit, file);
    fclose(file);
    if (n > 0) version = NormalizeVersionName(String(buffer));
    return version;
}
