/*
 * Gives a named group read, write and execute on a folder through POSIX ACLs. The folder's access
 * list and default list each get an entry for the group, added or widened. Then everything below
 * the folder gets the same access entry, and directories also get the default entry, so existing
 * contents match what new ones will inherit. GrantInList does one list at a time: it reads the
 * list, edits it in memory, recomputes the mask and writes it back.
 */
#include "Platform/Acl.h"

#include <acl/libacl.h>
#include <grp.h>
#include <memory>
#include <sys/acl.h>
#include <sys/stat.h>

#include <filesystem>

namespace Platform {

namespace {
struct AclFree {
    void operator()(void* p) const { acl_free(p); }
};
using AclPtr = std::unique_ptr<struct __acl_ext, AclFree>;

// Adds or widens the group's entry to rwx in one list of path.
bool GrantInList(const std::string& path, acl_type_t type, gid_t gid)
{
    // An empty list holds no entries and cannot take a named group on its own.
    acl_t raw = acl_get_file(path.c_str(), type);
    if (!raw) return false;
    AclPtr acl(raw);
    acl_t list = acl.get();
    if (type == ACL_TYPE_DEFAULT && acl_entries(list) == 0) {
        // An empty default list must start from the access list's owner, group and other.
        acl_t access = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
        if (!access) return false;
        acl.reset(access);
        list = acl.get();
    }
    acl_entry_t entry = nullptr;
    acl_entry_t found = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP) continue;
        void* qualifier = acl_get_qualifier(entry);
        bool same = qualifier && *static_cast<gid_t*>(qualifier) == gid;
        acl_free(qualifier);
        if (same) {
            found = entry;
            break;
        }
    }
    if (!found) {
        if (acl_create_entry(&list, &found) != 0) return false;
        // acl_create_entry may reallocate the list, so ownership moves to the new pointer and the
        // old one is not freed twice.
        acl.release();
        acl.reset(list);
        if (acl_set_tag_type(found, ACL_GROUP) != 0 || acl_set_qualifier(found, &gid) != 0) return false;
    }
    acl_permset_t permset;
    if (acl_get_permset(found, &permset) != 0) return false;
    acl_add_perm(permset, ACL_READ);
    acl_add_perm(permset, ACL_WRITE);
    acl_add_perm(permset, ACL_EXECUTE);
    if (acl_set_permset(found, permset) != 0) return false;
    // A list with a named group entry needs a mask, and the mask must cover the new rwx, or the
    // entry would be cut down or the write refused.
    if (acl_calc_mask(&list) != 0) return false;
    acl.release();
    acl.reset(list);
    return acl_set_file(path.c_str(), type, list) == 0;
}
}  // namespace

bool GrantGroupFullAccess(const std::string& folder, const char* group)
{
    struct group* g = getgrnam(group);
    if (!g) return false;
    gid_t gid = g->gr_gid;
    struct stat st;
    // lstat refuses a symlink that points at a directory, as well as anything that is not a
    // directory.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!GrantInList(folder, ACL_TYPE_ACCESS, gid) || !GrantInList(folder, ACL_TYPE_DEFAULT, gid)) return false;
    // What the folder already holds gets the same entry, as inheritance would have given it.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto& status = it->symlink_status(ec);
        // Symlinks are skipped because ACL calls would act on their targets, which may lie outside
        // the folder.
        if (ec || std::filesystem::is_symlink(status)) continue;
        std::string path = it->path().string();
        GrantInList(path, ACL_TYPE_ACCESS, gid);
        if (std::filesystem::is_directory(status)) GrantInList(path, ACL_TYPE_DEFAULT, gid);
    }
    // Failures on entries below the folder do not change the result; only the folder's own two
    // lists decide it.
    return true;
}

}  // namespace Platform
