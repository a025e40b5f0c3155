#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "Pellant/PellantApp.h"
#include "Pellant/StagedLauncher.h"
#include "Platform/EndSignals.h"
#include "Platform/Process.h"

namespace {
CKorvanPellantApp TheApp;
}

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the mask: what the parent (or the
    // crashed launcher that shows its message through this program) left is no state to rely on.
    Platform::SetStartSignalState();
    // Before anything is made: a folder of ours that others may write, as a umask of 000 gives
    // it, would be refused by the data-folder check on every later start.
    Platform::TightenUmask();
    // The locks a launcher hands the new one it starts reach no program of this one's, and the
    // mark of a tool ends with the tool: a client this launcher starts is never taken for one.
    for (int fd : {HandedInstallFolderLockFd, HandedLauncherFolderLockFd}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    unsetenv(Platform::ToolMarkerVariable);
    if (argc == CrashMessageArgumentCount && strcmp(argv[1], CrashMessageFlag) == 0) {
        Platform::ResetEndSignals();
        return ShowCrashMessage(argv[2], argv[3]);
    }
    TheApp.InitInstance(argc, argv);
    return TheApp.ExitInstance();
}
