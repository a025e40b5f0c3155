#pragma once

// Real network peers for tests, all on 127.0.0.1: the scripted HTTP/HTTPS/S3 server of
// tests/peers, nginx and squid, plus a test CA made with the openssl tool at test time.
//
// Typical use inside a test:
//   TestPeers::TempFolder dir;                        // removed again at the end of the test
//   TestPeers::TestCa ca;
//   ASSERT_TRUE(ca.Create(dir.Sub("ca")));
//   ASSERT_TRUE(ca.IssueServer(dir.Sub("ca"), "server"));   // server.pem / server.key
//   TestPeers::HttpPeerOptions o;  o.WebRoot = dir.Sub("www");  o.CertFile = ...; o.KeyFile = ...;
//   TestPeers::Peer peer;
//   ASSERT_TRUE(TestPeers::StartHttpPeer(peer, dir.Sub("peer"), o));
//   std::string url = peer.Url("/files/a.bin");
//   ...                                               // peer stopped by its pid in ~Peer
//
// Every call here blocks the calling thread; use them from the test's own thread.
// Processes are started with posix_spawn (never a shell) and stopped by their pid. They keep
// no descriptor of the test but their own input and output (never CTest's output pipe), and
// they start in the process group of this process's peer keeper (tests/peers/peer_keeper.py),
// which ends what is left of the group once the test process has ended, however it ended: an
// abort, a sanitizer's halt or SIGKILL runs no destructor.

#include <string>
#include <sys/types.h>
#include <vector>

namespace TestPeers {

// The folder with the peer scripts and config templates (tests/peers).
std::string PeersFolder();

// A fresh folder under $TMPDIR (or /tmp), mode 0755 so that peers that drop to another user
// (nginx workers as nobody, squid as proxy) can reach what is below it. Removed recursively
// by the destructor unless Keep() was called (handy while debugging a test).
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return Root; }
    // Path of a subfolder, created (with parents) on first use; name may contain '/'.
    std::string Sub(const std::string& name) const;
    void Keep() { Kept = true; }

private:
    std::string Root;
    bool Kept = false;
};

// Writes data into path (creating parent folders); false on failure.
bool WriteFile(const std::string& path, const std::string& data);
// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// The file's text once it contains part, polling until timeoutMs (servers such as nginx and
// squid write their log line a moment after the answer went out); the last text read otherwise.
std::string WaitForText(const std::string& path, const std::string& part, int timeoutMs = 60000);
// Recursively gives a folder to a user (for squid, which runs as "proxy"); a link inside is
// given itself, never the file it names.
bool ChownTree(const std::string& path, const std::string& user);

// Runs argv[0] (a full path) with the arguments, waits for it and returns its exit status
// (-1 when it could not start or did not exit normally). Standard output and error go to
// outputFile when given, else to /dev/null.
int RunCommand(const std::vector<std::string>& argv, const std::string& outputFile = "");

// The processes whose environment holds entry ("NAME=value"), whoever started them: a mark that a
// test gives a program finds every process it starts, also one that left its tree. A process
// that has ended shows no environment.
std::vector<pid_t> ProcessesWithVariable(const std::string& entry);

// A port on 127.0.0.1 that was free a moment ago, chosen below the kernel's range for the local
// ends of connections, which could take it before the peer binds it.
int FreePort();
// True once a TCP connect to 127.0.0.1:port succeeds, polling until timeoutMs.
bool WaitForPort(int port, int timeoutMs = 60000);

// A certificate authority made at test time: ca.pem and ca.key in its folder.
class TestCa {
public:
    bool Create(const std::string& folder, const std::string& commonName = "Pellant Test CA");
    // Issues name.pem / name.key in folder, signed by this CA. subjectAltNames in the
    // openssl form ("DNS:localhost,IP:127.0.0.1"); extraExtensions are more lines of an
    // openssl extension section (for example "extendedKeyUsage = codeSigning").
    bool Issue(const std::string& folder, const std::string& name, const std::string& commonName,
        const std::string& subjectAltNames, const std::string& extraExtensions = "");
    // A TLS server certificate for localhost, 127.0.0.1 and *.localhost-style S3 hosts, the
    // eu-west-1 regional ones included.
    bool IssueServer(const std::string& folder, const std::string& name);

    std::string CertFile;  // ca.pem
    std::string KeyFile;   // ca.key
    std::string Folder;
};

// One started peer process. Stop() (and the destructor) sends SIGTERM to its pid, waits up
// to five seconds, then SIGKILL.
class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Spawns argv (argv[0] a full path), output to logFile; false when it did not start.
    // passedFd, when given, becomes the peer's descriptor 3.
    bool Spawn(const std::vector<std::string>& argv, const std::string& logFile, int passedFd = -1);
    // Spawns a peer that writes the port it listens on to the file "port" in Folder once it
    // listens (the scripts of tests/peers, the demo's server), and reads that into Port. False,
    // with the peer stopped, when it did not start or wrote no port in time.
    bool SpawnWithPortFile(const std::vector<std::string>& argv, const std::string& logFile);
    void Stop();
    bool Running() const { return Pid > 0; }

    // http(s)://127.0.0.1:port + path, with the plain or the TLS port.
    std::string Url(const std::string& path) const;
    std::string TlsUrl(const std::string& path) const;
    // The same on a host name (for example "bucket.s3.amazonaws.com.localhost", which
    // libcurl resolves to 127.0.0.1 itself).
    std::string HostUrl(const std::string& host, const std::string& path, bool tls = false) const;

    pid_t Pid = -1;
    int Port = 0;           // plain port (HTTP, or the proxy port)
    int TlsPort = 0;        // HTTPS port when the peer has one
    int BlackholePort = 0;  // scripted peer only: a port whose connects never complete
    bool Tls = false;       // the scripted peer speaks TLS on Port
    std::string Folder;     // the peer's own folder: logs, pid, configs
};

