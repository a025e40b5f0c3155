/*
 * Collects command-line options into a global list of name/value pairs, from a UTF-16 command
 * text, an argv array or a plain text, and answers lookups by a case-folded hash of the option
 * name. Parsing splits the text in place into tokens. A token starting with '-' opens an option,
 * and the first plain token after it becomes that option's value. The option fields point into
 * heap copies kept in CommandLineBuffers, or in AddedCopies for options added in code, and an
 * atexit handler registered on first use frees these together with the list. Parsing also records
 * the executable's folder and file name from the platform's own-executable path.
 */
#include "Base/CommandLine.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Platform/OwnExecutable.h"
#include "Platform/Utf.h"

// Options in the order they were seen; Name and Value point into the token buffers rather than
// holding copies of their own.
Array<CommandLineOption> CommandLineOptions;
// Heap copies of the parsed text, released with free() by FreeCommandLineBuffers.
Array<char*> CommandLineBuffers;
char ExecutableDirectory[ExecutablePathSize];
char ExecutableName[ExecutablePathSize];

namespace {
// Copies of added options' names and values, released with the buffers.
Array<char*> AddedCopies;

// Registers FreeCommandLineBuffers with atexit at most once, through a function-local static whose
// initializer runs a single time even with concurrent callers.
void RegisterCleanup()
{
    static const bool registered = [] {
        atexit(FreeCommandLineBuffers);
        return true;
    }();
    (void)registered;
}
}  // namespace

void ParseCommandLineW(const char16_t* commandLine)
{
    size_t units = commandLine ? Platform::Utf16Length(commandLine) : 0;
    // A conversion with no output buffer returns the UTF-8 byte count needed; the extra byte is
    // room for the terminator, so a null text is the only way to reach zero here.
    size_t bytes = commandLine ? Platform::Utf16ToUtf8(commandLine, units, nullptr, 0) + 1 : 0;
    if (bytes == 0) {
        Log("Failed to parse commandline\n");
        return;
    }
    char* copy = static_cast<char*>(malloc(bytes));
    if (!copy) {
        Log("Failed to parse commandline\n");
        return;
    }
    // Converts into bytes - 1 bytes and terminates by hand on the next line.
    Platform::Utf16ToUtf8(commandLine, units, copy, bytes - 1);
    copy[bytes - 1] = 0;
    RegisterCleanup();
    CommandLineBuffers.Add(copy);
    // The copy is split in place and the options keep pointers into it, which is why it stays in
    // CommandLineBuffers until exit.
    ParseCommandLine(copy);
}

void ParseCommandLineArgs(int argc, char** argv)
{
    InitModulePath();
    if (!argv) return;
    RegisterCleanup();
    // argv[0] is the program: skipped here, as ParseCommandLine drops it from a
    // whole command text.
    for (int i = 1; i < argc; ++i) {
        // Skipped so that an empty argument never becomes the value of the option before it.
        if (!argv[i] || !*argv[i]) continue;
        // Each argument is copied because tokens are kept by pointer.
        char* copy = strdup(argv[i]);
        if (!copy) {
            Log("Failed to parse commandline\n");
            return;
        }
        CommandLineBuffers.Add(copy);
        AddCommandLineToken(copy);
    }
}

// Each blank (space, tab, CR, LF) or closing quote outside quotes is overwritten by a terminator
// that ends the current token, while an opening quote starts a token just after it. For example,
// -name "a b" x gives the tokens -name, a b and x.
void ParseCommandLine(char* text)
{
    InitModulePath();
    if (!text) return;
    bool quoted = false;
    char* token = text;
    char* p = text;
    for (; *p; ++p) {
        if (*p == '"') {
            quoted = !quoted;
            if (quoted) {
                token = p + 1;
                continue;
            }
        }
        if (!quoted && (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == '"')) {
            *p = 0;
            // Runs of blanks, or a quote right after a blank, leave empty tokens, which are
            // dropped.
            if (*token) AddCommandLineToken(token);
            token = p + 1;
        }
    }
    // The last token has no separator after it.
    if (*token) AddCommandLineToken(token);
}

// A plain token becomes the value of the latest option only if that option has none yet; otherwise
// it is dropped, as is any plain token before the first option. For example, -a x y -b gives a=x,
// leaves b without a value and drops y.
void AddCommandLineToken(char* token)
{
    if (!token) return;
    if (token[0] == '-') {
        CommandLineOption option;
        // The name points into the token just past the '-', so a lone "-" gives an empty name.
        option.Name = token + 1;
        option.NameHash = HashOptionName(option.Name);
        CommandLineOptions.Add(option);
        return;
    }
    uint32_t count = CommandLineOptions.Count();
    if (count == 0) return;
    CommandLineOption& last = CommandLineOptions[count - 1];
    if (!last.Value) last.Value = token;
}

