#pragma once
// The caller's hooks of a file-service request, apart from the provider itself, so that a
// header which only hands such a hook on needs neither libcurl nor the XML parser. Both
// hooks are called on the thread that runs the request, while it runs.
#include <cstddef>

namespace Korvan {

class RequestProvider;

// The caller's sink: returns the bytes it consumed; anything but size * count stops
// the transfer.
using RequestWriteFunction = size_t (*)(
    const char* data, size_t size, size_t count, RequestProvider* provider, void* userData);
// The caller's body source: returns the bytes placed in buffer, 0 at the end.
using RequestReadFunction = size_t (*)(
    char* buffer, size_t size, size_t count, RequestProvider* provider, void* userData);

}  // namespace Korvan
