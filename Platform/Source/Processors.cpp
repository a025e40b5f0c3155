/*
 * Counts the logical processors this process may run on, taken from its affinity mask, and the
 * physical cores among them, taken from sysfs topology files. CountProcessors collects the allowed
 * CPU numbers and hands them to CountCores with the system's cpu folder.
 */
#include "Platform/Processors.h"

#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include <sched.h>

namespace Platform {

namespace {

bool ReadNumber(const std::string& path, long& value)
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "re"), fclose);
    return f && fscanf(f.get(), "%ld", &value) == 1;
}

}  // namespace

uint32_t CountCores(const std::string& cpuFolder, const std::vector<int>& cpus)
{
    std::string folder = cpuFolder;
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    // Logical CPUs that share a package id and core id count once, so cpu0 and cpu4 both at (0, 0)
    // make one core.
    std::set<std::pair<long, long>> cores;
    uint32_t withoutTopology = 0;
    for (int cpu : cpus) {
        std::string topology = folder + "cpu" + std::to_string(cpu) + "/topology/";
        long package = 0, core = 0;
        if (ReadNumber(topology + "physical_package_id", package) && ReadNumber(topology + "core_id", core))
            cores.insert({package, core});
        else
            ++withoutTopology;
    }
    // A CPU whose topology files cannot be read counts as a core of its own, so the result is
    // never below the number of distinct cores seen.
    return static_cast<uint32_t>(cores.size()) + withoutTopology;
}

bool CountProcessors(uint32_t& cores, uint32_t& logical)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    logical = static_cast<uint32_t>(cpus.size());
    cores = CountCores("/sys/devices/system/cpu/", cpus);
    return true;
}

}  // namespace Platform
