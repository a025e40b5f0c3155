/*
 * Checks graphics hardware detection against a fake sysfs tree in a temporary folder. The fixture
 * writes PCI device folders, driver and module symlinks, a pci.ids name table and a modules.dep
 * list. Scan() then points a DisplayAdapterScan at that tree with a fixed kernel release.
 * DetectGraphicsHardware fills an Environment's DisplayDevices and writes log lines, which the
 * tests read through LogCapture. The last two tests fill the device list with SetDevices instead,
 * then check how GetPreferredDisplayDevice and RequiresDX9 choose.
 */
#include "Pellant/GraphicsHardware.h"
#include "Base/CommandLine.h"
#include "Base/FileSystem.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Support/DisplayDevicesFixture.h"
#include "Support/LogCapture.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace {

// Each test gets its own Tree, so devices added in one test never reach another. Within a test,
// every later Scan() sees all devices added so far.
class GraphicsHardwareTest : public LauncherTest::DisplayDevicesTest {
protected:
    // A display device folder of the fake sysfs tree.
    void AddDevice(const std::string& name, const std::string& pciClass, const std::string& vendor,
        const std::string& device, const std::string& driver = "", const std::string& module = "")
    {
        // The device folder is sys/bus/pci/devices/<name> under Tree; the values are written with
        // a trailing newline, as sysfs files end.
        std::string folder = Tree.Sub("sys/bus/pci/devices/" + name);
        ASSERT_TRUE(TestPeers::WriteFile(folder + "/class", pciClass + "\n"));
        // An empty vendor leaves no vendor file at all, which is how the test builds a record the
        // scan cannot read.
        if (!vendor.empty()) {
            ASSERT_TRUE(TestPeers::WriteFile(folder + "/vendor", vendor + "\n"));
        }
        ASSERT_TRUE(TestPeers::WriteFile(folder + "/device", device + "\n"));
        // Without a driver the device gets no driver link, and so no driver version from a module.
        if (driver.empty()) return;
        std::string drivers = Tree.Sub("sys/bus/pci/drivers/" + driver);
        // The link is relative to the device folder: from sys/bus/pci/devices/<name>/driver,
        // ../../drivers/<driver> resolves to sys/bus/pci/drivers/<driver>.
        ASSERT_EQ(symlink(("../../drivers/" + driver).c_str(), (folder + "/driver").c_str()), 0);
        if (!module.empty()) {
            Tree.Sub("sys/module/" + module);
            // symlink fails when the link already exists, so any earlier module link of this
            // driver is removed first. From sys/bus/pci/drivers/<driver>/module, four levels up is
            // sys, so the target is sys/module/<module>.
            unlink((drivers + "/module").c_str());
            ASSERT_EQ(symlink(("../../../../module/" + module).c_str(), (drivers + "/module").c_str()), 0);
        }
    }

    // Rewrites pci.ids on each call and returns settings rooted in Tree. The table names vendors
    // 8086, 10de and 1002 with one device each, the ids AddDevice is given in the tests.
    // KernelRelease is the version that in-tree drivers are expected to report.
    Platform::DisplayAdapterScan Scan()
    {
        Platform::DisplayAdapterScan scan;
        scan.SysRoot = Tree.Path() + "/sys";
        scan.IdFile = Tree.Path() + "/pci.ids";
        scan.KernelRelease = "6.1.0-test";
        scan.ModulesFolder = Tree.Path() + "/modules";
        TestPeers::WriteFile(scan.IdFile,
            "8086  Intel Corporation\n\t1234  Fake HD Graphics\n"
            "10de  NVIDIA Corporation\n\t1e87  TU104 [GeForce RTX 2080 Rev. A]\n"
            "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21\n");
        return scan;
    }

    TestPeers::TempFolder Tree;
};

}  // namespace

