/*
 * Starts and stops the helper processes (peers) that tests talk to: Python servers, nginx, squid,
 * an FTP server and FUSE file systems, plus a throwaway certificate authority made with the
 * openssl command. Peers are spawned through SpawnWithOutput into one process group led by a
 * keeper script, with only their log file and an optional descriptor open, so that the keeper can
 * end them once the test process has ended. Ports come either from a port file the peer writes
 * into its folder or from FreePort, and readiness is polled by connecting, by reading the log, or
 * by checking the mount. Temporary folders, file helpers and log scanning round it out.
 */
#include "Support/Peers.h"

#include "Support/Waiting.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawn hands the test's own environment on to every peer and to the keeper through this.
extern char** environ;

namespace fs = std::filesystem;

namespace TestPeers {

// The path comes from __FILE__ at build time, so it points into the source tree the test was built
// from.
std::string PeersFolder()
{
    // This file lives in tests/Support; the peers sit beside that folder.
    return (fs::path(__FILE__).parent_path().parent_path() / "peers").string();
}

// mkdtemp fills in the trailing XXXXXX in place, so the pattern is copied into a writable
// NUL-terminated buffer. On failure Root stays empty and the destructor removes nothing.
TempFolder::TempFolder()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pellant-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data())) {
        Root = buffer.data();
        // mkdtemp makes the folder with mode 0700; it is opened to 0755 so that peers running as
        // another user can enter it.
        chmod(Root.c_str(), 0755);
    }
}

TempFolder::~TempFolder()
{
    // A folder marked Kept is left on disk.
    if (!Kept && !Root.empty()) {
        std::error_code ignored;
        fs::remove_all(Root, ignored);
    }
}

std::string TempFolder::Sub(const std::string& name) const
{
    std::string path = Root + "/" + name;
    std::error_code ignored;
    fs::create_directories(path, ignored);
    // Parents made here must stay reachable for peers that run as another user.
    for (fs::path p = path; p.string().size() > Root.size(); p = p.parent_path()) chmod(p.c_str(), 0755);
    return path;
}

