#pragma once

// An X server for tests of the wx back end: the one DISPLAY names (xvfb-run), or else an Xvfb of
// the test's own, a peer like the servers of Support/Peers.h: stopped by its pid when the object
// goes, and by the peer keeper when the test process ends without that. Test thread only.

#include <string>

#include "Platform/Ui.h"
#include "Platform/UiImage.h"
#include "Support/Peers.h"

class TestXServer {
public:
    // True when DISPLAY names a server afterwards; false when none could be started.
    bool Ensure();
    // Starts an Xvfb of this object's own, whatever DISPLAY says, and leaves DISPLAY as it is:
    // for a test that stops or ends the server. Its screen has the size given (in the windows'
    // pixels), else the one PELLANT_TEST_SCREEN names ("800x600", for a test registered to
    // run on a small screen), else 1280x1024. With authFile, it takes only clients that give a
    // cookie of that file. False when it did not start.
    bool StartOwn(int width = 0, int height = 0, const std::string& authFile = "");
    // The display of the server StartOwn started (":N"), and its process id.
    const std::string& Display() const { return OwnDisplay; }
    pid_t Pid() const { return Xvfb.Pid; }

private:
    TestPeers::Peer Xvfb;
    std::string OwnDisplay;
};

// A Wayland compositor (weston) of the test's own, a peer like TestXServer's Xvfb, with its socket
// in a runtime folder. Without an X display it runs headless: it answers, but has no seat, and a
// wx dialog needs one; on an X display (an Xvfb) it takes that display's keyboard and pointer.
class TestCompositor {
public:
    // False when weston is not there or did not open its socket.
    bool Start(const std::string& runtimeDir, const std::string& xDisplay = "");
    // WAYLAND_DISPLAY's name for it, and its socket.
    const std::string& Name() const { return SocketName; }
    const std::string& Socket() const { return SocketPath; }

private:
    TestPeers::Peer Weston;
    std::string SocketName;
    std::string SocketPath;
};

// The desktop's window scale (GDK_SCALE): the screen's pixels for one of the windows' own.
int DesktopScale();

// What the X server shows of a rectangle of the screen (in the windows' pixels), read by
// ImageMagick's import from the root window and saved as a PNG file at SavedPicturePath(path);
// at a desktop scale above 1 the picture has that many screen pixels for each. False when it
// could not be read whole.
bool CaptureScreen(const Ui::Rect& rect, const std::string& path, Ui::Bitmap& picture);

// Where CaptureScreen saves a picture: path, with the desktop's scale and text size put before
// the extension when they are not 1 ("a.png" as "a-scale2.png"), so that the runs of one test
// at several sizes, which CTest runs at the same time, keep a picture each.
std::string SavedPicturePath(const std::string& path);
