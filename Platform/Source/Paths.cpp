#include "Platform/Paths.h"

#include "Platform/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Platform {

std::string WithForwardSlashes(const std::string& path)
{
    std::string converted = path;
    for (char& c : converted)
        if (c == '\\') c = '/';
    return converted;
}

namespace {

// Links followed before the walk gives up, as many as the kernel follows in one path.
constexpr int MaxLinkHops = 40;
// The room for a password or group entry when the system names none, and the most it grows to.
constexpr size_t FallbackEntryBufferSize = 16384;
constexpr size_t MaxEntryBufferSize = 1 << 20;
// The overflow id where the kernel does not say.
constexpr unsigned DefaultOverflowId = 65534;
// Read, write and search in a mode's three bits.
constexpr unsigned WriteBit = 2;
constexpr unsigned SearchBit = 1;
// statfs's type of every FUSE file system.
constexpr long FuseSuperMagic = 0x65735546;

std::mutex PasswdWalk;

unsigned ReadOverflowId(const char* file)
{
    std::ifstream in(file);
    unsigned id = 0;
    return in >> id ? id : DefaultOverflowId;
}

// The ranges of ids that this process's user namespace maps, from /proc.
struct IdMap {
    struct Range {
        unsigned long long Inside, Outside, Count;
    };
    bool Known = false;
    std::vector<Range> Ranges;

    explicit IdMap(const char* file)
    {
        std::ifstream in(file);
        if (!in) return;
        Known = true;
        unsigned long long inside = 0, outside = 0, count = 0;
        while (in >> inside >> outside >> count) Ranges.push_back({inside, outside, count});
    }

    bool Maps(unsigned id) const
    {
        for (const Range& range : Ranges)
            if (id >= range.Inside && id - range.Inside < range.Count) return true;
        return false;
    }

