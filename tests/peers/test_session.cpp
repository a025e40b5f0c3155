// test_session [-no-bus] PROGRAM [ARGUMENT...]: runs PROGRAM in a desktop session of its own, as
// CTest runs every test: a home folder, the XDG folders and a session bus in a temporary folder,
// so that what the toolkit and the desktop's libraries write (caches, the accessibility bus's
// socket, an autolaunched bus's address file) and start (a bus that GLib autolaunches, the
// accessibility daemons that the bus activates) stays with the test. With -no-bus there is no bus
// address, as on a machine where none runs. The caller's desktop (its display, language, toolkit
// settings, proxies) does not reach the program: a test runs alike on a desktop and on a bare
// machine. The program's exit status is this one's.
//
// Every process that the program leaves behind ends with the session: this process is their
// subreaper, so even a daemon that forked itself away from its parent and its process group is
// still one of its descendants. Once the program has ended, the bus is stopped, what does not end
// with it is sent SIGTERM, then SIGKILL, and the folder is removed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The bus prints its address once it listens: seconds on a loaded machine.
constexpr int BusReportWaitMs = 20000;
// How long the processes the program left may take to end once their bus has gone (the
// accessibility daemons notice within moments), and then after SIGTERM (the peer keeper's
// grace included), before they are killed.
constexpr auto OwnEndWait = std::chrono::milliseconds(3000);
constexpr auto TermWait = std::chrono::milliseconds(6000);

volatile sig_atomic_t ProgramPid = 0;

void Forward(int sig)
{
    if (ProgramPid > 0) kill(ProgramPid, sig);
}

// A file of /proc, or what could be read of it: the process may end while it is read, and the
// read then fails with ESRCH.
std::string ReadProcFile(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

// Parent of each process, from /proc; a zombie counts as ended.
std::map<pid_t, pid_t> Parents()
{
    std::map<pid_t, pid_t> parents;
    DIR* proc = opendir("/proc");
    if (!proc) return parents;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::string text = ReadProcFile(std::string("/proc/") + entry->d_name + "/stat");
        // The command name in parentheses may hold blanks: the fields follow its last ')'.
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        long parent = 0;
        if (!(fields >> state >> parent) || state == 'Z') continue;
        parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
    }
    closedir(proc);
    return parents;
}

std::vector<pid_t> Descendants()
{
    std::map<pid_t, pid_t> parents = Parents();
    std::vector<pid_t> found {getpid()};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

std::string Name(pid_t pid)
{
    std::string name = ReadProcFile("/proc/" + std::to_string(pid) + "/comm");
    return name.substr(0, name.find('\n'));
}

void Reap()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) { }
}

