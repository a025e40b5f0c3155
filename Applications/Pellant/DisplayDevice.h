#pragma once
// One display adapter of the graphics scan; all fields empty or false when created.
// Plain data: any thread, one at a time.
#include "Base/String.h"

struct DisplayDevice {
    String Vendor;
    String Name;
    String DriverVersion;
    String DriverDate;  // "%04u.%02u.%02u": year, month, day
    bool IsAmd = false;
    bool IsIntel = false;
    bool IsNvidia = false;
    bool IsOther = false;
};
