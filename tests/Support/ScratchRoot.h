#pragma once
// A sandbox for tests of deletes that must never reach the root.
#include <functional>
#include <string>

namespace TestPeers {

// Runs check in a forked child whose root is a throw-away folder: a fresh tmpfs on
// scratch in a mount namespace of its own where the kernel allows one, else scratch
// itself. A delete that reaches the root can then only empty the scratch. Returns the
// child's report: empty when every check held, "skip: ..." when no sandbox could be
// made (chroot needs root).
std::string RunInScratchRoot(const std::string& scratch, const std::function<std::string()>& check);

}  // namespace TestPeers
