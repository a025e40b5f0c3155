/*
 * Builds a deployment file from the five fixed test key pairs followed by the caller's values,
 * writes it into the folder and loads it as the process's deployment.
 */
#include "Support/TestDeployment.h"

#include "Pellant/Deployment.h"
#include "Support/Peers.h"

const char* const TestCredentialKeys[5] = {
    "TestPair1Key+abc", "TestPair2Key+def", "TestPair3Key+ghi", "TestPair4Key+jkl", "TestPair5Key+mno"};
const char* const TestCredentialIVs[5] = {
    "TestPair1IV-1234", "TestPair2IV-5678", "TestPair3IV-9abc", "TestPair4IV-def0", "TestPair5IV-4321"};

std::string LoadTestDeployment(
    const std::string& folder, const std::vector<std::pair<std::string, std::string>>& values)
{
    std::string text;
    for (int i = 0; i < 5; i++) {
        text += "CredentialKey" + std::to_string(i + 1) + " = " + TestCredentialKeys[i] + "\n";
        text += "CredentialIV" + std::to_string(i + 1) + " = " + TestCredentialIVs[i] + "\n";
    }
    // Values come after all the pairs, so a value with a key such as CredentialKey2 is written
    // later than that pair.
    for (const auto& [key, value] : values) text += key + " = " + value + "\n";
    std::string path = folder + "/" + DeploymentFileName;
    // An empty path stands both for a failed write and for a failed load.
    if (!TestPeers::WriteFile(path, text) || !LoadDeployment(String(path.c_str()))) return std::string();
    return path;
}
