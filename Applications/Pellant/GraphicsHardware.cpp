/*
 * Fills the environment's DisplayDevices from a display adapter scan, with one record per adapter
 * the scan lists, and marks each record by vendor. DetectGraphicsHardware must run before
 * GetPreferredDisplayDevice and RequiresDX9. Those two read the list to choose one adapter and to
 * decide whether it needs Direct3D 9.
 */
#include "Pellant/GraphicsHardware.h"

#include <cstdio>
#include <vector>

#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Pellant/Environment.h"

namespace {

// An Intel driver whose build (the version's fourth part) is below this needs DirectX 9.
constexpr unsigned Dx9IntelDriverBuild = 4000;

// Vendor prefixes are matched without regard to case; a vendor matching none of them, an empty one
// included, is IsOther.
void Classify(DisplayDevice& device)
{
    const char* vendor = device.Vendor.CStr();
    device.IsAmd =
        StartsWithNoCase(vendor, "Advanced Micro Devices, Inc.") || StartsWithNoCase(vendor, "ATI Technologies Inc.");
    device.IsIntel = StartsWithNoCase(vendor, "Intel Corporation") || StartsWithNoCase(vendor, "Intel(R) Corporation");
    device.IsNvidia = StartsWithNoCase(vendor, "NVIDIA");
    device.IsOther = !device.IsAmd && !device.IsIntel && !device.IsNvidia;
}

}  // namespace

void DetectGraphicsHardware(Environment* environment)
{
    DetectGraphicsHardware(environment, Platform::DisplayAdapterScan());
}

void DetectGraphicsHardware(Environment* environment, const Platform::DisplayAdapterScan& scan)
{
    Array<DisplayDevice>& devices = environment->DisplayDevices;
    Log("Detecting graphics hardware...\n");
    std::vector<std::string> found;
    if (scan.List(found)) {
        int count = static_cast<int>(found.size());
        Log("Found %d device%s\n", count, count == 1 ? "" : "s");
        for (int i = 0; i < count; i++) {
            // The record stays, empty, when the device cannot be read.
            devices.Add(DisplayDevice());
            Platform::DisplayAdapterProperties properties;
            // An unreadable device keeps its empty record and gets no log line, so the device
            // numbers in the log stay in step with the list.
            if (!scan.Read(found[static_cast<size_t>(i)], properties)) continue;
            DisplayDevice& device = devices[devices.Count() - 1];
            device.Vendor = properties.Manufacturer.c_str();
            device.Name = properties.Description.c_str();
            device.DriverVersion = properties.DriverVersion.c_str();
            if (properties.HasDriverDate) {
                unsigned month = 0;
                unsigned day = 0;
                unsigned year = 0;
                // The month/day/year text is turned into year.month.day. Any part that does not
                // parse stays 0 in the output.
                sscanf(properties.DriverDateEnglish.c_str(), "%u/%u/%u", &month, &day, &year);
                device.DriverDate.Format("%04u.%02u.%02u", year, month, day);
            }
            Log("Device %d: %s, %s, %s, %s\n", i, device.Vendor.CStr(), device.Name.CStr(), device.DriverVersion.CStr(),
                device.DriverDate.CStr());
        }
    }
    // The list is never empty after detection. A single empty, IsOther record stands in for no
    // devices found.
    if (devices.Count() == 0) devices.Add(DisplayDevice());
    for (DisplayDevice& device : devices) Classify(device);
}

DisplayDevice& Environment::GetPreferredDisplayDevice()
{
    if (DisplayDevices.Count() == 0) return DisplayDevices.Dummy;
    DisplayDevice* pick = &DisplayDevices[0];
    // The last NVIDIA or AMD device wins. An Intel device replaces only a pick that is still
    // IsOther. For example, [Intel, NVIDIA, Other] picks NVIDIA, and [Other, Intel] picks Intel.
    for (DisplayDevice& device : DisplayDevices) {
        if (device.IsNvidia || device.IsAmd) {
            pick = &device;
        } else if (device.IsIntel && pick->IsOther) {
            pick = &device;
        }
    }
    return *pick;
}

bool Environment::RequiresDX9()
{
    const DisplayDevice& device = GetPreferredDisplayDevice();
    if (!StartsWithNoCase(device.Vendor.CStr(), "Intel Corporation")) return false;
    unsigned parts[4] = {0, 0, 0, 0};
    // A version without four numeric parts counts as needing Direct3D 9, and so does an empty one.
    // "10.18.10.3960" gives build 3960, which is below 4000, so it needs it too.
    if (sscanf(device.DriverVersion.CStr(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
        return true;
    return parts[3] < Dx9IntelDriverBuild;
}
