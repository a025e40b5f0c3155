#pragma once
// The result codes of the file tasks and of the tasks built on them. The numbers are what
// logs and callers compare; they never change. Constants only: any thread.
#include <cstdint>

// Every caller treats any value but Succeeded as a failure.
enum class Status : uint32_t {
    Idle = 0,
    Running = 1,
    Succeeded = 2,
    Failed = 3,
    ProxyNotResolved = 4,
    HostNotResolved = 5,
    ConnectFailed = 6,
    AccessDenied = 7,
    SendReceiveError = 8,
    Timeout = 9,
};

constexpr uint32_t StatusCode(Status status)
{
    return static_cast<uint32_t>(status);
}
// The same codes for the tasks that keep their status signed.
constexpr int32_t SignedStatusCode(Status status)
{
    return static_cast<int32_t>(status);
}