// Four devices are added but the e1000e one is not counted, leaving three records in the order of
// their folder names.
TEST_F(GraphicsHardwareTest, ScansDisplayDevicesOfAFakeSysfsTree)
{
    AddDevice("0000:00:02.0", "0x030000", "0x8086", "0x1234", "i915", "i915");
    AddDevice("0000:00:1f.6", "0x020000", "0x8086", "0x15bc", "e1000e", "e1000e");  // network: left out
    AddDevice("0000:01:00.0", "0x030200", "0x10de", "0x1e87", "nvidia", "nvidia");
    AddDevice("0000:02:00.0", "0x038000", "", "0x0001");  // unreadable: an empty record stays
    // A version file in the module's sysfs folder gives nvidia its driver version; i915 has none
    // and falls back to the kernel release.
    ASSERT_TRUE(TestPeers::WriteFile(Tree.Path() + "/sys/module/nvidia/version", "535.54.03\n"));
    // modules.dep paths are relative to ModulesFolder. Only i915 has a listed module file on disk,
    // so only it gets a driver date.
    ASSERT_TRUE(TestPeers::WriteFile(Tree.Path() + "/modules/modules.dep",
        "kernel/drivers/net/e1000e/e1000e.ko.xz:\n"
        "kernel/drivers/gpu/drm/i915/i915.ko.xz: kernel/drivers/gpu/drm/drm.ko.xz\n"));
    std::string module = Tree.Sub("modules/kernel/drivers/gpu/drm/i915") + "/i915.ko.xz";
    ASSERT_TRUE(TestPeers::WriteFile(module, "module"));
    // tm_year counts from 1900 and tm_mon from zero. timegm reads the fields as UTC, so the module
    // file's time gives the DriverDate checked below on any machine's time zone.
    tm when {};
    when.tm_year = 121;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 10;
    // utimbuf holds the access time then the modification time; both are set to the same moment.
    utimbuf times {timegm(&when), timegm(&when)};
    ASSERT_EQ(utime(module.c_str(), &times), 0);

    Environment env;
    LogCapture log;
    DetectGraphicsHardware(&env, Scan());

    ASSERT_EQ(env.DisplayDevices.Count(), 3u);
    EXPECT_TRUE(log.Contains("Detecting graphics hardware...\n"));
    EXPECT_TRUE(log.Contains("Found 3 devices\n"));
    const DisplayDevice& intel = env.DisplayDevices[0];
    EXPECT_STREQ(intel.Vendor.CStr(), "Intel Corporation");
    EXPECT_STREQ(intel.Name.CStr(), "Fake HD Graphics");
    // An in-tree driver carries the kernel's release; its date is the module file's.
    EXPECT_STREQ(intel.DriverVersion.CStr(), "6.1.0-test");
    EXPECT_STREQ(intel.DriverDate.CStr(), "2021.03.04");
    EXPECT_TRUE(intel.IsIntel);
    EXPECT_TRUE(log.Contains("Device 0: Intel Corporation, Fake HD Graphics, 6.1.0-test, 2021.03.04\n"));

    const DisplayDevice& nvidia = env.DisplayDevices[1];
    EXPECT_STREQ(nvidia.Vendor.CStr(), "NVIDIA Corporation");
    EXPECT_STREQ(nvidia.Name.CStr(), "TU104 [GeForce RTX 2080 Rev. A]");
    EXPECT_STREQ(nvidia.DriverVersion.CStr(), "535.54.03");
    EXPECT_EQ(nvidia.DriverDate.Length, 0u);  // no module file listed
    EXPECT_TRUE(nvidia.IsNvidia && !nvidia.IsOther);

    const DisplayDevice& empty = env.DisplayDevices[2];
    EXPECT_EQ(empty.Vendor.Length + empty.Name.Length + empty.DriverVersion.Length, 0u);
    EXPECT_TRUE(empty.IsOther);
    // A record with nothing readable is kept, but it gets no Device log line.
    EXPECT_FALSE(log.Contains("Device 2:"));

    // The NVIDIA device is preferred over the Intel one listed before it.
    EXPECT_EQ(&env.GetPreferredDisplayDevice(), &env.DisplayDevices[1]);
    // The kernel release does not read as four numbers, but only Intel is judged.
    EXPECT_FALSE(env.RequiresDX9());
}

