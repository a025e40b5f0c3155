#include "Server/DownloadSessionFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Base/CommandLine.h"
#include "Base/File.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/String.h"
#include "Base/TextHelpers.h"
#include "Server/DownloadFileTask.h"
#include "Server/ListFolderTask.h"
#include "fileservice/FmsClient.h"
#include "fileservice/ItemRecords.h"
#include "fileservice/XmlReading.h"

namespace Korvan {

namespace {

// S3 answers a listing with at most 1000 keys, so a real session is fetched in one run. The
// files of a denser answer are fetched this many at a time, in listing order, and the first
// failure ends the fetch as it ends a run: the transfers of a whole dense answer would not fit
// the memory goal.
constexpr uint32_t FilesPerRun = 1024;

// The service's path starts at the first '/' after "https://".
constexpr size_t HttpsSchemeLength = sizeof("https://") - 1;

// A key below the session folder whose remainder stays inside the target folder.
bool IsSafeRelativeKey(const char* rest)
{
    if (!*rest || *rest == '/' || strchr(rest, '\\')) return false;
    for (const char* part = rest; part;) {
        const char* end = strchr(part, '/');
        size_t length = end ? static_cast<size_t>(end - part) : strlen(part);
        if (length == 2 && part[0] == '.' && part[1] == '.') return false;
        part = end ? end + 1 : nullptr;
    }
    return true;
}

// Fetches the files of a session listing as its keys stream by.
struct SessionFetch {
    DownloadFileTask& Download;
    const String& Folder;
    const char* Server;
    const char* Target;
    const char* User;
    const char* Password;
    bool Ran = false;
    int32_t Result = SignedStatusCode(::Status::Succeeded);

    // Runs the transfers added so far; false when the run failed.
    bool Run()
    {
        Download.Run();
        Download.OnFinished();
        Ran = true;
        Result = static_cast<int32_t>(Download.Status.load());
        Download.Reset(false);
        return Result == SignedStatusCode(::Status::Succeeded);
    }
};

bool FetchSessionKey(mxml_node_t* element, void* data)
{
    SessionFetch& fetch = *static_cast<SessionFetch*>(data);
    const char* key = ListingKey(element);
    if (!key) return true;
    size_t n = fetch.Folder.Length;
    // Keys come from the server: only those below the session folder that stay inside the
    // target folder are fetched.
    if (strncmp(key, fetch.Folder.CStr(), n) != 0 || !IsSafeRelativeKey(key + n)) {
        Log("Skipping unexpected key: %s\n", key);
        return true;
    }
    Log("File: %s\n", key);
    String local("%s%s", fetch.Target, key + n);
    int slash = LastIndexOf(local.CStr(), '/');
    if (slash > 0) CreateDirectoryRecursive(local.CStr(), slash, true);
    String url = EncodedUrl(String("%s%s", fetch.Server, key));
    fetch.Download.AddDownload(url.CStr(), local.CStr(), fetch.User, fetch.Password);
    return fetch.Download.Transfers.Count() < FilesPerRun || fetch.Run();
}

}  // namespace

DownloadSessionFiles::~DownloadSessionFiles()
{
    free(ServerUrl);
    free(TargetFolder);
    free(User);
    free(Password);
}

void DownloadSessionFiles::Run()
{
    Status = SignedStatusCode(::Status::Running);
    try {
        Status = DownloadFromS3();
    } catch (...) {
        Log("Failed to download session files\n");
        Status = SignedStatusCode(::Status::Failed);
    }
}

int32_t DownloadSessionFiles::DownloadFromS3()
{
    const char* server = ServerUrl ? ServerUrl : "";
    const char* target = TargetFolder ? TargetFolder : "";
    String folder("sessions/%d/", SessionId);
    String listingUrl = EncodedUrl(String("%s?prefix=%s", server, folder.CStr()));
    // The listing is kept beside the executable, never in the working folder.
    if (!*GetExecutableDirectory()) {
        Log("Failed to download session files: the launcher's folder is not known\n");
        return SignedStatusCode(::Status::Failed);
    }
    String listingPath("%sFolderListing.xml", GetExecutableDirectory());

    auto* download = new DownloadFileTask(false);
    int32_t result = download->RunBoundedDownload(listingUrl.CStr(), listingPath.CStr(), nullptr, User, Password);

    std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, fclose);
    if (result == SignedStatusCode(::Status::Succeeded)) file.reset(OpenFileUtf8(listingPath, "r"));
    // The listing is read twice: once whole, since one that is not XML fetches nothing, then
    // key by key as the files are fetched.
    if (file && ReadXmlFile(file.get(), XmlReading {})) {
        rewind(file.get());
        download->Reset(false);
        SessionFetch fetch {*download, folder, server, target, User, Password};
        bool read =
            ReadXmlFile(file.get(), XmlReading {.Element = "Key", .Each = FetchSessionKey, .Data = &fetch}) != nullptr;
        // The last run also covers a listing without files: it succeeds with no transfers.
        if (read && (download->Transfers.Count() > 0 || !fetch.Ran)) fetch.Run();
        result = fetch.Result;
    }
    download->Release();
    return result;
}

