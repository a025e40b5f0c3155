#pragma once
// The process's one list of -name value options. Written during start-up
// before other threads exist; read from any thread afterwards.
#include <cstddef>
#include <cstdint>

#include "Base/Container/Array.h"
#include "Base/String.h"

struct CommandLineOption {
    uint64_t NameHash = 0;
    const char* Name = nullptr;
    const char* Value = nullptr;
};

extern Array<CommandLineOption> CommandLineOptions;
extern Array<char*> CommandLineBuffers;
// Room of ExecutableDirectory and ExecutableName, terminator included.
inline constexpr size_t ExecutablePathSize = 4096;
extern char ExecutableDirectory[ExecutablePathSize];
extern char ExecutableName[ExecutablePathSize];

// A whole command text in UTF-16, the program first, split by ParseCommandLine:
// blanks, tabs and line ends separate tokens, double quotes group them (no
// escapes), and a value with no option before it (the program) is dropped.
void ParseCommandLineW(const char16_t* commandLine);
void ParseCommandLine(char* text);
// The argument vector as the kernel hands it over: each element after the
// program is one token and keeps every byte, quotes and blanks included.
// Nothing is joined and split again.
void ParseCommandLineArgs(int argc, char** argv);
void AddCommandLineToken(char* token);
uint64_t HashOptionName(const char* name);
bool HasCommandLineOption(const char* name);
const char* GetCommandLineValue(const char* name, const char* defaultValue);
// The value read like a 32-bit atol (ReadDecimal32); absent or without a value: defaultValue.
int GetCommandLineInt(const char* name, int defaultValue);
void AddCommandLineOption(const char* name, const char* value);
String BuildCommandLine();
// Fills ExecutableDirectory (with its trailing '/') and ExecutableName from the program's path
// (Platform/OwnExecutable.h). Both stay empty when nothing names the program with confidence:
// an empty folder is never put in front of a file name, which would name the working folder.
void InitModulePath();
const char* GetExecutableDirectory();
const char* GetExecutableName();
// The certificate bundle that verified transfers trust: the value of the option
// certs when it has one, else cacert.pem beside the executable; empty when the executable's
// folder is not known.
String CertificateBundlePath();
// Releases the parsed copies and the options that point into them.
void FreeCommandLineBuffers();
