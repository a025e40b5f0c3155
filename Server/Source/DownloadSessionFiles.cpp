#include "DownloadSessionFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mxml.h>

#include "CommandLine.h"
#include "DownloadFileTask.h"
#include "Encoders.h"
#include "File.h"
#include "FileSystem.h"
#include "Log.h"
#include "String.h"
#include "TextHelpers.h"

namespace Korvan
{

namespace
{

constexpr int UrlSize = 4096;

String EncodedUrl(const String& url)
{
    char encoded[UrlSize];
    UrlEncode(url.CStr(), encoded, sizeof(encoded), false);
    return String(encoded);
}

// A key below the session folder whose remainder stays inside the target folder.
bool IsSafeRelativeKey(const char* rest)
{
    if (!*rest || *rest == '/' || strchr(rest, '\\'))
        return false;
    for (const char* part = rest; part;)
    {
        const char* end = strchr(part, '/');
        size_t length = end ? static_cast<size_t>(end - part) : strlen(part);
        if (length == 2 && part[0] == '.' && part[1] == '.')
            return false;
        part = end ? end + 1 : nullptr;
    }
    return true;
}

} // namespace

DownloadSessionFiles::~DownloadSessionFiles()
{
    free(ServerUrl);
    free(TargetFolder);
    free(User);
    free(Password);
}

void DownloadSessionFiles::Run()
{
    Status = 1;
    try
    {
        Status = DownloadFromS3();
    }
    catch (...)
    {
        Log("Failed to download session files\n");
        Status = 3;
    }
}

int32_t DownloadSessionFiles::DownloadFromS3()
{
    const char* server = ServerUrl ? ServerUrl : "";
    const char* target = TargetFolder ? TargetFolder : "";
    String folder("sessions/%d/", SessionId);
    String listingUrl = EncodedUrl(String("%s?prefix=%s", server, folder.CStr()));
    String listingPath("%sFolderListing.xml", GetExecutableDirectory());
    size_t n = folder.Length;

    auto* download = new DownloadFileTask(false);
    download->AddDownload(listingUrl.CStr(), listingPath.CStr(), User, Password);
    download->Run();
    download->OnFinished();

    mxml_node_t* tree = nullptr;
    if (download->Status == 2)
    {
        if (FILE* file = OpenFileUtf8(listingPath, "r"))
        {
            tree = mxmlLoadFile(nullptr, file, MXML_OPAQUE_CALLBACK);
            fclose(file);
        }
    }
    if (tree)
    {
        download->Reset(false);
        for (mxml_node_t* node = mxmlFindElement(tree, tree, "Key", nullptr, nullptr, MXML_DESCEND); node;
             node = mxmlFindElement(node, tree, "Key", nullptr, nullptr, MXML_DESCEND))
        {
            mxml_node_t* child = mxmlGetFirstChild(node);
            const char* key = child ? mxmlGetOpaque(child) : nullptr;
            if (!key || (*key && EndsWithChar(key, '/')))
                continue;
            // Keys come from the server: only those below the session folder that stay inside
            // the target folder are fetched.
            if (strncmp(key, folder.CStr(), n) != 0 || !IsSafeRelativeKey(key + n))
            {
                Log("Skipping unexpected key: %s\n", key);
                continue;
            }
            Log("File: %s\n", key);
            String local("%s%s", target, key + n);
            int slash = LastIndexOf(local.CStr(), '/');
            if (slash > 0)
                CreateDirectoryRecursive(local.CStr(), slash, true);
            String url = EncodedUrl(String("%s%s", server, key));
            download->AddDownload(url.CStr(), local.CStr(), User, Password);
        }
        mxmlDelete(tree);
        download->Run();
        download->OnFinished();
    }
    int32_t result = static_cast<int32_t>(download->Status.load());
    download->Release();
    return result;
}

size_t DownloadSessionFiles::FileWriteCallback(const void* data, size_t size, size_t count, void*, void* file)
{
    return static_cast<File*>(file)->Write(data, size, count);
}

DownloadSessionFiles::WriteFunction DownloadSessionFiles::GetFileWriteCallback()
{
    return &FileWriteCallback;
}

DownloadSessionFiles::WriteFunction DownloadSessionFiles::GetFileWriteCallback(void*)
{
    return &FileWriteCallback;
}

} // namespace Korvan