int32_t DownloadSessionFiles::DownloadFromFileService()
{
    const char* server = ServerUrl ? ServerUrl : "";
    const char* slash = strlen(server) > HttpsSchemeLength ? strchr(server + HttpsSchemeLength, '/') : nullptr;
    if (!slash) return SignedStatusCode(::Status::Succeeded);
    String base;
    base.Assign(server, static_cast<int>(slash - server + 1));
    std::unique_ptr<FmsClient> client = CreateFmsClient(
        base, true, EmptyString, EmptyString, EmptyString, String(User ? User : ""), String(Password ? Password : ""));
    String folder("Sessions/%d/", SessionId);
    size_t n = folder.Length;
    Array<ItemLink> items = client->ListItems(folder);
    for (const ItemLink& item : items) {
        const char* path = item.VirtualPath.CStr();
        bool isFolder = item.ItemDATA && item.ItemDATA->Type == ItemTypeFolder;
        if (EndsWith(path, ".kvav") || EndsWith(path, ".kv3d") || (isFolder && EndsWith(path, ".img")) ||
            strstr(path, ".img/"))
            continue;
        // Paths come from the service: only those below the session folder that stay inside
        // the target folder are written.
        if (strncmp(path, folder.CStr(), n) != 0 || !IsSafeRelativeKey(path + n)) {
            Log("Skipping unexpected item: %s\n", path);
            continue;
        }
        String local("%s%s", TargetFolder ? TargetFolder : "", path + n);
        if (isFolder) {
            Log("Creating folder: %s\n", local.CStr());
            CreateDirectoryRecursive(local.CStr(), 0, true);
            continue;
        }
        if (item.RequiresPassword) {
            Log("Skipping file, because it requires a user password: %s\n", path);
            continue;
        }
        File file(local, FileMode::Write);
        if (file.Handle) {
            Log("Downloading: %s -> %s\n", path, local.CStr());
            client->GetItem(item.VirtualPath, &file, &FileWriteCallback);
        } else {
            Log("Failed to create file: %s\n", local.CStr());
        }
    }
    client.reset();
    Log("Done\n");
    return SignedStatusCode(::Status::Succeeded);
}

size_t DownloadSessionFiles::FileWriteCallback(
    const char* data, size_t size, size_t count, RequestProvider*, void* file)
{
    return static_cast<File*>(file)->Write(data, size, count) * size;
}

RequestWriteFunction DownloadSessionFiles::GetFileWriteCallback()
{
    return &FileWriteCallback;
}

RequestWriteFunction DownloadSessionFiles::GetFileWriteCallback(void*)
{
    return &FileWriteCallback;
}

}  // namespace Korvan
