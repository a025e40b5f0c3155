#include <cstring>

#include "Pellant/PellantApp.h"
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
    if (argc == CrashMessageArgumentCount && strcmp(argv[1], CrashMessageFlag) == 0) {
        Platform::ResetEndSignals();
        return ShowCrashMessage(argv[2], argv[3]);
    }
    TheApp.InitInstance(argc, argv);
    return TheApp.ExitInstance();
}
