#pragma once

// Processor counts of the CPUs this process may run on. Any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// logical = CPUs in the affinity mask; cores = distinct (package, core) pairs among them
// from sysfs topology. False, counts untouched, when the affinity cannot be read.
bool CountProcessors(uint32_t& cores, uint32_t& logical);

// The core count of the given CPUs under a sysfs cpu folder (normally
// /sys/devices/system/cpu/). A CPU without readable topology counts as a core of its own.
uint32_t CountCores(const std::string& cpuFolder, const std::vector<int>& cpus);

}  // namespace Platform
