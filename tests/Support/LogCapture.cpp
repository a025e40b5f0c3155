#include "Support/LogCapture.h"

#include "Log.h"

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
    return text.size() >= Start ? text.substr(Start) : text;
}

void LogCapture::Clear()
{
    Start = TestPeers::ReadFile(Path).size();
}
