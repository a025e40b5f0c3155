#include <cstring>

#include "Pellant/PellantApp.h"

namespace {
CKorvanPellantApp TheApp;
}

int main(int argc, char** argv)
{
    if (argc == CrashMessageArgumentCount && strcmp(argv[1], CrashMessageFlag) == 0)
        return ShowCrashMessage(argv[2], argv[3]);
    TheApp.InitInstance(argc, argv);
    return TheApp.ExitInstance();
}
