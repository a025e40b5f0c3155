#pragma once
// A cheap look at whether a program file can run on this machine before anything depends on
// it: its ELF header against the running program's, and the program interpreter it names.
// It does not load the libraries the program needs; only a start tells that. Any thread.
#include <string>

namespace Platform {

// True when path is an ELF program of the running program's class, byte order and machine
// whose program interpreter (if it names one) is an executable file here; false with reason
// set otherwise, and error to the system's error number where one says more (else 0). True
// also when the running program's own header cannot be read (nothing to compare with).
bool ProgramRunsHere(const std::string& path, std::string& reason, int& error);

}  // namespace Platform