// XORs each byte into the hash and then multiplies by a fixed odd constant, folding ASCII capitals
// to lowercase first, so -Foo and -foo hash alike; a null name gives the starting value.
uint64_t HashOptionName(const char* name)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char* p = name; p && *p; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Bytes above 0x7F are sign-extended to 64 bits before the XOR.
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
        hash *= 0x100000001b3ull;
    }
    return hash;
}

namespace {
// Options are matched through their hashes alone; among duplicates, the earliest in the list is
// returned.
const CommandLineOption* FindOption(const char* name)
{
    uint64_t hash = HashOptionName(name);
    for (const CommandLineOption& option : CommandLineOptions)
        if (option.NameHash == hash) return &option;
    return nullptr;
}
}  // namespace

bool HasCommandLineOption(const char* name)
{
    return name && FindOption(name) != nullptr;
}

const char* GetCommandLineValue(const char* name, const char* defaultValue)
{
    if (!name) return defaultValue;
    const CommandLineOption* option = FindOption(name);
    // An option present without a value returns null, not the default.
    return option ? option->Value : defaultValue;
}

int GetCommandLineInt(const char* name, int defaultValue)
{
    const char* value = GetCommandLineValue(name, nullptr);
    // This also covers an option present without a value.
    if (!value) return defaultValue;
    return ReadDecimal32(value);
}

// Stores its own copies of the name and value. An empty name is ignored, while an empty value or a
// failed value copy still adds the option, without a value.
void AddCommandLineOption(const char* name, const char* value)
{
    if (!name || !*name) return;
    RegisterCleanup();
    CommandLineOption option;
    char* nameCopy = strdup(name);
    if (!nameCopy) return;
    AddedCopies.Add(nameCopy);
    option.Name = nameCopy;
    option.NameHash = HashOptionName(nameCopy);
    if (value && *value) {
        char* valueCopy = strdup(value);
        if (valueCopy) {
            AddedCopies.Add(valueCopy);
            option.Value = valueCopy;
        }
    }
    CommandLineOptions.Add(option);
}

// Rebuilds the text as -name value pairs in list order, each piece followed by a blank; for
// example, a=x and b give "-a x -b".
String BuildCommandLine()
{
    String line;
    line.Reserve(LineBuildRoom);
    for (const CommandLineOption& option : CommandLineOptions) {
        line.Append('-');
        line.Append(option.Name);
        line.Append(' ');
        if (option.Value) {
            line.Append(option.Value);
            line.Append(' ');
        }
    }
    if (line.Length > 0) {
        // Trims the blank left after the last piece.
        line.Length--;
        line.Data[line.Length] = 0;
    }
    return line;
}

void InitModulePath()
{
    // Found once at the first call, before the working folder changes; empty when nothing names
    // the program with confidence, and then both buffers stay empty.
    const std::string& path = Platform::OwnExecutablePath();
    // The kernel's path keeps every byte: a quote, a blank or a '\' is part of a name.
    size_t lastSlash = path.rfind('/');
    // A path with no '/', or one too long to fit with its terminator, leaves both buffers as they
    // were.
    if (lastSlash == std::string::npos || path.size() >= ExecutablePathSize) return;
    snprintf(ExecutableName, sizeof(ExecutableName), "%s", path.c_str() + lastSlash + 1);
    // The directory keeps its trailing '/': for example, /opt/app/run gives /opt/app/ and run.
    memcpy(ExecutableDirectory, path.data(), lastSlash + 1);
    ExecutableDirectory[lastSlash + 1] = 0;
}

const char* GetExecutableDirectory()
{
    return ExecutableDirectory;
}

const char* GetExecutableName()
{
    return ExecutableName;
}

String CertificateBundlePath()
{
    const char* certs = GetCommandLineValue("certs", nullptr);
    if (certs && *certs) return String(certs);
    // Never a bundle of the working folder: without the executable's folder there is none.
    if (!ExecutableDirectory[0]) return String();
    // For example, an executable folder of /opt/app/ gives /opt/app/cacert.pem.
    return String("%scacert.pem", ExecutableDirectory);
}

void FreeCommandLineBuffers()
{
    // The options are cleared first, because they point into the buffers freed below.
    CommandLineOptions.Clear();
    for (char* copy : CommandLineBuffers) free(copy);
    CommandLineBuffers.Clear();
    for (char* copy : AddedCopies) free(copy);
    AddedCopies.Clear();
}
