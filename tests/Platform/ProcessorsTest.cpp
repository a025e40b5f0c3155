#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sched.h>
#include <unistd.h>

#include "Platform/Processors.h"

TEST(ProcessorsTest, CoresFromTopology)
{
    char pattern[] = "/tmp/cputest-XXXXXX";
    std::string root = mkdtemp(pattern);
    // Two packages; cpus 0/1 and 2/3 are hyper-thread pairs; cpu 4 has no topology.
    struct Cpu {
        int id, package, core;
    } cpus[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 0, 1}, {5, 1, 0}, {6, 1, 0}};
    for (const Cpu& c : cpus) {
        std::string dir = root + "/cpu" + std::to_string(c.id) + "/topology/";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "physical_package_id") << c.package << "\n";
        std::ofstream(dir + "core_id") << c.core << "\n";
    }
    EXPECT_EQ(Platform::CountCores(root, {0, 1, 2, 3}), 2u);
    EXPECT_EQ(Platform::CountCores(root, {0, 2}), 2u);
    EXPECT_EQ(Platform::CountCores(root, {0, 1, 2, 3, 5, 6}), 3u);  // same core_id, other package
    EXPECT_EQ(Platform::CountCores(root, {0, 4}), 2u);
    EXPECT_EQ(Platform::CountCores(root, {}), 0u);
    std::filesystem::remove_all(root);
}

TEST(ProcessorsTest, CountsFollowAffinity)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    uint32_t cores = 0, logical = 0;
    ASSERT_TRUE(Platform::CountProcessors(cores, logical));
    EXPECT_EQ(logical, static_cast<uint32_t>(CPU_COUNT(&set)));
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, logical);
}
