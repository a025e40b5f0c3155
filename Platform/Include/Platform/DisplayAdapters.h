#pragma once
// The machine's display adapters: PCI devices of the display class found in
// sysfs, named from the PCI ID database (libpci), with the bound driver's
// version and date from its kernel module. Each adapter is handed out as the
// texts a graphics diagnostics provider reports. No state between calls; the
// launcher scans once on the UI thread at start-up.
#include <string>
#include <vector>

namespace Platform {

struct DisplayAdapterProperties {
    std::string Manufacturer;       // vendor name from the ID database
    std::string Description;        // device name from the ID database
    std::string DriverVersion;      // the module's version, else the kernel release
    std::string DriverDateEnglish;  // "M/D/YYYY HH:MM:SS" of the module file (UTC)
    bool HasDriverDate = false;     // false: no module file, the date cannot be read
};

struct DisplayAdapterScan {
    std::string SysRoot = "/sys";
    // Empty: libpci's own database.
    std::string IdFile;
    // Empty: the running kernel's release (uname).
    std::string KernelRelease;
    // Empty: "/lib/modules/" followed by the kernel release.
    std::string ModulesFolder;

    // The sysfs names ("0000:01:00.0") of the display-class devices in bus
    // order. False when the device list cannot be read.
    bool List(std::vector<std::string>& devices) const;
    // False when the device's vendor and device ids cannot be read.
    bool Read(const std::string& device, DisplayAdapterProperties& out) const;
};

// The computer's name as uname reports it; empty when that fails.
std::string ComputerName();

}  // namespace Platform