    // The id inside this namespace of the id outside it, when the namespace maps it.
    std::optional<unsigned> Inside(unsigned outside) const
    {
        for (const Range& range : Ranges)
            if (outside >= range.Outside && outside - range.Outside < range.Count)
                return static_cast<unsigned>(range.Inside + (outside - range.Outside));
        return std::nullopt;
    }
};

// Undoes the mount table's octal escapes (a blank in a path is \040 there).
std::string Unescaped(const std::string& field)
{
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

bool IsWithin(const std::string& path, const std::string& folder)
{
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The FUSE file systems of the kernel's mount table, by device, each with the user that
// mounted it (FUSE keeps it as user_id).
struct FuseMounts {
    struct Mount {
        std::string Point;
        std::optional<unsigned> User;
    };
    bool Known = false;
    std::multimap<dev_t, Mount> ByDevice;

    explicit FuseMounts(const char* file)
    {
        std::ifstream in(file);
        if (!in) return;
        Known = true;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::vector<std::string> parts;
            for (std::string part; fields >> part;) parts.push_back(part);
            // id, parent, major:minor, root, mount point, options, tags..., "-", type, source, super options
            auto dash = std::find(parts.begin() + std::min<size_t>(parts.size(), 6), parts.end(), "-");
            if (parts.size() < 6 || parts.end() - dash < 4) continue;
            const std::string& type = dash[1];
            bool fuse =
                type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0 || type.rfind("fuseblk.", 0) == 0;
            unsigned major = 0, minor = 0;
            if (!fuse || sscanf(parts[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
            Mount mount {Unescaped(parts[4]), std::nullopt};
            std::istringstream options(dash[3]);
            for (std::string option; std::getline(options, option, ',');)
                if (option.rfind("user_id=", 0) == 0)
                    mount.User = static_cast<unsigned>(strtoul(option.c_str() + 8, nullptr, 10));
            ByDevice.emplace(makedev(major, minor), std::move(mount));
        }
    }
};

// Who besides this process's user and root counts, as the rule needs it: users, their groups,
// and the ids a user namespace does not map. One per check: the databases are read once.
class Rule {
public:
    Rule()
        : OverflowUid(ReadOverflowId("/proc/sys/kernel/overflowuid")),
          OverflowGid(ReadOverflowId("/proc/sys/kernel/overflowgid")), Users("/proc/self/uid_map"),
          Groups("/proc/self/gid_map")
    { }

    // Nobody inside this user namespace can act as an id that it shows as the overflow id
    // without mapping it: the owner of a file of the host's, say.
    bool UnmappedUser(uid_t user) const { return Users.Known && user == OverflowUid && !Users.Maps(user); }
    bool UnmappedGroup(gid_t group) const { return Groups.Known && group == OverflowGid && !Groups.Maps(group); }

    bool TrustedUser(uid_t user) const { return user == 0 || user == geteuid() || UnmappedUser(user); }

    // Without /proc an overflow id may stand for users that a namespace does not map: said so.
    bool UnsureOfUser(uid_t user) const { return !Users.Known && user == OverflowUid; }
    bool UnsureOfGroup(gid_t group) const { return !Groups.Known && group == OverflowGid; }

    // Whether a user other than this process's and root is in the group: a member, or with it
    // as their primary group.
    bool GroupHasOthers(gid_t group)
    {
        if (UnmappedGroup(group)) return false;
        auto known = GroupsSeen.find(group);
        if (known != GroupsSeen.end()) return known->second;
        bool others = MembersHaveOthers(group) || PrimaryHasOthers(group);
        GroupsSeen[group] = others;
        return others;
    }

    // Who else may change what the folder at path holds, each way they may, widest first: the
    // mode's bits, or with an access list each of its entries (the group bits are then the
    // list's mask). Empty when nobody else may.
    std::vector<ForeignEntry> Control(const std::string& path, const struct stat& info)
    {
        std::vector<ForeignEntry> controls;
        auto add = [&](ForeignControl how, unsigned id) { controls.push_back(Set({path, info.st_uid}, how, id)); };
        auto changes = [](unsigned bits) { return (bits & WriteBit) && (bits & SearchBit); };
        acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
        if (!acl) {
            bool listless = errno == ENOTSUP || errno == ENODATA;
            if (changes(info.st_mode & S_IRWXO)) add(ForeignControl::Everyone, 0);
            // An access list that cannot be read may name anyone in its mask.
            if (changes((info.st_mode & S_IRWXG) >> 3) && (!listless || GroupHasOthers(info.st_gid)))
                add(ForeignControl::Group, info.st_gid);
            return controls;
        }
        std::unique_ptr<void, int (*)(void*)> held(acl, acl_free);
        unsigned mask = 07;
        struct Entry {
            acl_tag_t Tag;
            unsigned Bits;
            unsigned Id;
        };
        std::vector<Entry> entries;
        acl_entry_t entry = nullptr;
        for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            acl_permset_t permset;
            if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permset) != 0) continue;
            unsigned bits = (acl_get_perm(permset, ACL_WRITE) == 1 ? WriteBit : 0) |
                (acl_get_perm(permset, ACL_EXECUTE) == 1 ? SearchBit : 0);
            unsigned id = 0;
            if (tag == ACL_USER || tag == ACL_GROUP) {
                void* qualifier = acl_get_qualifier(entry);
                if (!qualifier) continue;
                id = tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
                acl_free(qualifier);
            }
            if (tag == ACL_MASK) mask = bits;
            entries.push_back({tag, bits, id});
        }
        // Everyone first, then single users, then groups: the widest reason is named first.
        for (const Entry& e : entries)
            if (e.Tag == ACL_OTHER && changes(e.Bits)) add(ForeignControl::Everyone, 0);
        for (const Entry& e : entries)
            if (e.Tag == ACL_USER && changes(e.Bits & mask) && !TrustedUser(e.Id)) add(ForeignControl::AclUser, e.Id);
        for (const Entry& e : entries)
            if (e.Tag == ACL_GROUP_OBJ && changes(e.Bits & mask) && GroupHasOthers(info.st_gid))
                add(ForeignControl::Group, info.st_gid);
        for (const Entry& e : entries)
            if (e.Tag == ACL_GROUP && changes(e.Bits & mask) && GroupHasOthers(e.Id))
                add(ForeignControl::AclGroup, e.Id);
        return controls;
    }

    // Whether the folder at path, of the device dev, lies on a file system that another user
    // mounted; mount then names its mount point and that user. Its daemon answers every call
    // there as it likes, owners and modes included, and writes as that user: only the kernel's
    // record of who mounted it counts.
    bool ForeignMount(const std::string& path, dev_t dev, ForeignEntry& mount)
    {
        auto seen = DevicesSeen.find(dev);
        if (seen != DevicesSeen.end()) {
            if (seen->second) mount = *seen->second;
            return seen->second.has_value();
        }
        std::optional<ForeignEntry>& verdict = DevicesSeen[dev];
        if (!Mounts) Mounts.emplace("/proc/self/mountinfo");
        auto [first, last] = Mounts->ByDevice.equal_range(dev);
        if (first == last) {
            // Not in the table, or no table: a FUSE file system whose user nobody can tell.
            struct statfs info;
            if (statfs(path.c_str(), &info) != 0 || info.f_type != FuseSuperMagic) return false;
            verdict = ForeignEntry {path, UnknownMounter, ForeignControl::Mount, UnknownMounter};
            verdict->NamespaceUnknown = !Mounts->Known;
            mount = *verdict;
            return true;
        }
        // The mount point that path lies in; a bind mount shows the same file system elsewhere.
        auto chosen = first;
        for (auto it = first; it != last; ++it)
            if (IsWithin(path, it->second.Point) &&
                (!IsWithin(path, chosen->second.Point) || it->second.Point.size() > chosen->second.Point.size()))
                chosen = it;
        std::optional<unsigned> user = chosen->second.User;
        bool outside = false;
        if (user && TrustedMounter(*user, outside)) return false;
        uid_t mounter = user ? *user : UnknownMounter;
        verdict = ForeignEntry {chosen->second.Point, mounter, ForeignControl::Mount, mounter};
        verdict->OutsideNamespace = outside;
        mount = *verdict;
        return true;
    }

private:
    // The kernel names a mount's user as the user namespace it was made in sees it: the
    // machine's own, mostly, whose ids this namespace maps to its own where it maps them, or
    // this namespace for its own mounts, made by its root. Root's mounts and this user's are
    // safe; one of a user this namespace does not map is outside it.
    bool TrustedMounter(unsigned user, bool& outside) const
    {
        outside = false;
        if (user == 0) return true;
        std::optional<unsigned> inside = Users.Known ? Users.Inside(user) : std::optional<unsigned>(user);
        outside = !inside;
        return inside && (*inside == 0 || *inside == geteuid());
    }

    ForeignEntry Set(ForeignEntry control, ForeignControl how, unsigned id) const
    {
        control.How = how;
        control.Id = id;
        bool groupId = how == ForeignControl::Group || how == ForeignControl::AclGroup;
        control.NamespaceUnknown = groupId ? UnsureOfGroup(id) : how == ForeignControl::AclUser && UnsureOfUser(id);
        return control;
    }

    bool MembersHaveOthers(gid_t gid) const
    {
        long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : FallbackEntryBufferSize);
        group entry;
        group* found = nullptr;
        int error = 0;
        while ((error = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
            buffer.size() < MaxEntryBufferSize)
            buffer.resize(buffer.size() * 2);
        if (error != 0 || !found || !found->gr_mem) return false;
        for (char** member = found->gr_mem; *member; ++member) {
            std::vector<char> room(FallbackEntryBufferSize);
            passwd user;
            passwd* known = nullptr;
            // A member the user database does not know is no user of this process's.
            if (getpwnam_r(*member, &user, room.data(), room.size(), &known) != 0 || !known) return true;
            if (!TrustedUser(known->pw_uid)) return true;
        }
        return false;
    }

    bool PrimaryHasOthers(gid_t gid) const
    {
        std::vector<char> buffer(FallbackEntryBufferSize);
        passwd user;
        passwd* next = nullptr;
        bool others = false;
        // The walk through the database has one position for the whole process.
        std::lock_guard<std::mutex> hold(PasswdWalk);
        setpwent();
        while (!others && getpwent_r(&user, buffer.data(), buffer.size(), &next) == 0 && next)
            others = next->pw_gid == gid && !TrustedUser(next->pw_uid);
        endpwent();
        return others;
    }

    uid_t OverflowUid;
    gid_t OverflowGid;
    IdMap Users, Groups;
    std::map<gid_t, bool> GroupsSeen;
    // Read at the first folder looked at, once per check.
    std::optional<FuseMounts> Mounts;
    std::map<dev_t, std::optional<ForeignEntry>> DevicesSeen;
};

// Reads the link at path, its owner taken from the same entry, so that a link swapped in
// between cannot pass with another's owner. NotLink when path is no link (or is missing).
enum class LinkRead { Read, NotLink, Failed };

LinkRead ReadOwnedLink(const std::string& path, std::string& next, uid_t& owner)
{
    Descriptor link(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!link.Valid()) return errno == ENOENT || errno == ENOTDIR ? LinkRead::NotLink : LinkRead::Failed;
    if (fstat(link.Get(), &info) != 0) return LinkRead::Failed;
    if (!S_ISLNK(info.st_mode)) return LinkRead::NotLink;
    owner = info.st_uid;
    char text[PATH_MAX];
    ssize_t n = readlinkat(link.Get(), "", text, sizeof text);
    if (n < 0) return LinkRead::Failed;
    if (n == 0 || static_cast<size_t>(n) == sizeof text) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return LinkRead::Failed;
    }
    next.assign(text, static_cast<size_t>(n));
    // A relative link counts from the folder that holds it.
    size_t slash = path.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    return LinkRead::Read;
}

std::string Joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder that holds path ('/' for a name at the top; "." for a bare name).
std::string Holder(const std::string& path)
{
    size_t slash = path.find_last_not_of('/');
    if (slash == std::string::npos) return "/";
    slash = path.rfind('/', slash);
    if (slash == std::string::npos) return ".";
    size_t end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// A folder reached, and who else may change what it holds.
struct Folder {
    std::string Path;
    struct stat Info { };
    // Each way others may change what it holds; empty when nobody else may.
    std::vector<ForeignEntry> Control;
};

// Walks ways as the kernel resolves them, from '/' down, and notes every entry that another
// user controls on them, each once, in the order found.
class Walk {
public:
    explicit Walk(Rule& rule) : R(rule) { }

    std::vector<ForeignEntry> Entries;

    bool Found() const { return !Entries.empty(); }

    // The one to name: the first of another user's (running as them, or leaving their folder,
    // is the way out), else the first folder that others may change.
    const ForeignEntry& Named() const
    {
        for (const ForeignEntry& entry : Entries)
            if (entry.How == ForeignControl::Owner || entry.How == ForeignControl::Mount) return entry;
        return Entries.front();
    }

    // Walks path (absolute, or from the working folder); end is the deepest folder reached.
    // True when the walk was not ended by another user's entry or mount; whole when path names
    // an existing folder.
    bool Way(const std::string& path, Folder& end, bool& whole)
    {
        whole = false;
        std::deque<std::string> rest;
        // A relative path counts from the working folder, whose own way is walked too.
        if (path.empty() || path[0] != '/') Split(CurrentFolder(), rest);
        Split(path, rest);
        Folder at;
        if (!Enter("/", at)) return false;
        int hops = 0;
        while (!rest.empty()) {
            std::string name = std::move(rest.front());
            rest.pop_front();
            if (name == ".") continue;
            if (name == "..") {
                // The folder above one walked into was walked through already.
                if (!Enter(Holder(at.Path), at)) return false;
                continue;
            }
            // Others may put anything here, unless the sticky bit keeps their hands off the
            // entries of this user's and root's.
            bool sticky = at.Info.st_mode & S_ISVTX;
            if (!sticky) NoteAll(at.Control);
            std::string entry = Joined(at.Path, name);
            struct stat info;
            if (lstat(entry.c_str(), &info) != 0) {
                // The rest is missing: this process makes it. What another user made there
                // meanwhile shows when the made folders are looked at again.
                end = at;
                return true;
            }
            if (!at.Control.empty() && sticky && !R.TrustedUser(info.st_uid)) return NoteOwned(entry, info);
            if (S_ISLNK(info.st_mode)) {
                std::string target;
                uid_t owner = 0;
                // Links that go round: the kernel refuses the path, which then says why.
                if (++hops > MaxLinkHops || ReadOwnedLink(entry, target, owner) != LinkRead::Read) {
                    end = at;
                    return true;
                }
                std::deque<std::string> parts;
                Split(target, parts);
                rest.insert(rest.begin(), parts.begin(), parts.end());
                if (target[0] == '/' && !Enter("/", at)) return false;
                continue;
            }
            if (!S_ISDIR(info.st_mode)) {
                // A file ends the way: what follows cannot be made.
                end = at;
                return true;
            }
            if (!Take(entry, info, at)) return false;
        }
        // The folder itself is this process's to fill: nobody else may add to it, sticky or not.
        NoteAll(at.Control);
        end = at;
        whole = true;
        return true;
    }

    // Every folder and link below folder, and what the links among its own entries lead to.
    void Below(const Folder& top)
    {
        struct Pending {
            std::string Path;
            bool Own;  // one of top's own entries: top itself
            std::string Tree;
        };
        std::set<std::pair<dev_t, ino_t>> seen;
        std::vector<Pending> pending {{top.Path, true, top.Path}};
        seen.insert({top.Info.st_dev, top.Info.st_ino});
        while (!pending.empty()) {
            Pending folder = std::move(pending.back());
            pending.pop_back();
            std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.Path.c_str()), closedir);
            // What this process cannot list, it cannot write in either.
            if (!listing) continue;
            std::vector<std::pair<std::string, unsigned char>> names;
            while (const dirent* item = readdir(listing.get())) {
                std::string name = item->d_name;
                if (name != "." && name != "..") names.emplace_back(name, item->d_type);
            }
            // In the order a listing shows them, whatever order the file system keeps.
            std::sort(names.begin(), names.end());
            for (const auto& [name, type] : names) {
                if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
                std::string entry = Joined(folder.Path, name);
                struct stat info;
                if (lstat(entry.c_str(), &info) != 0) continue;
                if (S_ISDIR(info.st_mode)) {
                    Folder inner;
                    Tree = folder.Tree;
                    bool taken = Take(entry, info, inner);
                    if (taken) NoteAll(inner.Control);
                    Tree.clear();
                    // What another user owns or mounted is theirs to the last entry.
                    if (taken && seen.insert({info.st_dev, info.st_ino}).second)
                        pending.push_back({entry, false, folder.Tree});
                } else if (S_ISLNK(info.st_mode)) {
                    Folder end;
                    bool whole = false;
                    if (!Way(entry, end, whole)) continue;
                    // A folder linked in place of one of the top folder's own (a client kept
                    // elsewhere, say) is written in, and beside, as the folder would be.
                    struct stat target;
                    if (!folder.Own || !whole || stat(entry.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
                        continue;
                    Folder beside;
                    size_t before = Entries.size();
                    bool besideWalked = Way(Holder(end.Path), beside, whole);
                    // Only the folder beside it is new here: the link that leads there is named.
                    for (size_t i = before; i < Entries.size(); ++i) {
                        if (Entries[i].Path != Holder(end.Path) || Entries[i].How == ForeignControl::Owner ||
                            Entries[i].How == ForeignControl::Mount)
                            continue;
                        Entries[i].Link = entry;
                        Entries[i].LinkTarget = end.Path;
                    }
                    if (besideWalked && seen.insert({target.st_dev, target.st_ino}).second)
                        pending.push_back({end.Path, false, end.Path});
                }
            }
        }
    }

private:
    static void Split(const std::string& path, std::deque<std::string>& parts)
    {
        size_t begin = 0;
        while (begin <= path.size()) {
            size_t slash = path.find('/', begin);
            if (slash == std::string::npos) slash = path.size();
            if (slash > begin) parts.push_back(path.substr(begin, slash - begin));
            begin = slash + 1;
        }
    }

    static std::string CurrentFolder()
    {
        std::unique_ptr<char, void (*)(void*)> here(getcwd(nullptr, 0), free);
        return here ? here.get() : "/";
    }

    // Takes the folder at path, whose lstat is info, as the place the walk is at: false when
    // it is another user's, or a file system another user mounted.
    bool Take(const std::string& path, const struct stat& info, Folder& at)
    {
        ForeignEntry mount;
        if (R.ForeignMount(path, info.st_dev, mount)) {
            Note(mount);
            return false;
        }
        if (!R.TrustedUser(info.st_uid)) return NoteOwned(path, info);
        at.Path = path;
        at.Info = info;
        at.Control = R.Control(path, info);
        return true;
    }

    // Takes the folder at path (one walked through already, or '/') as the place the walk is at.
    bool Enter(const std::string& path, Folder& at)
    {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) {
            at.Path = path;
            at.Control.clear();
            return true;
        }
        return Take(path, info, at);
    }

    bool NoteOwned(const std::string& path, const struct stat& info)
    {
        ForeignEntry owned {path, info.st_uid, ForeignControl::Owner, info.st_uid, S_ISLNK(info.st_mode)};
        owned.NamespaceUnknown = R.UnsureOfUser(info.st_uid);
        Note(owned);
        return false;
    }

    void NoteAll(const std::vector<ForeignEntry>& entries)
    {
        for (const ForeignEntry& entry : entries) Note(entry);
    }

    void Note(const ForeignEntry& entry)
    {
        if (!Noted.insert({entry.Path, static_cast<int>(entry.How), entry.Id}).second) return;
        Entries.push_back(entry);
        Entries.back().Tree = Tree;
    }

    Rule& R;
    std::set<std::tuple<std::string, int, unsigned>> Noted;
    // While the walk below a folder lists it: the tree's top folder.
    std::string Tree;
};

bool Refuse(const ForeignEntry& found, ForeignEntry* foreign)
{
    if (foreign) *foreign = found;
    errno = EPERM;
    return false;
}

// Whether the link at path, read as next from the entry that owner owns, may lead this
// process's writes; else foreign names what another user controls.
bool LinkMayLead(const std::string& path, uid_t owner, const std::string& next, ForeignEntry* foreign)
{
    Rule rule;
    bool whole = false;
    Folder end;
    // This user's or root's link says where they chose; another's only where nobody else can
    // have changed it since.
    if (!rule.TrustedUser(owner)) {
        Walk holder(rule);
        if (!holder.Way(Holder(path), end, whole) || holder.Found() || !whole) {
            ForeignEntry link {path, owner, ForeignControl::Owner, owner, true};
            link.NamespaceUnknown = rule.UnsureOfUser(owner);
            return Refuse(link, foreign);
        }
    }
    // The folder it leads into, all the way: the last part is opened without following a link.
    Walk way(rule);
    bool walked = way.Way(Holder(next), end, whole);
    if (!walked || way.Found()) return Refuse(way.Named(), foreign);
    return true;
}

}  // namespace

