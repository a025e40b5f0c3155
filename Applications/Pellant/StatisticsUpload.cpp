#include "Pellant/StatisticsUpload.h"

#include <chrono>
#include <cinttypes>

#include "Base/Encoders.h"
#include "Base/TaskPool.h"
#include "Pellant/Deployment.h"
#include "Pellant/Environment.h"
#include "Pellant/PellantDownloadTask.h"
#include "Platform/DisplayAdapters.h"

namespace {

// The product name without the registered sign: the statistics' AppName.
const char* const StatisticsAppName = "Korvan tavrin";
const char* const StatisticsUser = "mrpfhu_avcjn";
// The single worker runs the next step only after the upload: a statistics host that never
// answers, or answers slowly with redirect after redirect, holds the update up by the total at
// most.
constexpr std::chrono::seconds StatisticsConnectTimeout {3};
constexpr std::chrono::seconds StatisticsTotalTimeout {5};
// The computer name enters the stamp cut to the longest Windows computer name.
constexpr size_t ComputerNameLength = 15;

}  // namespace

String StatisticsComputerName()
{
    std::string name = Platform::ComputerName();
    if (name.size() > ComputerNameLength) name.resize(ComputerNameLength);
    return String(name.c_str());
}

String BuildStatisticsUrl(Environment* environment, const String& computerName)
{
    const DisplayDevice& device = environment->GetPreferredDisplayDevice();
    String stampText = device.DriverDate + device.Vendor + device.Name + computerName;
    uint64_t stamp = HashString(stampText.CStr());
    String url = String("https://") + GetDeployment().StatisticsHost;
    String query;
    query.Format("/write.php?AppName=%s&GPUVendor=%s&GPUName=%s&DriverVersion=%s&DriverDate=%s&RequiresDX9=%d"
                 "&Stamp=%016" PRIX64,
        String(StatisticsAppName).UrlEncoded().CStr(), device.Vendor.UrlEncoded().CStr(),
        device.Name.UrlEncoded().CStr(), device.DriverVersion.UrlEncoded().CStr(),
        device.DriverDate.UrlEncoded().CStr(), environment->RequiresDX9() ? 1 : 0, stamp);
    return url + query;
}

void UploadHardwareStatistics(Environment* environment)
{
    String url = BuildStatisticsUrl(environment, StatisticsComputerName());
    auto* task = new PellantDownloadTask(&environment->WorkingHttpsProxy, nullptr, nullptr, -1, false);
    // The endpoint's certificate is checked like every other server's.
    task->AddDownloadToMemory(
        url.CStr(), nullptr, true, StatisticsUser, GetDeployment().StatisticsPassword.CStr(), true);
    task->Quiet = true;
    task->ConnectTimeout = static_cast<uint32_t>(StatisticsConnectTimeout.count());
    task->TotalTimeout = StatisticsTotalTimeout;
    AddTask(task, nullptr, nullptr);
    task->Release();
}