// Polls until no descendant is left or the wait has passed; true when none is left.
bool WaitForNone(std::chrono::milliseconds wait)
{
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Reap();
        if (Descendants().empty()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void EndTheRest(const char* self)
{
    if (WaitForNone(OwnEndWait)) return;
    std::string names;
    for (pid_t pid : Descendants()) {
        names += " " + Name(pid) + "(" + std::to_string(pid) + ")";
        kill(pid, SIGTERM);
    }
    fprintf(stderr, "%s: ended what the test left running:%s\n", self, names.c_str());
    if (WaitForNone(TermWait)) return;
    // Killed ones' children come to us and may need another round.
    for (int round = 0; round < 10 && !WaitForNone(std::chrono::milliseconds(200)); ++round)
        for (pid_t pid : Descendants()) kill(pid, SIGKILL);
}

// Removes the folder; folders a test left without rights for its owner are opened first.
void RemoveFolder(const std::string& root)
{
    std::error_code error;
    if (fs::remove_all(root, error) != static_cast<std::uintmax_t>(-1) && !error) return;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(root, error);
}

bool MakeFolder(const std::string& path, mode_t mode)
{
    std::error_code error;
    fs::create_directories(path, error);
    return !error && chmod(path.c_str(), mode) == 0;
}

// Starts dbus-daemon on a socket in the session folder (not XDG_RUNTIME_DIR/bus, where the
// libraries would find it even when a test clears the address); its address, or empty.
std::string StartBus(const std::string& root, pid_t& bus)
{
    const char* daemon = "/usr/bin/dbus-daemon";
    if (access(daemon, X_OK) != 0) return "";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    std::string address = "--address=unix:path=" + root + "/bus";
    bus = fork();
    if (bus == 0) {
        // The bus goes with the session, also when this process is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int log = open((root + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (log < 0 || none < 0 || dup2(none, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 || dup2(fds[1], 3) < 0)
            _exit(127);
        execl(daemon, daemon, "--session", "--nofork", "--nopidfile", address.c_str(), "--print-address=3",
            static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string printed;
    pollfd p {fds[0], POLLIN, 0};
    char c;
    while (bus > 0 && poll(&p, 1, BusReportWaitMs) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') printed += c;
    close(fds[0]);
    return printed;
}

// Variables of a desktop session that change what a test's toolkit, launcher or transfer does.
const char* const DesktopVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
    "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "SESSION_MANAGER", "DESKTOP_SESSION",
    "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP", "XDG_CURRENT_DESKTOP", "XDG_SESSION_ID", "XDG_SESSION_CLASS", "XDG_SEAT",
    "XDG_VTNR", "GDK_BACKEND", "GDK_SCALE", "GDK_DPI_SCALE", "GTK_THEME", "GTK_MODULES", "GTK3_MODULES",
    "GTK_IM_MODULE", "GTK_CSD", "GTK_USE_PORTAL", "GTK_OVERLAY_SCROLLING", "XMODIFIERS", "QT_IM_MODULE", "LANGUAGE",
    "LINGUAS", "http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
    "FTP_PROXY", "ALL_PROXY", "NO_PROXY"};
constexpr const char* AskedPrefix = "PELLANT_SESSION_";

void ClearDesktopVariables()
{
    std::vector<std::string> names(std::begin(DesktopVariables), std::end(DesktopVariables));
    std::vector<std::pair<std::string, std::string>> asked;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string name = text.substr(0, eq);
        if (name.rfind("LC_", 0) == 0) names.push_back(name);
        if (name.rfind(AskedPrefix, 0) == 0 && name.size() > strlen(AskedPrefix)) {
            names.push_back(name);
            asked.emplace_back(name.substr(strlen(AskedPrefix)), text.substr(eq + 1));
        }
    }
    for (const std::string& name : names) unsetenv(name.c_str());
    // The language of a machine without a desktop, in UTF-8 as the toolkit wants it.
    setenv("LANG", "C.UTF-8", 1);
    for (const auto& [name, value] : asked) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    bool withBus = true;
    if (first < argc && strcmp(argv[first], "-no-bus") == 0) {
        withBus = false;
        ++first;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: %s [-no-bus] PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    // Orphans of the program come to this process rather than to init.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        fprintf(stderr, "%s: cannot become a subreaper: %s\n", argv[0], strerror(errno));
        return 2;
    }

    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellant-session-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        fprintf(stderr, "%s: cannot make the session folder %s: %s\n", argv[0], pattern.c_str(), strerror(errno));
        return 2;
    }
    const std::string root = pattern;
    const std::string home = root + "/home";
    const std::string runtime = root + "/runtime";
    // A home folder as a login's; the root stays open for programs a test runs as another user.
    bool made = chmod(root.c_str(), 0755) == 0 && MakeFolder(home, 0700) && MakeFolder(runtime, 0700);
    const std::pair<const char*, std::string> folders[] = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_CACHE_HOME", home + "/.cache"}, {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_STATE_HOME", home + "/.local/state"}, {"XDG_RUNTIME_DIR", runtime}};
    for (const auto& [variable, path] : folders) {
        made = made && MakeFolder(path, 0700);
        setenv(variable, path.c_str(), 1);
    }
    if (!made) {
        fprintf(stderr, "%s: cannot make the session's folders in %s\n", argv[0], root.c_str());
        RemoveFolder(root);
        return 2;
    }
    // Nothing of the caller's desktop session: its display, bus and accessibility bus, its
    // toolkit's scale, theme and input, its language and its proxies. A test starts its own X
    // server and sets what it checks; the suite's variants that run a test as a desktop would
    // (larger text, double scale) ask for a variable as PELLANT_SESSION_<NAME>.
    ClearDesktopVariables();

    pid_t bus = 0;
    if (withBus) {
        std::string address = StartBus(root, bus);
        if (!address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    struct sigaction forward { };
    forward.sa_handler = Forward;
    sigemptyset(&forward.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &forward, nullptr);

    pid_t program = fork();
    if (program < 0) {
        fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], argv[first], strerror(errno));
        if (bus > 0) kill(bus, SIGTERM);
        EndTheRest(argv[0]);
        RemoveFolder(root);
        return 2;
    }
    if (program == 0) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
        // A test killed for its time-out (CTest kills this process) ends as it did without us.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execv(argv[first], argv + first);
        fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[first], strerror(errno));
        _exit(127);
    }
    ProgramPid = program;
    int status = 0;
    for (;;) {
        pid_t ended = waitpid(-1, &status, 0);
        if (ended == program) break;
        if (ended < 0 && errno != EINTR) {
            status = 127 << 8;
            break;
        }
    }
    ProgramPid = 0;

    if (bus > 0) kill(bus, SIGTERM);
    EndTheRest(argv[0]);
    RemoveFolder(root);

    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        // Ends the same way, so that CTest reports the signal; the program dumped its core already.
        rlimit noCore {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        signal(WTERMSIG(status), SIG_DFL);
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        raise(WTERMSIG(status));
    }
    return 1;
}