struct HttpPeerOptions {
    std::string WebRoot;                                      // served under /files/
    std::string CertFile, KeyFile;                            // TLS when both are set
    std::string S3Root;                                       // S3 store: <S3Root>/<bucket>/<key>
    std::vector<std::pair<std::string, std::string>> S3Keys;  // access key id, secret
    // Buckets served at their regional endpoint: the global one answers with a 307 there.
    std::vector<std::pair<std::string, std::string>> S3Regions;  // bucket, region
    std::vector<std::string> S3EndlessBuckets;                   // listings that never end
    // "bucket:size:filler": listings padded with copies of filler around the entries to size bytes.
    std::vector<std::string> S3DenseBuckets;
    bool Blackhole = false;  // also open a port whose connects time out
};

// The scripted server (tests/peers/httppeer.py, /usr/bin/python3) in folder; waits until it
// has written its port. Requests are logged to folder/requests.log (one JSON line each).
bool StartHttpPeer(Peer& peer, const std::string& folder, const HttpPeerOptions& options);

// nginx serving webRoot on a plain port and on a TLS port with HTTP/2 offered.
// The web root and its parents must be readable by nobody (TempFolder is).
bool StartNginx(Peer& peer, const std::string& folder, const std::string& webRoot, const std::string& certFile,
    const std::string& keyFile);

enum class ProxyAuth { None, Basic, Ntlm, BasicAndNtlm };

// squid as a forward proxy (CONNECT included) that reaches only 127.0.0.1. With Basic,
// user and password are the only accepted credentials; the fake NTLM helper takes any. With
// alsoIpv6 it listens on [::1] as well, on the same port.
bool StartSquid(Peer& peer, const std::string& folder, ProxyAuth auth, const std::string& user = "",
    const std::string& password = "", bool alsoIpv6 = false);

// The SOCKS5 proxy of tests/peers (socks_proxy.py) in folder, asking for user and password when
// user is not empty. Its CONNECT requests go to folder/requests.log (LoggedRequests).
bool StartSocksPeer(
    Peer& peer, const std::string& folder, const std::string& user = "", const std::string& password = "");

// pyftpdlib on 127.0.0.1:21 (the transfer code always uses port 21): one user with write
// access to root. Tests that use it need "Ftp" in their file name, so that CTest runs them one
// at a time.
bool StartFtpPeer(Peer& peer, const std::string& folder, const std::string& root, const std::string& user,
    const std::string& password);

// How the file system of StartLockFs answers flock: as NFSv4 does (exclusive locks, EBADF on a
// file open read-only), or refusing every lock with ENOLCK (NFS without a lock service).
enum class LockFsMode { Nfs, NoLock };

// The one-file FUSE file system of tests/peers/lock_fs.py, mounted over an existing regular
// file (root only, with /dev/fuse). Stop (and the destructor) ends it and unmounts the file.
struct LockFs {
    LockFs() = default;
    ~LockFs() { Stop(); }
    LockFs(const LockFs&) = delete;
    LockFs& operator=(const LockFs&) = delete;
    void Stop();

    Peer Process;
    std::string File;
};

// Mounts it over file; its log goes into folder.
bool StartLockFs(LockFs& fs, const std::string& folder, const std::string& file, LockFsMode mode, bool readOnly);

// The pass-through FUSE file system of tests/peers/nosync_fs.py, which shows the folder source
// at target but answers fsync with error, "EOPNOTSUPP", "EINVAL" or "EIO" (root only, with /dev/fuse
// and python3-fusepy). Stop (and the destructor) ends it and so unmounts target.
struct NoSyncFs {
    NoSyncFs() = default;
    ~NoSyncFs() { Stop(); }
    NoSyncFs(const NoSyncFs&) = delete;
    NoSyncFs& operator=(const NoSyncFs&) = delete;
    void Stop();

    Peer Process;
    std::string Target;
};

// Mounts it; its log goes into folder. False when it did not mount.
bool StartNoSyncFs(NoSyncFs& fs, const std::string& folder, const std::string& source, const std::string& target,
    const std::string& error);

// bindfs showing the folder source at target, mounted by user (a name, as setpriv takes it; the
// user must be allowed to, see UserFuseMounts) with allow_other: a FUSE file system of that
// user's, which shows every entry as owner's with no group or world write and writes as user.
// Stop (and the destructor) ends it and so unmounts target.
struct BindFs {
    BindFs() = default;
    ~BindFs() { Stop(); }
    BindFs(const BindFs&) = delete;
    BindFs& operator=(const BindFs&) = delete;
    void Stop();

    Peer Process;
    std::string Target;
};

// Mounts it; its log goes into folder. Empty once mounted, else why not (no bindfs, say).
std::string StartBindFs(BindFs& fs, const std::string& folder, const std::string& source, const std::string& target,
    const std::string& user, const std::string& owner);

// Lines of the scripted peer's requests.log that contain every one of the given texts.
std::vector<std::string> LoggedRequests(const Peer& peer, const std::vector<std::string>& parts = {});

}  // namespace TestPeers
