#pragma once
// The file task that downloads each transfer into a file or a memory buffer, follows
// redirects itself, sends ranges and conditional requests, and keeps an entity-tag file
// beside each downloaded file. Run and the callbacks run on the thread that runs the task;
// OnFinished on the UI thread; GetProgress and BytesDone may be read from any thread.
#include <atomic>
#include <cstdint>

#include "Server/FileTasks.h"
#include "fileservice/RequestFunctions.h"

namespace Korvan {

class DownloadFileTask : public FileTask {
public:
    static constexpr uint64_t MemoryLimit = 10485760;  // 10 MiB
    static constexpr uint32_t MaxRedirects = 10;       // per transfer
    static constexpr uint32_t MaxRepeats = 20;         // Retry repeats per transfer, any cause
    static constexpr uint32_t EtagReadLimit = 1008;
    static constexpr uint32_t LocationLimit = 4095;

    bool SizeFirst = false;  // ask every size before the run (fills TotalBytes)
    std::atomic<uint64_t> TotalBytes {0};
    std::atomic<uint64_t> BytesDone {0};
    bool WriteEtagFiles = false;
    std::atomic<bool> Retry {false};  // repeat the current transfer once more
    uint32_t Redirects = 0;           // redirects followed by the current transfer
    // The errno of the target file that could not be opened, written or closed in the last
    // run (ENOSPC: the disk is full); 0 when none. Read after the run.
    int WriteError = 0;

    explicit DownloadFileTask(bool writeEtagFiles = false);

    void Run() override;
    void OnFinished() override;
    bool CheckStatus(int status, uint64_t contentLength, int reserved) override;
    float GetProgress() override;
    // After every stored piece of body; for subclasses that report progress.
    virtual void OnTransferProgress(uint32_t index, uint64_t bytes);

    // Adds one transfer of url into the file at localPath, or into stream (not taken over)
    // when localPath is null, with its answer bounded like a memory answer, and runs the task
    // through OnFinished on the calling thread. Returns the run's status.
    int32_t RunBoundedDownload(
        const char* url, const char* localPath, MemoryBuffer* stream, const char* user, const char* password);

    static size_t WriteCallback(char* data, size_t size, size_t count, void* task);

    // A write function in the form the file-service request provider calls: the provider's
    // announced length becomes the task's, then the data goes to WriteCallback with the task.
    static size_t ProviderWriteAdapter(
        const char* data, size_t size, size_t count, RequestProvider* provider, void* task);
    static RequestWriteFunction GetProviderWriteCallback();
    static RequestWriteFunction GetProviderWriteCallback(void* ignored);

private:
    // Opens the target at the first body byte; false when it cannot be opened or created.
    bool OpenTarget(Transfer& t);
    void CloseTarget();
    // Writes out and closes the file target of a transfer that succeeded; false when the
    // last of its data did not reach the file.
    bool FinishTarget(const Transfer& t);
    // Keeps and logs (unless Quiet) why the target file could not be written.
    void NoteWriteError(const Transfer& t, const char* operation, int error);
    // Logs why the answer is refused (unless Quiet); returns 0 so that libcurl stops.
    size_t RefuseBody(const Transfer& t, uint64_t limit);
    // Adds the conditional header from the entity-tag file (not for S3).
    void AddEtagFileHeader(const Transfer& t, const String& etagPath);
    // Resolves a Location value against the current URL; empty when it is not a usable
    // http(s) URL.
    String ResolveRedirect(const String& current, const char* location);
};

}  // namespace Korvan
