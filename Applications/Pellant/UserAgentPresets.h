#pragma once
// The fixed table of user-agent presets that the network settings dialog
// offers. Built before main runs and never changed: any thread may read it.
#include "Base/String.h"

struct UserAgentPreset {
    String Name;  // what the combo box shows
    String UserAgent;
};

inline constexpr int UserAgentPresetCount = 27;

// Rows 15 and 16 (indexes 14 and 15) are both "Chrome 28.0" with one user agent:
// the dialog lists both and selects the later for that agent, and a lookup by
// name finds the earlier.
extern const UserAgentPreset UserAgentPresets[UserAgentPresetCount];

// The first row whose Name equals name byte for byte, or -1.
int FindUserAgentPresetByName(const char* name);
