#pragma once
// Crash report: on a fatal signal, a text report (signal, faulting address,
// backtrace) is written with async-signal-safe calls only, then a program
// prepared beforehand is started to tell the user, and the process ends by
// the same signal. Install on the main thread; the handler runs on whichever
// thread crashed.
#include <string>
#include <vector>

namespace Platform {

// reportPath empty: no report and no message. messageArgv (absolute program
// path first) runs only when the report was written; empty: no message.
void InstallCrashReport(const std::string& reportPath, const std::vector<std::string>& messageArgv);

}  // namespace Platform
