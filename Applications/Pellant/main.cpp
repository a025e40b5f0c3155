#include <cstring>

#include "Pellant/PellantApp.h"
#include "Platform/EndSignals.h"

namespace {
CKorvanPellantApp TheApp;
}

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the mask: what the parent (or the
    // crashed launcher that shows its message through this program) left is no state to rely on.
    Platform::SetStartSignalState();
    if (argc == CrashMessageArgumentCount && strcmp(argv[1], CrashMessageFlag) == 0) {
        Platform::ResetEndSignals();
        return ShowCrashMessage(argv[2], argv[3]);
    }
    TheApp.InitInstance(argc, argv);
    return TheApp.ExitInstance();
}
