#pragma once
// Copies the stored content of one collaboration session (the folder named after its number)
// from S3 storage into a local folder. The creator fills the fields (heap texts from strdup,
// freed by the task) before queueing; Run executes on one worker thread from start to end.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Base/Task.h"
#include "Server/TaskStatus.h"
#include "fileservice/RequestFunctions.h"

namespace Korvan {

class DownloadSessionFiles : public Task {
public:
    char* ServerUrl = nullptr;     // the bucket URL ending in '/'
    char* TargetFolder = nullptr;  // ending in '/'
    char* User = nullptr;          // access key id
    char* Password = nullptr;      // secret key
    int32_t SessionId = 0;
    std::atomic<int32_t> Status {SignedStatusCode(::Status::Idle)};

    ~DownloadSessionFiles() override;
    void Run() override;
    void OnFinished() override { }

    // Lists "sessions/<id>/" and fetches every object below it; returns the download's status.
    int32_t DownloadFromS3();

    // Fetches "Sessions/<id>/" from the file-management service at ServerUrl with User and
    // Password; returns 2. Not used by Run. Failures of the service leave as
    // Korvan::HttpException.
    int32_t DownloadFromFileService();

    // A write function in the request provider's form that stores into a Korvan::File.
    static size_t FileWriteCallback(const char* data, size_t size, size_t count, RequestProvider* provider, void* file);
    static RequestWriteFunction GetFileWriteCallback();
    static RequestWriteFunction GetFileWriteCallback(void* ignored);
};

}  // namespace Korvan
