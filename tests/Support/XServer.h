#pragma once

// An X server for tests of the wx back end: the one DISPLAY names (xvfb-run), or else an Xvfb of
// the test's own, stopped by its pid when the object goes. Test thread only.

#include <sys/types.h>

#include <string>

#include "Platform/Ui.h"
#include "Platform/UiImage.h"

class TestXServer {
public:
    TestXServer() = default;
    ~TestXServer();
    TestXServer(const TestXServer&) = delete;
    TestXServer& operator=(const TestXServer&) = delete;

    // True when DISPLAY names a server afterwards; false when none could be started.
    bool Ensure();

private:
    pid_t Pid = 0;
};

// What the X server shows of a rectangle of the screen, read by ImageMagick's import from the
// root window and saved as a PNG file at path. False when it could not be read whole.
bool CaptureScreen(const Ui::Rect& rect, const std::string& path, Ui::Bitmap& picture);