// Three scans over one growing tree: no bus folder, an empty bus folder, then a single AMD device.
// Each case ends with exactly one record. The count line appears only once the bus folder exists,
// and it uses the singular for one device.
TEST_F(GraphicsHardwareTest, CountLineAndFallbackRecord)
{
    {
        Environment env;
        LogCapture log;
        DetectGraphicsHardware(&env, Scan());  // no bus folder at all
        EXPECT_TRUE(log.Contains("Detecting graphics hardware...\n"));
        EXPECT_FALSE(log.Contains("Found"));
        ASSERT_EQ(env.DisplayDevices.Count(), 1u);
        EXPECT_TRUE(env.DisplayDevices[0].IsOther);
        EXPECT_FALSE(env.RequiresDX9());
    }
    Tree.Sub("sys/bus/pci/devices");
    {
        Environment env;
        LogCapture log;
        DetectGraphicsHardware(&env, Scan());
        EXPECT_TRUE(log.Contains("Found 0 devices\n"));
        EXPECT_EQ(env.DisplayDevices.Count(), 1u);
    }
    AddDevice("0000:03:00.0", "0x030000", "0x1002", "0x73bf", "amdgpu");
    {
        Environment env;
        LogCapture log;
        DetectGraphicsHardware(&env, Scan());
        EXPECT_TRUE(log.Contains("Found 1 device\n"));
        ASSERT_EQ(env.DisplayDevices.Count(), 1u);
        EXPECT_TRUE(env.DisplayDevices[0].IsAmd);
        // Without a module link the driver's name stands for its module.
        EXPECT_STREQ(env.DisplayDevices[0].DriverVersion.CStr(), "6.1.0-test");
    }
}

// SetDevices rebuilds the list from vendor names. The cases pin these choices: a non-Intel device
// wins over Intel, two Intel or two Other devices give the first, and two AMD devices give the
// second.
TEST_F(GraphicsHardwareTest, PreferredDevice)
{
    Environment env;
    struct Case {
        std::vector<std::string> Vendors;
        int Expected;
    };
    const Case cases[] = {
        {{"NVIDIA", "Intel Corporation"}, 0},
        {{"Intel Corporation", "NVIDIA"}, 1},
        {{"Other", "Intel Corporation"}, 1},
        {{"Intel Corporation", "Intel Corporation"}, 0},
        {{"AMD", "AMD"}, 1},
        {{"Other", "Other"}, 0},
    };
    for (const Case& c : cases) {
        SetDevices(env, c.Vendors);
        // The expected index is cast because it is stored as int while DisplayDevices is indexed
        // with uint32_t.
        EXPECT_EQ(&env.GetPreferredDisplayDevice(), &env.DisplayDevices[static_cast<uint32_t>(c.Expected)])
            << c.Vendors[0] << ", " << c.Vendors[1];
    }
}

// Only the vendor and driver version of one device vary. An Intel vendor, matched without case but
// otherwise exactly, needs Direct3D 9 when its version is below 9.17.10.4000 (3999 is still in) or
// does not read as four numbers. The NVIDIA and "Intel(R) Corporation" cases do not.
TEST_F(GraphicsHardwareTest, Direct3D9Rule)
{
    Environment env;
    struct Case {
        const char* Vendor;
        const char* Version;
        bool Expected;
    };
    const Case cases[] = {
        {"Intel Corporation", "27.20.100.8935", false},
        {"Intel Corporation", "9.17.10.2932", true},
        {"Intel Corporation", "9.17.10.3999", true},
        {"Intel Corporation", "9.17.10.4000", false},
        {"Intel Corporation", "6.1.0-13-amd64", true},
        {"INTEL CORPORATION", "1.2.3.4", true},
        {"Intel(R) Corporation", "1.2.3.4", false},
        {"NVIDIA Corporation", "", false},
    };
    for (const Case& c : cases) {
        SetDevices(env, {"Intel Corporation"});
        env.DisplayDevices[0].Vendor = c.Vendor;
        env.DisplayDevices[0].DriverVersion = c.Version;
        EXPECT_EQ(env.RequiresDX9(), c.Expected) << c.Vendor << " " << c.Version;
    }
}
