#pragma once

// Sends the process log into a file of a fresh folder for the life of the object, so that a
// test can look for the lines it expects. Test thread only; one at a time.

#include "Support/Peers.h"

#include <string>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged since the capture began (or since the last Clear).
    std::string Text() const;
    bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }
    // How often part stands in Text(); occurrences may overlap.
    size_t Count(const std::string& part) const;
    void Clear();

private:
    TestPeers::TempFolder Dir;
    std::string Path;
    size_t Start = 0;
};
