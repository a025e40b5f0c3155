#include "Server/ListFolderTask.h"

#include <cstring>

#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Server/DownloadFileTask.h"
#include "Server/S3.h"
#include "fileservice/XmlReading.h"

namespace Korvan {

namespace {

constexpr uint64_t ListingBufferSize = 16384;

// Every key of an S3 listing comes as <Contents><Key>k</Key></Contents>: no listing holds more
// than one key per this many bytes.
constexpr uint64_t MinBytesPerKey = 33;

struct KeyCollector {
    Array<String>& Keys;
    uint32_t Limit;
};

bool CollectKey(mxml_node_t* element, void* data)
{
    KeyCollector& collector = *static_cast<KeyCollector*>(data);
    const char* key = ListingKey(element);
    if (!key) return true;
    if (!RoomForOneMore(collector.Keys, collector.Limit)) {
        Log("Listing holds more than %u keys, refused\n", collector.Limit);
        return false;
    }
    return collector.Keys.Add(String(key));
}

}  // namespace

const char* ListingKey(mxml_node_t* element)
{
    const char* key = FirstChildText(element);
    if (!key || (*key && EndsWithChar(key, '/'))) return nullptr;
    return key;
}

bool CollectListingKeys(const char* xml, Array<String>& keys)
{
    uint32_t first = keys.Count();
    size_t length = strlen(xml);
    KeyCollector collector {keys, first + XmlEntryLimit(length, MinBytesPerKey)};
    if (!ReadXml(xml, length, XmlReading {.Element = "Key", .Each = CollectKey, .Data = &collector})) {
        while (keys.Count() > first) {
            keys[keys.Count() - 1] = String();
            keys.RemoveLast();
        }
        return false;
    }
    // Logged once the whole listing has been read: a listing that turns out not to be XML
    // names no files.
    for (uint32_t i = first; i < keys.Count(); ++i) Log("File: %s\n", keys[i].CStr());
    return true;
}

void ListFolderTask::Run()
{
    Status = SignedStatusCode(::Status::Running);
    if (!IsAmazonUrl(BucketUrl)) {
        Status = SignedStatusCode(::Status::Failed);
        return;
    }
    String url = BucketUrl + "?prefix=" + Prefix.UrlEncoded();
    MemoryBuffer buffer(ListingBufferSize);

    auto* download = new DownloadFileTask(false);
    int32_t result = download->RunBoundedDownload(url.CStr(), nullptr, &buffer, User.CStr(), Password.CStr());

    if (result == SignedStatusCode(::Status::Succeeded)) {
        static const char zeros[4] = {0, 0, 0, 0};
        buffer.Write(zeros, sizeof(zeros));
        const char* text = reinterpret_cast<const char*>(buffer.ReadPtr);
        // The buffer is not the transfer's own, so Reset leaves it to us.
        download->Reset(false);
        CollectListingKeys(text, Keys);
    }
    Status = result;
    download->Release();
}

}  // namespace Korvan
