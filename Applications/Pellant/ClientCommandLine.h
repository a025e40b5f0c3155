#pragma once
// The command line the launcher hands the client. The client receives it as
// an argument vector, so a value from an option or a setting stays one
// argument whatever blanks or quotes it holds. UI thread only (it reads the
// options, the environment and the graphics scan).
#include <string>
#include <vector>

#include "Base/String.h"

class Environment;

struct ClientCommandLine {
    // The arguments after the program path, in order.
    std::vector<std::string> Arguments;
    // The same as one text for the log, values quoted where the client's
    // switches take text; the password and the proxy credentials are masked.
    String Text;

    void AddSwitch(const char* name);
    // secret: the value is masked in Text.
    void AddValue(const char* name, const char* value, bool quoted, bool secret = false);
    void AddNumber(const char* name, long value);
};

inline constexpr const char* MaskedValue = "********";

// Assembles the client's switches from the environment, the launcher's
// options and the graphics scan; releaseBaseUrl is the client's -updateurl.
ClientCommandLine BuildClientCommandLine(Environment& environment, const String& releaseBaseUrl);