uid_t OverflowUserId()
{
    return ReadOverflowId("/proc/sys/kernel/overflowuid");
}

bool UserNamespaceKnown()
{
    return IdMap("/proc/self/uid_map").Known;
}

std::string UserName(uid_t user)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : FallbackEntryBufferSize);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return found->pw_name;
    return std::to_string(user);
}

namespace {

std::string GroupName(gid_t id)
{
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : FallbackEntryBufferSize);
    group entry;
    group* found = nullptr;
    if (getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name && *found->gr_name)
        return found->gr_name;
    return std::to_string(id);
}

std::string DescribeControl(const ForeignEntry& entry)
{
    std::string folder = "the folder " + entry.Path;
    switch (entry.How) {
    case ForeignControl::Owner:
        return std::string(entry.IsLink ? "the link " : "the folder ") + entry.Path + " of the user " +
            UserName(entry.Owner);
    case ForeignControl::Everyone: return folder + ", which every user may change";
    case ForeignControl::Group: return folder + ", which the group " + GroupName(entry.Id) + " may change";
    case ForeignControl::AclUser:
        return folder + ", which an access list entry lets the user " + UserName(entry.Id) + " change";
    case ForeignControl::AclGroup:
        return folder + ", which an access list entry lets the group " + GroupName(entry.Id) + " change";
    case ForeignControl::Mount:
        if (entry.Owner == UnknownMounter) return folder + ", a FUSE file system whose user cannot be told";
        if (entry.OutsideNamespace)
            return folder + ", a file system that the user id " + std::to_string(entry.Id) +
                " outside this user namespace mounted";
        return folder + ", a file system that the user " + UserName(entry.Id) + " mounted";
    }
    return folder;
}

}  // namespace