bool WriteFile(const std::string& path, const std::string& data)
{
    std::error_code ignored;
    // Missing parent folders are made first; an error there shows up as a failed open below.
    fs::create_directories(fs::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // True only when both the open and the write succeeded.
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path)
{
    // A missing or unreadable file gives an empty string, which WaitForFile and the log checks
    // treat as not there yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string WaitForText(const std::string& path, const std::string& part, int timeoutMs)
{
    // Polls every 10 ms and returns the last text read whether or not it holds part, so the caller
    // must check it; a timeoutMs of 0 reads once.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string text = ReadFile(path);
        if (text.find(part) != std::string::npos || std::chrono::steady_clock::now() >= end) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ChownTree(const std::string& path, const std::string& user)
{
    // An unknown user gives false and changes nothing. The root gets chown and every entry below
    // it lchown, so symbolic links are changed themselves and not followed.
    struct passwd* pw = getpwnam(user.c_str());
    if (!pw) return false;
    bool ok = chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        ok = lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid) == 0 && ok;
    return ok;
}

namespace {

// The pointers borrow argv's strings, so argv must outlive their use; the list ends with the
// nullptr that the spawn call expects.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The process group of this test process's peers, led by tests/peers/peer_keeper.py, which
// ends the group once this process has ended; 0 when the keeper could not start (peers then
// start in our own group and end only when stopped). Started on first use.
pid_t PeerGroup()
{
    // A function-local static, so the keeper is spawned once per process, on the first spawn, and
    // C++ runs this initializer only once even with concurrent callers.
    static const pid_t group = [] {
        int fds[2];
        // O_CLOEXEC keeps both ends out of every later spawn; the keeper gets the read end only as
        // its standard input, through the dup2 below.
        if (pipe2(fds, O_CLOEXEC) != 0) return pid_t(0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // Every descriptor above 2 is closed in the keeper, so it holds nothing that the test
        // harness waits on.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the keeper lead a new group whose id is its own pid, which is why its pid
        // is returned as the peers' group.
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<std::string> argv = {"/usr/bin/python3", PeersFolder() + "/peer_keeper.py"};
        std::vector<char*> pointers = ArgvPointers(argv);
        pid_t keeper = 0;
        if (posix_spawn(&keeper, argv[0].c_str(), &actions, &attributes, pointers.data(), environ) != 0) keeper = 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the read end is closed so that the keeper is the only reader.
        close(fds[0]);
        // The write end stays open for the life of this process: its closing, by the kernel
        // at our end, is what tells the keeper to end the peers.
        if (keeper <= 0) close(fds[1]);
        return keeper;
    }();
    return group;
}

// Starts argv in the peer group with standard input from /dev/null and standard output and
// error appended to outputFile (or /dev/null). The child keeps no other descriptor of ours
// but passedFd, as its descriptor 3: a descriptor it kept (CTest's output pipe above all)
// would hold up whoever waits for that descriptor to close.
pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::string& outputFile, int passedFd = -1)
{
    if (argv.empty()) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* target = outputFile.empty() ? "/dev/null" : outputFile.c_str();
    // The passed descriptor becomes 3, and closefrom then starts at 4 to keep it; without one it
    // starts at 3.
    if (passedFd >= 0) posix_spawn_file_actions_adddup2(&actions, passedFd, 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND lets a peer and its restarts add to one log without overwriting it; descriptor 2 is
    // then made a copy of 1.
    posix_spawn_file_actions_addopen(&actions, 1, target, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, passedFd >= 0 ? 4 : 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With no keeper the peer stays in the test's own process group.
    if (pid_t group = PeerGroup(); group > 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, group);
    }
    std::vector<char*> pointers = ArgvPointers(argv);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, so only a zero rc yields a pid.
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Each key is replaced everywhere in turn, and the search resumes after the inserted value, so a
// value holding its own key is not expanded again. Example: key @P@ with value 8080 in "a@P@b@P@"
// gives "a8080b8080". Later keys are also looked for inside values put in for earlier ones.
std::string Substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [key, value] : values) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// Ready means the file exists and is not empty; with timeoutMs 0 or less it returns false without
// reading.
bool WaitForFile(const std::string& path, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (!ReadFile(path).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// Each /proc/<pid>/environ holds NUL-separated NAME=VALUE entries; a NUL is put before the whole
// text and on both sides of entry, so only a complete entry matches, the first one included. Names
// that are not all digits are skipped, and an unreadable environment reads as empty and matches
// nothing.
std::vector<pid_t> ProcessesWithVariable(const std::string& entry)
{
    std::vector<pid_t> found;
    std::string wanted = '\0' + entry + '\0';
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string environment = '\0' + ReadFile(process.path().string() + "/environ");
        if (environment.find(wanted) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

int RunCommand(const std::vector<std::string>& argv, const std::string& outputFile)
{
    // Retries waitpid when a signal interrupts it. -1 stands for a failed spawn, a failed wait or
    // a child ended by a signal; otherwise the exit code is returned.
    pid_t pid = SpawnWithOutput(argv, outputFile);
    if (pid <= 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Ports from here up to the kernel's range for the local ends of connections go to peers.
constexpr int PeerPortsStart = 10000;
// How many random ports FreePort tries below the kernel's range, and also the least gap under that
// range for which it tries at all.
constexpr int PortChoiceAttempts = 100;
// How often a peer whose port was taken before it could bind is started again.
constexpr int PeerStartAttempts = 3;

// Binds and closes at once, so true only says the port was free at that moment; peers that lose
// the race are started again by their callers.
bool CanBind(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return free;
}

// Binding to port 0 lets the kernel pick a free port from its local range; 0 comes back when
// socket, bind or getsockname fails.
int PortTheKernelChooses()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// True once the peer listens on port; false when it ended first (it is reaped then) or after
// timeoutMs.
bool WaitForPeerPort(Peer& peer, int port, int timeoutMs = 60000)
{
    // Each check first tries to connect, then reaps the peer without blocking; a peer that has
    // ended stops the wait early, and the trailing Pid test turns that early end into false.
    return TestWait::Until(
               [&] {
                   if (WaitForPort(port, 0)) return true;
                   int status = 0;
                   if (peer.Pid > 0 && waitpid(peer.Pid, &status, WNOHANG) == peer.Pid) peer.Pid = -1;
                   return peer.Pid <= 0;
               },
               timeoutMs) &&
        peer.Pid > 0;
}

}  // namespace

// For a range starting at 32768, ports are drawn from 10000 to 32767. When the range file can't be
// read, low stays 0 and the check below hands the choice to the kernel.
int FreePort()
{
    // A port of the kernel's range may become the local end of some connection between this
    // choice and the peer's bind, so peers take theirs from below it.
    int low = 0;
    int high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Fewer than PortChoiceAttempts ports below the range: the kernel's choice is used instead.
    if (low - PeerPortsStart < PortChoiceAttempts) return PortTheKernelChooses();
    // Seeded once per process from random_device mixed with the pid, so parallel test processes
    // tend to draw different ports.
    static std::mt19937 random(std::random_device {}() ^ static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < PortChoiceAttempts; ++attempt) {
        int port = PeerPortsStart + static_cast<int>(random() % static_cast<unsigned>(low - PeerPortsStart));
        if (CanBind(port)) return port;
    }
    return PortTheKernelChooses();
}

// A new socket is made for every attempt and closed at once. With timeoutMs 0 it connects exactly
// once; otherwise it retries every 20 ms until the deadline.
bool WaitForPort(int port, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0) close(fd);
        if (ok) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Writes a self-signed P-256 CA with an unencrypted key, valid for two days, into folder, with
// openssl's output in openssl.log there. Folder, CertFile and KeyFile are set even when openssl
// fails.
bool TestCa::Create(const std::string& folder, const std::string& commonName)
{
    Folder = folder;
    CertFile = folder + "/ca.pem";
    KeyFile = folder + "/ca.key";
    return RunCommand(
               {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", KeyFile, "-out", CertFile, "-days", "2", "-subj", "/CN=" + commonName,
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
               folder + "/openssl.log") == 0;
}

// Makes a key and a signing request, then signs it with this CA, so Create must have run first.
// The extension file always says CA:FALSE, adds subjectAltName only when given, and takes
// extraExtensions as is, so those need their own line endings.
bool TestCa::Issue(const std::string& folder, const std::string& name, const std::string& commonName,
    const std::string& subjectAltNames, const std::string& extraExtensions)
{
    std::string key = folder + "/" + name + ".key";
    std::string request = folder + "/" + name + ".csr";
    std::string cert = folder + "/" + name + ".pem";
    std::string extensions = folder + "/" + name + ".ext";
    std::string text = "basicConstraints = CA:FALSE\n";
    if (!subjectAltNames.empty()) text += "subjectAltName = " + subjectAltNames + "\n";
    text += extraExtensions;
    if (!WriteFile(extensions, text)) return false;
    std::string log = folder + "/openssl.log";
    if (RunCommand({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", key, "-out", request, "-subj", "/CN=" + commonName},
            log) != 0)
        return false;
    return RunCommand({"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", CertFile, "-CAkey", KeyFile,
                          "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions},
               log) == 0;
}

bool TestCa::IssueServer(const std::string& folder, const std::string& name)
{
    return Issue(folder, name, "localhost",
        "DNS:localhost,IP:127.0.0.1,DNS:*.localhost,DNS:*.s3.amazonaws.com.localhost,"
        "DNS:*.s3.eu-west-1.amazonaws.com.localhost",
        "extendedKeyUsage = serverAuth\n");
}

// A peer still running is stopped, so a Peer going out of scope ends its process.
Peer::~Peer()
{
    Stop();
}

// passedFd, when not -1, becomes descriptor 3 in the peer.
bool Peer::Spawn(const std::vector<std::string>& argv, const std::string& logFile, int passedFd)
{
    Pid = SpawnWithOutput(argv, logFile, passedFd);
    return Pid > 0;
}

// The peer reports its port by writing it to Folder/port, so Folder must be set before the call;
// an old file is removed first so that an earlier run's port is never read. A file still empty
// after 60 s, or one holding no positive number, stops the peer and gives false.
bool Peer::SpawnWithPortFile(const std::vector<std::string>& argv, const std::string& logFile)
{
    const std::string portFile = Folder + "/port";
    std::remove(portFile.c_str());
    Port = 0;
    if (!Spawn(argv, logFile)) return false;
    if (WaitForFile(portFile, 60000)) Port = std::atoi(ReadFile(portFile).c_str());
    if (Port > 0) return true;
    Stop();
    return false;
}

// SIGTERM first, then non-blocking waits every 10 ms for up to 5 s; a peer still running then gets
// SIGKILL and a blocking wait. Pid ends at -1 either way, so a second Stop does nothing.
void Peer::Stop()
{
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(Pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(Pid, SIGKILL);
            waitpid(Pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Pid = -1;
}

std::string Peer::Url(const std::string& path) const
{
    return std::string(Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port) + path;
}

std::string Peer::TlsUrl(const std::string& path) const
{
    // Uses the separate TLS port when the peer has one, otherwise the main port, which serves TLS
    // when the peer was started with a certificate.
    return "https://127.0.0.1:" + std::to_string(TlsPort ? TlsPort : Port) + path;
}

std::string Peer::HostUrl(const std::string& host, const std::string& path, bool tls) const
{
    int port = tls && TlsPort ? TlsPort : Port;
    return std::string(tls || Tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + path;
}

// TLS is turned on only when both certificate and key are given; each S3 option repeats its flag
// once per entry. With Blackhole, the second port is read from blackhole-port after the main port
// file appeared; a missing file leaves BlackholePort at 0.
bool StartHttpPeer(Peer& peer, const std::string& folder, const HttpPeerOptions& options)
{
    peer.Folder = folder;
    std::vector<std::string> argv = {"/usr/bin/python3", PeersFolder() + "/httppeer.py", "--dir", folder};
    if (!options.WebRoot.empty()) argv.insert(argv.end(), {"--root", options.WebRoot});
    if (!options.CertFile.empty() && !options.KeyFile.empty()) {
        argv.insert(argv.end(), {"--cert", options.CertFile, "--key", options.KeyFile});
        peer.Tls = true;
    }
    if (!options.S3Root.empty()) argv.insert(argv.end(), {"--s3-root", options.S3Root});
    for (const auto& [id, secret] : options.S3Keys) argv.insert(argv.end(), {"--s3-key", id + ":" + secret});
    for (const auto& [bucket, region] : options.S3Regions)
        argv.insert(argv.end(), {"--s3-region", bucket + ":" + region});
    for (const std::string& bucket : options.S3EndlessBuckets) argv.insert(argv.end(), {"--s3-endless", bucket});
    for (const std::string& bucket : options.S3DenseBuckets) argv.insert(argv.end(), {"--s3-dense", bucket});
    if (options.Blackhole) argv.push_back("--blackhole");
    if (!peer.SpawnWithPortFile(argv, folder + "/peer.log")) return false;
    if (options.Blackhole) peer.BlackholePort = std::atoi(ReadFile(folder + "/blackhole-port").c_str());
    return true;
}

// Ports are chosen here and written into a config made from nginx.conf.in. If the server does not
// listen on both in time, it is stopped and the whole thing retried with new ports, up to
// PeerStartAttempts times; an empty template or a failed write or spawn ends the attempts at once.
bool StartNginx(Peer& peer, const std::string& folder, const std::string& webRoot, const std::string& certFile,
    const std::string& keyFile)
{
    peer.Folder = folder;
    for (int attempt = 0; attempt < PeerStartAttempts; ++attempt) {
        peer.Port = FreePort();
        peer.TlsPort = FreePort();
        std::string conf = Substitute(ReadFile(PeersFolder() + "/nginx.conf.in"),
            {{"@DIR@", folder}, {"@ROOT@", webRoot}, {"@PORT@", std::to_string(peer.Port)},
                {"@TLSPORT@", std::to_string(peer.TlsPort)}, {"@CERT@", certFile}, {"@KEY@", keyFile}});
        if (conf.empty() || !WriteFile(folder + "/nginx.conf", conf)) return false;
        if (!peer.Spawn({"/usr/sbin/nginx", "-c", folder + "/nginx.conf", "-p", folder + "/"}, folder + "/nginx.out"))
            return false;
        if (WaitForPeerPort(peer, peer.Port) && WaitForPeerPort(peer, peer.TlsPort)) return true;
        peer.Stop();
    }
    return false;
}

bool StartSocksPeer(Peer& peer, const std::string& folder, const std::string& user, const std::string& password)
{
    peer.Folder = folder;
    std::vector<std::string> argv = {"/usr/bin/python3", PeersFolder() + "/socks_proxy.py", "--dir", folder};
    // Credentials are passed only when user is not empty; the password then goes along even if
    // empty.
    if (!user.empty()) argv.insert(argv.end(), {"--user", user, "--password", password});
    return peer.SpawnWithPortFile(argv, folder + "/peer.log");
}

bool StartSquid(Peer& peer, const std::string& folder, ProxyAuth auth, const std::string& user,
    const std::string& password, bool alsoIpv6)
{
    peer.Folder = folder;
    peer.Port = FreePort();
    std::string authLines;
    // For BasicAndNtlm both schemes are added, NTLM first.
    if (auth == ProxyAuth::Ntlm || auth == ProxyAuth::BasicAndNtlm)
        authLines += "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n";
    if (auth == ProxyAuth::Basic || auth == ProxyAuth::BasicAndNtlm) {
        std::string passwords = folder + "/passwords";
        std::string hashFile = folder + "/hash.txt";
        // openssl prints the apr1 hash into hashFile; its line ending is stripped before the
        // user:hash line is written to the password file.
        if (RunCommand({"/usr/bin/openssl", "passwd", "-apr1", password}, hashFile) != 0) return false;
        std::string hash = ReadFile(hashFile);
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        if (!WriteFile(passwords, user + ":" + hash + "\n")) return false;
        authLines += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwords +
            "\nauth_param basic children 2\nauth_param basic realm PellantTest\n";
    }
    // Any auth mode denies every request that is not authenticated.
    if (auth != ProxyAuth::None)
        authLines += "acl authenticated proxy_auth REQUIRED\nhttp_access deny !authenticated\n";
    // Kept as a lambda so that a retry with a new port can rewrite the config; authLines and the
    // password file stay as made once.
    auto config = [&] {
        std::string listen6 = alsoIpv6 ? "http_port [::1]:" + std::to_string(peer.Port) : "";
        return Substitute(ReadFile(PeersFolder() + "/squid.conf.in"),
            {{"@DIR@", folder}, {"@PORT@", std::to_string(peer.Port)}, {"@LISTEN6@", listen6}, {"@AUTH@", authLines}});
    };
    std::string conf = config();
    if (conf.empty() || !WriteFile(folder + "/squid.conf", conf)) return false;
    // squid drops to the user proxy and then writes its logs and pid here.
    if (geteuid() == 0) ChownTree(folder, "proxy");
    for (int attempt = 0; attempt < PeerStartAttempts; ++attempt) {
        // The first attempt uses the file written above; later ones pick a new port and rewrite
        // it.
        if (attempt > 0) {
            peer.Port = FreePort();
            if (!WriteFile(folder + "/squid.conf", config())) return false;
        }
        if (!peer.Spawn({"/usr/sbin/squid", "-N", "-f", folder + "/squid.conf"}, folder + "/squid.out")) return false;
        if (WaitForPeerPort(peer, peer.Port)) return true;
        peer.Stop();
    }
    return false;
}

bool StartFtpPeer(Peer& peer, const std::string& folder, const std::string& root, const std::string& user,
    const std::string& password)
{
    peer.Folder = folder;
    peer.Port = 21;
    // Port 21 is fixed; a port that already answers gives false instead of sharing another server.
    if (WaitForPort(peer.Port, 0)) return false;  // something else holds the port
    if (!peer.Spawn({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "21", "-w", "-d", root, "-u", user,
                        "-P", password},
            folder + "/ftp.log"))
        return false;
    if (!WaitForPort(peer.Port, 60000)) {
        peer.Stop();
        return false;
    }
    return true;
}

void LockFs::Stop()
{
    const std::string log = Process.Folder + "/lock_fs.log";
    auto logged = [&](const char* line) { return ReadFile(log).find(line) != std::string::npos; };
    // Once mounted, the peer's own child unmounts the file as soon as the peer has gone. A
    // second unmount from here would race with it, and the later one could take away the next
    // mount at the same path: the child's word is waited for, and only without it is the file
    // unmounted here.
    const bool childUnmounts = !File.empty() && logged("ready\n");
    Process.Stop();
    if (File.empty()) return;
    // When the peer never reported "ready", or the child's "unmounted" line does not come within
    // TestWait's default time, a detached unmount here removes the mount even while it is busy.
    if (!childUnmounts || !TestWait::Until([&] { return logged("unmounted\n"); })) umount2(File.c_str(), MNT_DETACH);
    // Cleared so that a second Stop only stops the process again.
    File.clear();
}

namespace {

constexpr long FuseMagic = 0x65735546;

// Unmounts target when a FUSE file system is left there, its peer gone.
void UnmountLeftFuse(const std::string& target)
{
    struct statfs info;
    // A mount whose peer has gone answers ENOTCONN.
    if (!target.empty() && (statfs(target.c_str(), &info) == 0 ? info.f_type == FuseMagic : errno == ENOTCONN))
        umount2(target.c_str(), MNT_DETACH);
}

// Starts a file-system peer that prints "ready" into log once mounted, and waits for that.
// False when it ended or did not say so in time; it may still run then.
bool SpawnMountingPeer(Peer& peer, const std::vector<std::string>& argv, const std::string& log)
{
    // The log is appended to: a "ready" of an earlier peer in the same folder must not count.
    std::remove(log.c_str());
    if (!peer.Spawn(argv, log)) return false;
    // A peer that could not mount ends at once: no need to wait for the whole bound then.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(log).find("ready\n") == std::string::npos) {
        // Reaping here both notices the end and keeps no zombie; Pid -1 then tells a later Stop
        // that there is nothing to kill.
        if (waitpid(peer.Pid, nullptr, WNOHANG) == peer.Pid) {
            peer.Pid = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The log is read once more, so a "ready" written just before the peer ended or the bound
    // passed still counts.
    return ReadFile(log).find("ready\n") != std::string::npos;
}

}  // namespace

bool StartLockFs(LockFs& fs, const std::string& folder, const std::string& file, LockFsMode mode, bool readOnly)
{
    Peer& peer = fs.Process;
    peer.Folder = folder;
    std::vector<std::string> argv = {
        "/usr/bin/python3", PeersFolder() + "/lock_fs.py", file, mode == LockFsMode::Nfs ? "nfs" : "nolock"};
    if (readOnly) argv.push_back("ro");
    // File is set before the spawn so that on failure fs.Stop can still unmount whatever the peer
    // mounted there.
    fs.File = file;
    if (SpawnMountingPeer(peer, argv, folder + "/lock_fs.log")) return true;
    fs.Stop();
    return false;
}

void NoSyncFs::Stop()
{
    // The peer unmounts its folder when it ends on SIGTERM; one that was killed leaves it.
    Process.Stop();
    UnmountLeftFuse(Target);
    Target.clear();
}

// error goes to nosync_fs.py unchanged; on failure Stop removes a mount left at target.
bool StartNoSyncFs(NoSyncFs& fs, const std::string& folder, const std::string& source, const std::string& target,
    const std::string& error)
{
    fs.Process.Folder = folder;
    fs.Target = target;
    if (SpawnMountingPeer(fs.Process, {"/usr/bin/python3", PeersFolder() + "/nosync_fs.py", source, target, error},
            folder + "/nosync_fs.log"))
        return true;
    fs.Stop();
    return false;
}

void BindFs::Stop()
{
    // bindfs unmounts its folder when it ends on SIGTERM; one that was killed leaves it.
    Process.Stop();
    UnmountLeftFuse(Target);
    Target.clear();
}

// Returns an empty string on success, otherwise a reason a test can show, with the bindfs log when
// mounting failed. setpriv runs bindfs as user with owner's group and no extra groups; files
// appear owned by owner and its group, with write taken from group and others.
std::string StartBindFs(BindFs& fs, const std::string& folder, const std::string& source, const std::string& target,
    const std::string& user, const std::string& owner)
{
    if (access("/usr/bin/bindfs", X_OK) != 0) return "no /usr/bin/bindfs (the bindfs package)";
    const passwd* entry = getpwnam(owner.c_str());
    if (!entry) return "no user " + owner;
    fs.Process.Folder = folder;
    fs.Target = target;
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + std::to_string(entry->pw_gid),
        "--clear-groups", "/usr/bin/bindfs", "-f", "-o", "allow_other", "--force-user=" + owner,
        "--force-group=" + std::to_string(entry->pw_gid), "--perms=go-w", source, target};
    // For root, setpriv and its three options are dropped and bindfs runs directly.
    if (user == "root") argv.erase(argv.begin(), argv.begin() + 4);
    const std::string log = folder + "/bindfs.log";
    if (!fs.Process.Spawn(argv, log)) return "bindfs did not start";
    // Mounted once the folder shows the FUSE file system; one that could not mount ends.
    bool ended = false;
    // Done when target shows the FUSE file system or when bindfs has ended; ended tells the two
    // apart, so an early end fails like a timeout, with the process already reaped.
    bool mounted = TestWait::Until([&] {
        struct statfs info;
        if (statfs(target.c_str(), &info) == 0 && info.f_type == FuseMagic) return true;
        ended = waitpid(fs.Process.Pid, nullptr, WNOHANG) == fs.Process.Pid;
        if (ended) fs.Process.Pid = -1;
        return ended;
    });
    if (mounted && !ended) return "";
    fs.Stop();
    return "bindfs did not mount: " + ReadFile(log);
}

// Lines of the peer's requests.log that hold every part, in file order; an empty parts list
// returns every line, empty ones included.
std::vector<std::string> LoggedRequests(const Peer& peer, const std::vector<std::string>& parts)
{
    std::vector<std::string> found;
    std::istringstream lines(ReadFile(peer.Folder + "/requests.log"));
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) found.push_back(line);
    }
    return found;
}

}  // namespace TestPeers
