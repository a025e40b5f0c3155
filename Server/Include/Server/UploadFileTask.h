#pragma once
// The file task that sends each transfer's source (a local file or a memory buffer) to an HTTP(S)
// URL as a PUT or a POST, to S3 as a signed PUT, or to an FTP server. Run and the callbacks run on
// the thread that runs the task; OnFinished on the UI thread; Cancel from any thread.
#include <cstddef>
#include <cstdint>

#include "Server/FileTasks.h"

// The storage service's predefined group of all authenticated users, granted read and write.
extern const char* const S3AuthenticatedUsersGroup;

class UploadFileTask : public Korvan::FileTask {
public:
    int64_t UploadSize = 0;  // size of the current transfer's source
    bool UsePost = false;    // POST the source instead of an upload (PUT)

    void Run() override;
    void OnFinished() override;
    bool CheckStatus(int status, uint64_t contentLength, int reserved) override;
    // After every piece handed to libcurl; for subclasses that report progress.
    virtual void OnUploadProgress(uint32_t index);

    static size_t ReadCallback(char* buffer, size_t size, size_t count, void* task);
    static size_t DiscardCallback(char* data, size_t size, size_t count, void* user);
};