std::string DescribeForeign(const ForeignEntry& entry)
{
    std::string text = DescribeControl(entry);
    if (!entry.Link.empty()) text += ", beside " + entry.LinkTarget + ", where the link " + entry.Link + " leads";
    return text;
}

bool FollowLinks(const std::string& path, std::string& target, ForeignEntry* foreign)
{
    target = path;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        std::string next;
        uid_t owner = 0;
        switch (ReadOwnedLink(target, next, owner)) {
        // Not a link, or nothing there yet: this is the file. Any other trouble shows when
        // the file is used.
        case LinkRead::NotLink: return true;
        case LinkRead::Failed: return errno != ENAMETOOLONG;
        case LinkRead::Read: break;
        }
        if (!LinkMayLead(target, owner, next, foreign)) return false;
        target = std::move(next);
    }
    errno = ELOOP;
    return false;
}

int OpenFollowingOwnLinks(const std::string& path, int flags, mode_t mode, ForeignEntry& foreign)
{
    std::string target = path;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        int fd = open(target.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        // ELOOP from O_NOFOLLOW: the last part is a link.
        if (fd >= 0 || errno != ELOOP) return fd;
        std::string next;
        uid_t owner = 0;
        LinkRead read = ReadOwnedLink(target, next, owner);
        // Swapped for a file or removed since the open: open again.
        if (read == LinkRead::NotLink) continue;
        if (read == LinkRead::Failed) return -1;
        if (!LinkMayLead(target, owner, next, &foreign)) return -1;
        target = std::move(next);
    }
    errno = ELOOP;
    return -1;
}

namespace {

// The check of path, its findings in walk: all of them, or as far as the first.
void CheckFolder(const std::string& path, Walk& walk, bool all)
{
    Folder end;
    bool whole = false;
    // Behind another user's entry all is theirs: nothing there is worth naming besides.
    if (!walk.Way(path, end, whole) || !whole || (!all && walk.Found())) return;
    walk.Below(end);
    if (!all && walk.Found()) return;
    // The folder that holds it too: an earlier layout's client is taken over from there.
    Folder above;
    walk.Way(Holder(path), above, whole);
}

}  // namespace

std::vector<ForeignEntry> FindForeignEntries(const std::string& path)
{
    Rule rule;
    Walk walk(rule);
    CheckFolder(path, walk, true);
    return std::move(walk.Entries);
}

bool FindForeignFolder(const std::string& path, ForeignEntry& found)
{
    Rule rule;
    Walk walk(rule);
    CheckFolder(path, walk, false);
    found = walk.Found() ? walk.Named() : ForeignEntry {};
    return walk.Found();
}

bool FolderExists(const char* path)
{
    struct stat info;
    return path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace Platform
