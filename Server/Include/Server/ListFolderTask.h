#pragma once
// Lists the object keys below a prefix of an S3 bucket. The creator fills the fields before
// queueing the task and reads Status and Keys after its completion; Run executes on one worker
// thread from start to end and runs its own download task there.
#include <atomic>
#include <cstdint>

#include "Base/Container/Array.h"
#include "Base/String.h"
#include "Base/Task.h"
#include "Server/TaskStatus.h"

typedef struct _mxml_node_s mxml_node_t;

namespace Korvan {

class ListFolderTask : public Task {
public:
    String BucketUrl;  // the bucket's S3 URL with its trailing '/'
    String Prefix;     // the key prefix to list, for example "dir/"
    String User;       // access key id
    String Password;   // secret key
    std::atomic<int32_t> Status {SignedStatusCode(::Status::Idle)};
    Array<String> Keys;  // object keys in listing order, folder entries left out

    void Run() override;
    void OnFinished() override { }
};

// Appends the text of every "Key" element of an S3 listing that is not a folder entry to keys,
// logging "File: %s\n" for each. False, with nothing appended, when the text is not XML or
// holds more keys than any S3 listing of its size can.
bool CollectListingKeys(const char* xml, Array<String>& keys);

// The object key that a "Key" element of a listing names; null for a folder entry or an
// element without text.
const char* ListingKey(mxml_node_t* element);

}  // namespace Korvan
