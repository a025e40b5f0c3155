#pragma once
// Fetches a release server's listing, downloads the newest client archive with the 7-Zip tool
// and unpacks it. The creator fills the fields (heap texts from strdup, freed by the task)
// before queueing; Run executes on one worker thread and runs its own download task there.
#include <atomic>
#include <cstdint>

#include "Base/Task.h"
#include "Server/TaskStatus.h"

namespace Korvan {

class DownloadMasterClient : public Task {
public:
    char* ServerUrl = nullptr;     // base URL ending in '/'
    char* TargetFolder = nullptr;  // local folder ending in '/'; emptied by every run
    char* User = nullptr;
    char* Password = nullptr;
    char* ClientPath = nullptr;  // the unpacked client executable after a successful run
    std::atomic<int32_t> Status {SignedStatusCode(::Status::Idle)};

    ~DownloadMasterClient() override;
    void Run() override;
    void OnFinished() override { }
};

// The version of a release archive name "Client_a.b.c.d.7z" (prefix and suffix in any case);
// false when the name is not such an archive or could lead outside its folder.
bool ParseClientArchiveName(const char* name, int version[4]);

// The 7-Zip program that unpacks downloaded archives.
extern const char* const SystemSevenZip;

}  // namespace Korvan
