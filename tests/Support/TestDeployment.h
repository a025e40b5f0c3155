#pragma once

// A deployment.cfg for tests: five test key pairs plus any further values, written into a
// folder and loaded as the process's deployment. Test thread only.

#include <string>
#include <utility>
#include <vector>

extern const char* const TestCredentialKeys[5];
extern const char* const TestCredentialIVs[5];

// Writes folder/deployment.cfg (the key pairs first, then values in order, so a value may
// replace a pair) and loads it. Returns the file's path, empty when loading failed.
std::string LoadTestDeployment(
    const std::string& folder, const std::vector<std::pair<std::string, std::string>>& values = {});
