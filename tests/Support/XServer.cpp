#include "Support/XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Support/Peers.h"

extern char** environ;

TestXServer::~TestXServer()
{
    if (Pid > 0) {
        kill(Pid, SIGTERM);
        waitpid(Pid, nullptr, 0);
    }
}

bool CaptureScreen(const Ui::Rect& r, const std::string& path, Ui::Bitmap& picture)
{
    std::string geometry = std::to_string(r.Width()) + "x" + std::to_string(r.Height()) + "+" + std::to_string(r.Left) +
        "+" + std::to_string(r.Top);
    if (TestPeers::RunCommand({"/usr/bin/import", "-window", "root", "-crop", geometry, "+repage", path}) != 0)
        return false;
    std::string png = TestPeers::ReadFile(path);
    Ui::Image image;
    if (!Ui::DecodePng(reinterpret_cast<const unsigned char*>(png.data()), png.size(), image)) return false;
    Ui::BitmapHandle bitmap = Ui::ComposeOver(image, 0);
    if (!bitmap) return false;
    picture = *bitmap;
    return picture.Width == r.Width() && picture.Height == r.Height();
}

bool TestXServer::Ensure()
{
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {
        "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&Pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        Pid = 0;
        close(fds[0]);
        return false;
    }
    // Xvfb writes its display number once it takes clients.
    std::string number;
    pollfd p {fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}
