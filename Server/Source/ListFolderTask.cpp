#include "Server/ListFolderTask.h"

#include <mxml.h>

#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Server/DownloadFileTask.h"
#include "Server/S3.h"
#include "fileservice/ItemRecords.h"

namespace Korvan {

namespace {

constexpr uint64_t ListingBufferSize = 16384;

}  // namespace

bool CollectListingKeys(const char* xml, Array<String>& keys)
{
    mxml_node_t* tree = mxmlLoadString(nullptr, xml, MXML_OPAQUE_CALLBACK);
    if (!tree) return false;
    // One grow for the whole listing: growing per key copies every key again each time.
    keys.ReserveRoom(CountElements(tree, "Key"));
    for (mxml_node_t* node = mxmlFindElement(tree, tree, "Key", nullptr, nullptr, MXML_DESCEND); node;
         node = mxmlFindElement(node, tree, "Key", nullptr, nullptr, MXML_DESCEND)) {
        mxml_node_t* child = mxmlGetFirstChild(node);
        const char* key = child ? mxmlGetOpaque(child) : nullptr;
        if (!key || (*key && EndsWithChar(key, '/'))) continue;
        Log("File: %s\n", key);
        keys.Add(String(key));
    }
    mxmlDelete(tree);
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
    // The buffer is ours, so the task's own 10 MiB bound for memory answers is set explicitly.
    if (Transfer* t = download->AddTransfer(url.CStr(), nullptr, &buffer, false, User.CStr(), Password.CStr(), true))
        t->BodyLimit = DownloadFileTask::MemoryLimit;
    download->Run();
    download->OnFinished();
    int32_t result = static_cast<int32_t>(download->Status.load());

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
