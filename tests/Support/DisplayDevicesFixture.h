#pragma once
// A fixture for the launcher units that read the display devices: a deployment of the test's
// own (Values, written and loaded by SetUp), the launcher's options (ExtraOptions), the English
// texts, the process's shared application-data folder, and a device list made from vendor
// names. Test thread only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Base/CommandLine.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Support/LauncherPeers.h"
#include "Support/Peers.h"
#include "Support/TestDeployment.h"

namespace LauncherTest {

class DisplayDevicesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("XDG_DATA_HOME", DataHome().c_str(), 1); }

    void SetUp() override
    {
        ASSERT_FALSE(LoadTestDeployment(Deployments.Path(), Values).empty());
        InitLocalization(LanguageEnglish);
        SetOptions(ExtraOptions);
    }

    void TearDown() override
    {
        FreeCommandLineBuffers();
        ResetDeployment();
    }

    // One device per vendor name, named "0", "1", ..., flagged by its vendor.
    static void SetDevices(Environment& env, const std::vector<std::string>& vendors)
    {
        env.DisplayDevices.Clear();
        for (size_t i = 0; i < vendors.size(); i++) {
            DisplayDevice device;
            device.Vendor = vendors[i].c_str();
            device.Name = String("%d", static_cast<int>(i));
            device.IsNvidia = vendors[i] == "NVIDIA";
            device.IsAmd = vendors[i] == "AMD";
            device.IsIntel = vendors[i] == "Intel Corporation";
            device.IsOther = !device.IsNvidia && !device.IsAmd && !device.IsIntel;
            env.DisplayDevices.Add(device);
        }
    }

    std::vector<std::pair<std::string, std::string>> Values;
    std::vector<std::string> ExtraOptions;
    TestPeers::TempFolder Deployments;
};

}  // namespace LauncherTest
