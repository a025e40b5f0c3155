/*
 * Brings up display servers for tests and captures the screen. A test uses either the X server
 * that DISPLAY names or an Xvfb started here, or a weston compositor whose socket is polled until
 * it accepts. Screen captures scale the asked rectangle by GDK_SCALE, run ImageMagick's import,
 * and keep the PNG under a name that carries the scale and text size.
 */
#include "Support/XServer.h"

#include "Platform/Descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// How long Xvfb may take to report its display, and weston to open its socket: seconds on a
// loaded machine.
constexpr std::chrono::milliseconds XvfbReportWait {10000};
constexpr std::chrono::milliseconds WestonStartWait {20000};

}  // namespace

int DesktopScale()
{
    const char* scale = std::getenv("GDK_SCALE");
    // An unset, non-numeric, zero or negative GDK_SCALE all give 1.
    int value = scale ? std::atoi(scale) : 1;
    return value > 1 ? value : 1;
}

bool CaptureScreen(const Ui::Rect& logical, const std::string& path, Ui::Bitmap& picture)
{
    const int scale = DesktopScale();
    // At scale 2 a logical rectangle {10, 20, 110, 70} becomes {20, 40, 220, 140}. The geometry
    // below is ImageMagick's WxH+X+Y form of it.
    const Ui::Rect r {logical.Left * scale, logical.Top * scale, logical.Right * scale, logical.Bottom * scale};
    std::string geometry = std::to_string(r.Width()) + "x" + std::to_string(r.Height()) + "+" + std::to_string(r.Left) +
        "+" + std::to_string(r.Top);
    // Read back from a file of this capture's own: the same test at another scale, running at the
    // same time, saves under the same name.
    const std::string saved = SavedPicturePath(path);
    // The pid suffix keeps a temporary file apart from any other process saving to the same name.
    const std::string own = saved + "." + std::to_string(getpid()) + ".png";
    bool read = TestPeers::RunCommand({"/usr/bin/import", "-window", "root", "-crop", geometry, "+repage", own}) == 0;
    std::string png = read ? TestPeers::ReadFile(own) : std::string();
    // The picture is moved into place only after a successful capture. Otherwise the temporary
    // file is removed, and so is one that could not be renamed.
    if (!read || rename(own.c_str(), saved.c_str()) != 0) unlink(own.c_str());
    Ui::Image image;
    if (!Ui::DecodePng(reinterpret_cast<const unsigned char*>(png.data()), png.size(), image)) return false;
    Ui::BitmapHandle bitmap = Ui::ComposeOver(image, 0);
    if (!bitmap) return false;
    picture = *bitmap;
    // Succeeds only when the decoded picture has exactly the scaled rectangle's size, which shows
    // the crop fell wholly on the screen.
    return picture.Width == r.Width() && picture.Height == r.Height();
}

std::string SavedPicturePath(const std::string& path)
{
    std::string variant;
    for (auto [variable, name] : {std::pair {"GDK_SCALE", "-scale"}, {"GDK_DPI_SCALE", "-text"}}) {
        const char* value = std::getenv(variable);
        // Only a variable that is set, not empty and not "1" adds a part. GDK_SCALE=2 with
        // GDK_DPI_SCALE=1.5 adds "-scale2-text1.5".
        if (value && *value && std::string(value) != "1") variant += name + std::string(value);
    }
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // A dot that belongs to a folder name, as in "d.x/a", means no extension, so the variant goes
    // at the end: "d.x/a-scale2".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + variant;
    return path.substr(0, dot) + variant + path.substr(dot);
}

bool TestXServer::Ensure()
{
    const char* display = std::getenv("DISPLAY");
    // A DISPLAY that is set and not empty is taken as it stands. Only otherwise is an Xvfb started
    // and DISPLAY pointed at it.
    if (display && *display) return true;
    if (!StartOwn()) return false;
    setenv("DISPLAY", OwnDisplay.c_str(), 1);
    return true;
}

bool TestXServer::StartOwn(int width, int height, const std::string& authFile)
{
    // Either size being zero or negative makes both fall back, first to PELLANT_TEST_SCREEN and
    // then to 1280x1024. A malformed variable, or one with a zero dimension, is ignored.
    if (width <= 0 || height <= 0) {
        width = 1280;
        height = 1024;
        const char* size = std::getenv("PELLANT_TEST_SCREEN");
        int w = 0;
        int h = 0;
        if (size && std::sscanf(size, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
            width = w;
            height = h;
        }
    }
    int fds[2];
    // Both ends are close-on-exec. Only the write end handed to Spawn is meant to reach Xvfb.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Xvfb writes its display number to descriptor 3 once it takes clients. A desktop at a
    // larger scale has as many more pixels, so that the windows have the same room.
    const int scale = DesktopScale();
    // At scale 2 the default becomes "2560x2048x24".
    std::string screen = std::to_string(width * scale) + "x" + std::to_string(height * scale) + "x24";
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
    if (!authFile.empty()) argv.insert(argv.end(), {"-auth", authFile});
    bool started = Xvfb.Spawn(argv, "", fds[1]);
    // The parent closes its copy of the write end. If Xvfb dies, the read end then sees end of
    // file rather than waiting out every poll.
    close(fds[1]);
    std::string number;
    pollfd p {fds[0], POLLIN, 0};
    char c;
    // Reads one byte at a time up to the newline. Each byte may wait up to XvfbReportWait, and a
    // timeout, error or end of file stops the loop.
    while (
        started && poll(&p, 1, static_cast<int>(XvfbReportWait.count())) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    // With no digits read, the server is taken as not started.
    if (number.empty()) return false;
    OwnDisplay = ":" + number;
    return true;
}

bool TestCompositor::Start(const std::string& runtimeDir, const std::string& xDisplay)
{
    if (access("/usr/bin/weston", X_OK) != 0) return false;
    // The pid in the name keeps the sockets of test processes running at the same time apart.
    SocketName = "wayland-test-" + std::to_string(getpid());
    SocketPath = runtimeDir + "/" + SocketName;
    // env sets XDG_RUNTIME_DIR, and DISPLAY when one is given, for weston alone. The test
    // process's environment stays unchanged.
    std::vector<std::string> argv = {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtimeDir};
    if (!xDisplay.empty()) argv.push_back("DISPLAY=" + xDisplay);
    argv.insert(argv.end(),
        {"/usr/bin/weston", "--socket=" + SocketName, "--idle-time=0",
            xDisplay.empty() ? "--backend=headless-backend.so" : "--backend=x11-backend.so"});
    if (!Weston.Spawn(argv, runtimeDir + "/weston.log")) return false;
    auto deadline = std::chrono::steady_clock::now() + WestonStartWait;
    // The socket's file is there a moment before it takes connections.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero. The zero-initialized address supplies it.
    if (SocketPath.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path, SocketPath.data(), SocketPath.size());
    // Each try uses a fresh socket. A connect that succeeds proves the compositor accepts clients,
    // which the socket file's presence alone does not.
    while (std::chrono::steady_clock::now() < deadline) {
        Platform::Descriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return true;
        usleep(10000);
    }
    return false;
}
