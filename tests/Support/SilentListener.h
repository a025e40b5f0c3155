#pragma once

// A peer that takes connections and never answers, as an ssh -X forward whose far end is gone
// or a stuck session bus: the kernel completes each connection into the socket's queue and
// nobody reads it. Test thread only.

#include <string>

#include "Platform/Descriptor.h"

class SilentListener {
public:
    // At 127.0.0.1:port; false when the port is taken.
    bool ListenTcp(int port);
    // At a file path, or at that name in the abstract namespace.
    bool ListenUnix(const std::string& path, bool abstract = false);
    // As the X display 127.0.0.1:n, at port 6000 + n for the first n from first whose port is
    // free; the display's text, empty when none was free.
    std::string ListenAsTcpDisplay(int first = 60);

private:
    Platform::Descriptor Socket;
};
