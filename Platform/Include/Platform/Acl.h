#pragma once
// POSIX access lists. Any thread.
#include <string>

namespace Platform {

// Gives the named group read, write and execute on folder and everything it
// holds, and makes new entries inherit that (default entries on folders).
// The mask is recomputed. False when the group is unknown, the file system
// keeps no access lists, or the folder's own list could not be written.
bool GrantGroupFullAccess(const std::string& folder, const char* group);

}  // namespace Platform
