/*
 * Opens the process log on capture.log in a temporary folder and reads back only the text after a
 * byte offset, which Clear moves to the file's current end.
 */
#include "Support/LogCapture.h"

#include "Base/Log.h"

LogCapture::LogCapture() : Path(Dir.Path() + "/capture.log")
{
    OpenLog(Path.c_str());
    Clear();
}

LogCapture::~LogCapture()
{
    CloseLog();
}

std::string LogCapture::Text() const
{
    std::string text = TestPeers::ReadFile(Path);
    // A file shorter than Start is returned whole.
    return text.size() >= Start ? text.substr(Start) : text;
}

size_t LogCapture::Count(const std::string& part) const
{
    std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void LogCapture::Clear()
{
    Start = TestPeers::ReadFile(Path).size();
}
