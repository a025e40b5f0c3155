/*
 * Finds display controllers under a sysfs tree and describes one of them: its vendor and device
 * names, its driver's version and its driver file's time. List returns the sorted names of devices
 * whose PCI class has base class 0x03. Read takes one such name and reads its vendor and device
 * IDs, then names them from the PCI ID database. It then follows the driver and module links to a
 * version and, through modules.dep, to the module file whose modification time becomes the driver
 * date. SysRoot, IdFile, KernelRelease and ModulesFolder redirect these lookups. When IdFile,
 * KernelRelease or ModulesFolder is empty, libpci keeps its own list, the running kernel's release
 * is used, or /lib/modules/<release> is used.
 */
#include "Platform/DisplayAdapters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

extern "C" {
#include <pci/pci.h>
}

namespace Platform {
namespace {

// The room of a link's target and of a name from the PCI ID database.
constexpr size_t LinkTargetSize = 4096;
constexpr size_t PciNameSize = 256;

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};
struct PciFree {
    void operator()(pci_access* access) const { pci_cleanup(access); }
};

bool ReadFirstLine(const std::string& path, std::string& line)
{
    std::ifstream in(path);
    // A missing or empty file gives false. Trailing newline, carriage return and space characters
    // are dropped, so "0x030000\n" reads as "0x030000".
    if (!in || !std::getline(in, line)) return false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return true;
}

bool ReadHex(const std::string& path, unsigned long& value)
{
    std::string line;
    if (!ReadFirstLine(path, line) || line.empty()) return false;
    char* end = nullptr;
    // strtoul in base 16 accepts an optional "0x" prefix, so sysfs's "0x10de" yields 0x10de.
    // Success only needs at least one parsed digit; trailing text is ignored.
    value = strtoul(line.c_str(), &end, 16);
    return end != line.c_str();
}

// The last component of a symbolic link's target, empty when path is no link.
std::string LinkBaseName(const std::string& path)
{
    char target[LinkTargetSize];
    // readlink writes no terminating null, so the text is built from the returned length n.
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0) return {};
    std::string text(target, static_cast<size_t>(n));
    size_t slash = text.find_last_of('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Module names treat '-' and '_' alike.
std::string ModuleKey(std::string name)
{
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string RunningKernelRelease()
{
    utsname info {};
    return uname(&info) == 0 ? info.release : "";
}

// The module's file as modules.dep lists it, relative to the modules folder.
std::string FindModuleFile(const std::string& modulesFolder, const std::string& module)
{
    std::ifstream dep(modulesFolder + "/modules.dep");
    std::string line;
    const std::string wanted = ModuleKey(module);
    while (std::getline(dep, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string path = line.substr(0, colon);
        size_t slash = path.find_last_of('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Searching for ".ko" instead of matching the name's end also accepts compressed files
        // such as "i915.ko.zst". The part before it, with '-' read as '_', is compared to the
        // wanted module.
        size_t ko = name.find(".ko");
        if (ko == std::string::npos) continue;
        if (ModuleKey(name.substr(0, ko)) == wanted) return path;
    }
    return {};
}

void QuietWarning(char*, ...) { }
// Marked noreturn: it writes libpci's message to standard error and aborts, so a libpci error ends
// the process instead of returning into the lookup.
[[noreturn]] void FatalError(char* message, ...)
{
    fprintf(stderr, "libpci: %s\n", message);
    abort();
}

std::string LookupName(pci_access* access, int flags, unsigned vendor, unsigned device)
{
    char buffer[PciNameSize];
    buffer[0] = 0;
    // A vendor lookup passes only the vendor ID, a device lookup passes both. PCI_LOOKUP_NO_HWDB
    // keeps names to the ID file alone.
    const char* name = flags == PCI_LOOKUP_VENDOR
        ? pci_lookup_name(access, buffer, sizeof(buffer), flags | PCI_LOOKUP_NO_HWDB, vendor)
        : pci_lookup_name(access, buffer, sizeof(buffer), flags | PCI_LOOKUP_NO_HWDB, vendor, device);
    return name ? name : "";
}

}  // namespace

bool DisplayAdapterScan::List(std::vector<std::string>& devices) const
{
    devices.clear();
    const std::string folder = SysRoot + "/bus/pci/devices";
    std::unique_ptr<DIR, DirClose> dir(opendir(folder.c_str()));
    // Only an unopenable folder fails the scan; a device whose class file is unreadable is just
    // skipped.
    if (!dir) return false;
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        unsigned long pciClass = 0;
        if (!ReadHex(folder + "/" + entry->d_name + "/class", pciClass)) continue;
        // Base class 0x03: VGA, XGA, 3D and other display controllers.
        if ((pciClass >> 16) == 0x03) devices.push_back(entry->d_name);
    }
    std::sort(devices.begin(), devices.end());
    return true;
}

bool DisplayAdapterScan::Read(const std::string& device, DisplayAdapterProperties& out) const
{
    // Resetting first means a false return, or a device without a driver, leaves no stale fields
    // from an earlier call.
    out = DisplayAdapterProperties();
    const std::string folder = SysRoot + "/bus/pci/devices/" + device;
    unsigned long vendorId = 0;
    unsigned long deviceId = 0;
    if (!ReadHex(folder + "/vendor", vendorId) || !ReadHex(folder + "/device", deviceId)) return false;

    std::unique_ptr<pci_access, PciFree> access(pci_alloc());
    // If pci_alloc fails, the names stay empty but the driver fields are still filled.
    if (access) {
        access->error = FatalError;
        access->warning = QuietWarning;
        access->debug = QuietWarning;
        if (!IdFile.empty()) pci_set_name_list_path(access.get(), const_cast<char*>(IdFile.c_str()), 0);
        out.Manufacturer = LookupName(access.get(), PCI_LOOKUP_VENDOR, vendorId, 0);
        out.Description = LookupName(access.get(), PCI_LOOKUP_DEVICE, vendorId, deviceId);
    }

    std::string driver = LinkBaseName(folder + "/driver");
    // A device with no driver link still succeeds, with names only.
    if (driver.empty()) return true;
    std::string module = LinkBaseName(folder + "/driver/module");
    // A built-in driver has no module link, so the driver's name is used in its place.
    if (module.empty()) module = driver;

    const std::string release = KernelRelease.empty() ? RunningKernelRelease() : KernelRelease;
    // Out-of-tree modules carry their own version; in-tree ones are the kernel's.
    if (!ReadFirstLine(SysRoot + "/module/" + module + "/version", out.DriverVersion) || out.DriverVersion.empty())
        out.DriverVersion = release;

    const std::string modules = ModulesFolder.empty() ? "/lib/modules/" + release : ModulesFolder;
    std::string file = FindModuleFile(modules, module);
    struct stat info { };
    if (!file.empty() && stat((modules + "/" + file).c_str(), &info) == 0) {
        tm when {};
        time_t seconds = info.st_mtime;
        // gmtime_r gives UTC time, printed month/day/year. For example, an st_mtime of 0 becomes
        // "1/1/1970 00:00:00".
        gmtime_r(&seconds, &when);
        char text[64];
        snprintf(text, sizeof(text), "%d/%d/%d %02d:%02d:%02d", when.tm_mon + 1, when.tm_mday, when.tm_year + 1900,
            when.tm_hour, when.tm_min, when.tm_sec);
        out.DriverDateEnglish = text;
        out.HasDriverDate = true;
    }
    return true;
}

std::string ComputerName()
{
    utsname info {};
    // Returns an empty name when uname fails.
    return uname(&info) == 0 ? info.nodename : "";
}

}  // namespace Platform
