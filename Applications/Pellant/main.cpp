#include "CommandLine.h"
#include "Log.h"
#include "String.h"

int main(int argc, char** argv) {
    ParseCommandLineArgs(argc, argv);
    if (!HasCommandLineOption("nolog")) {
        String path(GetExecutableDirectory());
        path.Append("Launcher.log");
        OpenLog(path.CStr());
    }
    Log("Command line: %s\n", BuildCommandLine().CStr());
    CloseLog();
    return 0;
}
