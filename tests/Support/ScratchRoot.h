#pragma once
// Forked children for tests: as another user, or in a sandbox for deletes that must never
// reach the root.
#include <functional>
#include <string>

namespace TestPeers {

// Runs check in a forked child and returns its report (empty when every check held), with a
// note added when the child did not end normally.
std::string RunInChild(const std::function<std::string()>& check);

// As RunInChild, as a user without root's powers over files: root becomes nobody first, anyone
// else stays who they are.
std::string RunAsUnprivilegedUser(const std::function<std::string()>& check);

// Runs check in a forked child whose root is a throw-away folder: a fresh tmpfs on
// scratch in a mount namespace of its own where the kernel allows one, else scratch
// itself. A delete that reaches the root can then only empty the scratch. Returns the
// child's report: empty when every check held, "skip: ..." when no sandbox could be
// made (chroot needs root).
std::string RunInScratchRoot(const std::string& scratch, const std::function<std::string()>& check);

// As RunInScratchRoot, but check runs only where the child has a mount namespace of its
// own, with every mount private, and its root is the fresh tmpfs: mounts that check makes
// (binds of "/" included) then live and die with the child and never reach the machine.
// "skip: ..." where that cannot be made.
std::string RunInPrivateScratchRoot(const std::string& scratch, const std::function<std::string()>& check);

}  // namespace TestPeers
