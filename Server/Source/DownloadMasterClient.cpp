/*
 * Installs the newest client release. It downloads a release listing, picks the highest-versioned
 * archive named by its "file" elements, downloads that archive and the 7-Zip tool into the target
 * folder, and unpacks the archive with the system's 7-Zip. One DownloadFileTask serves both steps
 * and is reset between them. Status becomes Succeeded only when the unpacked client executable
 * exists; any other outcome ends as Failed.
 */
#include "Server/DownloadMasterClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Base/ArchiveTools.h"
#include "Base/File.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/String.h"
#include "Base/TextHelpers.h"
#include "Server/DownloadFileTask.h"
#include "fileservice/XmlReading.h"

namespace Korvan {

const char* const SystemSevenZip = "/usr/bin/7zz";

namespace {

// A release archive's name: the prefix, four version parts, the suffix.
constexpr char ArchivePrefix[] = "Client_";
constexpr char ArchiveSuffix[] = ".7z";
constexpr int VersionParts = 4;

// Creates the folders up to the last '/'. Nothing is created for a path without a slash or with
// only a leading one.
void CreateParentFolders(const String& path)
{
    int slash = LastIndexOf(path.CStr(), '/');
    if (slash > 0) CreateDirectoryRecursive(path.CStr(), slash, true);
}

// A null member string is read as empty.
const char* Text(const char* value)
{
    return value ? value : "";
}

// The newest archive of a release listing so far; an equal version keeps the earlier one.
struct NewestArchive {
    int Version[VersionParts] = {0, 0, 0, 0};
    String Name;
};

bool ConsiderArchive(mxml_node_t* element, void* data)
{
    NewestArchive& newest = *static_cast<NewestArchive*>(data);
    const char* name = FirstChildText(element);
    int version[VersionParts];
    if (!name || !ParseClientArchiveName(name, version)) return true;
    int i = 0;
    while (i < VersionParts && version[i] == newest.Version[i]) ++i;
    if (i < VersionParts && version[i] > newest.Version[i]) {
        memcpy(newest.Version, version, sizeof(version));
        newest.Name = name;
    }
    return true;
}

}  // namespace

bool ParseClientArchiveName(const char* name, int version[4])
{
    // The prefix and the suffix are matched without regard to case.
    if (!StartsWithNoCase(name, ArchivePrefix) || !EndsWithNoCase(name, ArchiveSuffix)) return false;
    // The name becomes part of a local path: it must stay a plain file name.
    if (strchr(name, '/') || strchr(name, '\\') || strstr(name, "..")) return false;
    version[0] = version[1] = version[2] = version[3] = 0;
    // "Client_1.2.3.4.7z" gives 1, 2, 3, 4; parts that sscanf cannot read stay 0.
    sscanf(name + strlen(ArchivePrefix), "%d.%d.%d.%d", &version[0], &version[1], &version[2], &version[3]);
    return true;
}

DownloadMasterClient::~DownloadMasterClient()
{
    free(ServerUrl);
    free(TargetFolder);
    free(User);
    free(Password);
    free(ClientPath);
}

void DownloadMasterClient::Run()
{
    Status = SignedStatusCode(::Status::Running);
    String server(Text(ServerUrl));
    String target(Text(TargetFolder));
    // The target folder is emptied first, so each run starts from nothing.
    DeleteDirectoryTree(target.CStr());

    String listingPath("%sReleaseListing.xml", target.CStr());
    String listingUrl = EncodedUrl(String("%sGetReleases.php", server.CStr()));
    CreateParentFolders(listingPath);

    // true makes the task write an .etag file beside each download.
    auto* download = new DownloadFileTask(true);
    int32_t listed = download->RunBoundedDownload(listingUrl.CStr(), listingPath.CStr(), nullptr, User, Password);

    // Only the newest archive name is kept while the listing streams by.
    NewestArchive newest;
    bool parsed = false;
    if (listed == SignedStatusCode(::Status::Succeeded)) {
        if (FILE* file = OpenFileUtf8(listingPath, "r")) {
            parsed =
                ReadXmlFile(file, XmlReading {.Element = "file", .Each = ConsiderArchive, .Data = &newest}) != nullptr;
            fclose(file);
        }
    }

    String archivePath;
    String archiveUrl;
    if (parsed && newest.Name.Length) {
        archivePath.Format("%s%s", target.CStr(), newest.Name.CStr());
        archiveUrl = EncodedUrl(String("%sReleases/%s", server.CStr(), newest.Name.CStr()));
    }

    if (archivePath.Length) {
        CreateParentFolders(archivePath);
        String toolPath("%s/%s", target.CStr(), SevenZipToolName);
        String toolUrl = EncodedUrl(String("%s%s", server.CStr(), SevenZipToolName));
        // Reset(false) drops the listing transfer. Both new transfers must succeed before anything
        // is unpacked.
        download->Reset(false);
        download->AddDownload(archiveUrl.CStr(), archivePath.CStr(), User, Password);
        download->AddDownload(toolUrl.CStr(), toolPath.CStr(), User, Password);
        download->Run();
        download->OnFinished();
        if (download->Status == StatusCode(::Status::Succeeded)) {
            // The downloaded tool is never run: the system's 7-Zip unpacks the archive.
            ArchiveTools tools {String(SystemSevenZip)};
            String output("-o%sClient", target.CStr());
            // x extracts with paths, -o sets the output folder, -r recurses and -y answers yes to
            // every prompt.
            int result = tools.Execute({SystemSevenZip, "x", archivePath.CStr(), output.CStr(), "-r", "-y"});
            if (result != 0) {
                Log("Failed to execute the unpacking command\n");
            } else {
                String client("%sClient/Tavrin.exe", target.CStr());
                if (FileExists(client)) {
                    // Freed in the destructor.
                    ClientPath = strdup(client.CStr());
                    Status = SignedStatusCode(::Status::Succeeded);
                }
            }
        }
    }
    download->Release();
    // Every status but Succeeded, Running included, ends as Failed.
    if (Status != SignedStatusCode(::Status::Succeeded)) Status = SignedStatusCode(::Status::Failed);
}

}  // namespace Korvan
