// Measures the launcher's costs against the tools a careful user would run by hand, and prints
// each figure as a ratio. Every peer runs on 127.0.0.1 and stops when the run ends; all data is
// generated into a temporary folder.
//
// Fairness: each figure runs in pairs, one run of each side, the side that goes first
// alternating from pair to pair; between runs written data is synced and the page cache of the
// files the runs read and wrote is dropped (posix_fadvise; with BENCH_DROP_ALL=1 and root, the
// whole cache through /proc/sys/vm/drop_caches). A figure is the median of the pairs' ratios,
// printed with the lowest and highest ratio beside it. A probe that fails prints its figure as
// not measured, with the reason.
//
// Settings (environment):
//   BENCH_SIZE_MIB      size of the download, the signed archive and the memory run (1024)
//   BENCH_WHOLE_MIB     client size of the end-to-end update (500)
//   BENCH_DELTA_MIB     total size of the client of the delta figure (BENCH_SIZE_MIB)
//   BENCH_DELTA_FILES   files of that client (800)
//   BENCH_PAIRS         pairs of runs per figure, at least 5 (6: each side goes first as often)
//   BENCH_ONLY          comma list of figures: download,proxy,verify,extract,delta,memory,whole
//   BENCH_TABLE         file that receives the result table in Markdown
//   BENCH_DROP_ALL      1: also drop the whole page cache between runs (root only)
//   BENCH_KEEP          keep the generated data
//   BENCH_TRACE         also print every run, and the whole update's timeline split into the
//                       launcher's fixed waits, the work the tools also do, and the rest
// The exit code is 0 when every goal was met, 2 otherwise.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "Base/ArchiveTools.h"
#include "Base/CommandLine.h"
#include "Base/Processors.h"
#include "Pellant/PellantDownloadTask.h"
#include "Pellant/ProxyList.h"
#include "Pellant/TaskMessages.h"
#include "Platform/Process.h"
#include "Platform/UiHeadless.h"
#include "Server/DownloadFileTask.h"
#include "Server/FileTasks.h"
#include "Support/DemoRelease.h"
#include "Support/Peers.h"

namespace fs = std::filesystem;
using TestPeers::ReadFile;
using TestPeers::RunCommand;
using TestPeers::WriteFile;

namespace {

const char* const Curl = "/usr/bin/curl";
const char* const OpenSsl = "/usr/bin/openssl";
const char* const SevenZip = "/usr/bin/7zz";
const char* const Xdelta3 = "/usr/bin/xdelta3";
const char* const Python = "/usr/bin/python3";
const char* const ClientVersion = "2026.02.20.2000";
const uint64_t MiB = 1024 * 1024;
// The launcher's own fixed pauses around the client folder of a full installation: none since
// the new client is unpacked beside the old one and swapped in.
const double FullInstallPauses = 0.0;
// The pause of the delta rebuild after it removed the new folder.
const double DeltaPause = 0.1;

bool Tracing()
{
    return getenv("BENCH_TRACE") && *getenv("BENCH_TRACE") && strcmp(getenv("BENCH_TRACE"), "0") != 0;
}

uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    return end && *end == 0 && value > 0 ? value : fallback;
}

bool Wanted(const char* figure)
{
    const char* only = getenv("BENCH_ONLY");
    if (!only || !*only) return true;
    std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + figure + ",") != std::string::npos;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall-clock seconds, to line up with the release server's request times.
double WallNow()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double Seconds(const std::function<bool()>& work, bool& ok)
{
    double start = Now();
    ok = work();
    return Now() - start;
}

std::string Format(const char* format, double value)
{
    char text[256];
    snprintf(text, sizeof(text), format, value);
    return text;
}

// Writes dirty pages out and drops the cached pages of the given files and of every file below
// the given folders, so that the next run starts from the same cold state as the one before.
void DropCaches(const std::vector<std::string>& paths)
{
    sync();
    auto drop = [](const fs::path& file) {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    };
    for (const std::string& path : paths) {
        std::error_code error;
        if (fs::is_directory(path, error)) {
            for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::end(it);
                 it.increment(error))
                if (it->is_regular_file(error)) drop(it->path());
        } else if (fs::is_regular_file(path, error)) {
            drop(path);
        }
    }
    const char* all = getenv("BENCH_DROP_ALL");
    if (all && strcmp(all, "1") == 0 && geteuid() == 0) {
        std::ofstream control("/proc/sys/vm/drop_caches");
        control << "3\n";
    }
}

// Fast incompressible bytes (xorshift), with every textEvery-th MiB text-like so that an
// archive of it compresses in part, as a client's files do.
class DataWriter {
public:
    explicit DataWriter(uint64_t seed, uint64_t textEvery = 4)
        : State(seed * 0x9E3779B97F4A7C15ull + 1), TextEvery(textEvery)
    { }

    bool Write(const std::string& path, uint64_t size)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::vector<uint64_t> block(MiB / 8);
        for (uint64_t done = 0; done < size && out;) {
            uint64_t take = std::min<uint64_t>(MiB, size - done);
            if (++Blocks % TextEvery == 0) {
                std::string text;
                while (text.size() < MiB)
                    text += "entry " + std::to_string(Next() % 100000) + " of the level table, weight " +
                        std::to_string(Next() % 1000) + "\n";
                memcpy(block.data(), text.data(), MiB);
            } else {
                for (uint64_t& word : block) word = Next();
            }
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
            done += take;
        }
        return static_cast<bool>(out);
    }

    uint64_t Next()
    {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        return State;
    }

private:
    uint64_t State;
    uint64_t TextEvery;
    uint64_t Blocks = 0;
};

// Runs argv to its end with stdinFile as standard input and folder as working folder.
int RunIn(const std::vector<std::string>& argv, const std::string& folder, const std::string& stdinFile)
{
    int input = open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
    int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Platform::SpawnOptions options;
    options.StdinFd = input;
    options.StdoutFd = output;
    options.Folder = folder.empty() ? nullptr : folder.c_str();
    std::unique_ptr<Platform::Process> process = Platform::Process::Start(argv, options);
    close(input);
    close(output);
    int code = -1;
    if (!process || !process->Wait(3600 * 1000) || !process->GetExitCode(code)) return -1;
    return code;
}

struct Figure {
    std::string Name;
    std::string Ours;
    std::string Against;
    std::string Ratio;   // the median of the pairs' ratios
    std::string Spread;  // lowest to highest ratio of the pairs
    std::string Goal;
    bool Met = false;
    bool Measured = false;
    bool Info = false;  // shown for scale, no goal
    std::string Note;   // for a figure not measured: the reason
};

std::vector<Figure> Results;

Figure MakeFigure(const std::string& name, const std::string& goal)
{
    Figure f;
    f.Name = name;
    f.Ours = f.Against = f.Ratio = f.Spread = "-";
    f.Goal = goal;
    return f;
}

Figure NotMeasured(const std::string& name, const std::string& goal, const std::string& reason)
{
    Figure f = MakeFigure(name, goal);
    f.Note = "not measured: " + reason;
    return f;
}

void Report(const Figure& figure)
{
    printf("  %-40s ours %-12s against %-12s ratio %-6s (%s)  goal %-22s %s\n", figure.Name.c_str(),
        figure.Ours.c_str(), figure.Against.c_str(), figure.Ratio.c_str(), figure.Spread.c_str(), figure.Goal.c_str(),
        !figure.Measured  ? "NOT MEASURED"
            : figure.Info ? ""
            : figure.Met  ? "met"
                          : "MISSED");
    if (!figure.Note.empty()) printf("    %s\n", figure.Note.c_str());
    fflush(stdout);
    Results.push_back(figure);
}

double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Stats {
    double Median = 0, Low = 0, High = 0;
};

Stats Summarize(const std::vector<double>& values)
{
    Stats s;
    if (values.empty()) return s;
    s.Median = Median(values);
    s.Low = *std::min_element(values.begin(), values.end());
    s.High = *std::max_element(values.begin(), values.end());
    return s;
}

std::string SpreadText(const Stats& s, const char* format = "%.2f")
{
    return Format(format, s.Low) + "–" + Format(format, s.High);
}

// The times of both sides, pair by pair.
struct Pairs {
    std::vector<double> Ours, Theirs;
    bool Ok = true;
    std::string Failure;

    // Per pair: theirs / ours (a speed figure: above 1, ours is faster) or ours / theirs.
    Stats Ratio(bool theirsOverOurs, double oursOffset = 0) const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < Ours.size(); ++i) {
            double ours = std::max(Ours[i] - oursOffset, 1e-6);
            ratios.push_back(theirsOverOurs ? Theirs[i] / ours : ours / Theirs[i]);
        }
        return Summarize(ratios);
    }
};

// Runs count pairs. In each pair both sides run once, and who goes first alternates from pair
// to pair, since a file system may treat the second of two similar runs differently. After
// every run: a sync and the cache of the named files dropped, then cleanup and a sync again, so
// neither side pays for the other's writeback or reads what the other left in memory. A failed
// run ends the figure.
Pairs Compare(int count, const std::function<bool()>& ours, const std::function<bool()>& theirs,
    const std::function<void()>& cleanup, const std::vector<std::string>& dropped, bool printPairs = true)
{
    Pairs pairs;
    DropCaches(dropped);
    auto side = [&](bool mine) {
        bool ok = false;
        double t = Seconds(mine ? ours : theirs, ok);
        if (!ok && pairs.Ok) {
            pairs.Ok = false;
            pairs.Failure = mine ? "the launcher's side failed" : "the hand-run tool failed";
        }
        DropCaches(dropped);
        if (cleanup) cleanup();
        // The removal's own writeback must not fall into the next run either.
        sync();
        return t;
    };
    for (int i = 0; i < count && pairs.Ok; ++i) {
        double mine, other;
        if (i % 2 == 0) {
            mine = side(true);
            other = side(false);
        } else {
            other = side(false);
            mine = side(true);
        }
        pairs.Ours.push_back(mine);
        pairs.Theirs.push_back(other);
        if (Tracing() && printPairs)
            printf("    pair %d (%s first): ours %.3f s, against %.3f s\n", i + 1, i % 2 == 0 ? "ours" : "theirs", mine,
                other);
        else if (Tracing())
            printf("    pair %d (%s first) done\n", i + 1, i % 2 == 0 ? "ours" : "theirs");
        fflush(stdout);
    }
    return pairs;
}

std::string Rate(uint64_t bytes, double seconds)
{
    return Format("%.0f MiB/s", static_cast<double>(bytes) / MiB / std::max(seconds, 1e-9));
}

// A speed figure from pairs: rates from the median times, ratio curl / ours.
Figure SpeedFigure(const std::string& name, const std::string& goal, double goalRatio, const Pairs& p, uint64_t bytes)
{
    if (!p.Ok) return NotMeasured(name, goal, p.Failure);
    Figure f = MakeFigure(name, goal);
    Stats r = p.Ratio(true);
    f.Ours = Rate(bytes, Median(p.Ours));
    f.Against = Rate(bytes, Median(p.Theirs));
    f.Ratio = Format("%.2f", r.Median);
    f.Spread = SpreadText(r);
    f.Measured = true;
    f.Met = r.Median >= goalRatio;
    return f;
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); 0 when the process is gone.
uint64_t StatusKiB(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    size_t length = strlen(field);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return strtoull(line.c_str() + length + 1, nullptr, 10);
    return 0;
}

// The process and all its descendants that exist now.
std::vector<pid_t> ProcessTree(pid_t root)
{
    std::vector<pid_t> tree = {root};
    for (size_t i = 0; i < tree.size(); ++i) {
        std::error_code missing;
        for (const auto& thread : fs::directory_iterator("/proc/" + std::to_string(tree[i]) + "/task", missing)) {
            std::istringstream ids(ReadFile(thread.path().string() + "/children"));
            for (long id; ids >> id;)
                if (std::find(tree.begin(), tree.end(), static_cast<pid_t>(id)) == tree.end())
                    tree.push_back(static_cast<pid_t>(id));
        }
    }
    return tree;
}

std::string ExecutablePath(pid_t pid)
{
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Peak memory of a process and of its process tree, polled while it runs: the process's own
// high-water mark, and for the tree the largest sum, at one poll, of the high-water marks of the
// processes alive then (an upper bound of what they held at once; a child that lives between
// two polls is missed, a poll comes every few milliseconds).
struct MemoryProbe {
    uint64_t ProcessKiB = 0;
    uint64_t TreeKiB = 0;
    std::vector<std::string> ChildNames;

    // Returns the tree it saw.
    std::vector<pid_t> Poll(pid_t pid)
    {
        std::vector<pid_t> tree = ProcessTree(pid);
        uint64_t own = StatusKiB(pid, "VmHWM");
        ProcessKiB = std::max(ProcessKiB, own);
        uint64_t sum = own;
        std::string launcher = ExecutablePath(pid);
        for (size_t i = 1; i < tree.size(); ++i) {
            // A child between its spawn and its exec still runs the launcher's image in the
            // launcher's memory: counting it would count the launcher twice.
            if (!launcher.empty() && ExecutablePath(tree[i]) == launcher) continue;
            sum += StatusKiB(tree[i], "VmHWM");
            std::string name = ReadFile("/proc/" + std::to_string(tree[i]) + "/comm");
            name = name.substr(0, name.find('\n'));
            if (!name.empty() && std::find(ChildNames.begin(), ChildNames.end(), name) == ChildNames.end())
                ChildNames.push_back(name);
        }
        TreeKiB = std::max(TreeKiB, sum);
        return tree;
    }
};

// The progress window of the launcher's main dialog, reduced to what a progress message costs
// it on the UI thread: the bar's width from the fraction, and the control moved.
class ProgressWindow : public Ui::WindowEvents {
public:
    static constexpr unsigned Done = WM_USER + 900;
    std::function<void()> Work;
    std::thread Worker;
    uint64_t Messages = 0;

    void OnInit(Ui::Window& window) override
    {
        Ui::SetMainWindow(window.Id());
        Ui::WindowId id = window.Id();
        Worker = std::thread([this, id] {
            Work();
            Ui::PostMessage(id, Done, 0, 0);
        });
    }
    intptr_t OnMessage(Ui::Window& window, unsigned message, uintptr_t wParam, intptr_t) override
    {
        if (message == WM_TASK_PROGRESS) {
            ++Messages;
            int width = static_cast<int>(static_cast<uint64_t>(wParam) * 779 / 1000);
            window.MoveControl(1042, Ui::MakeRect(29, 360, width, 8), true);
        } else if (message == Done) {
            window.EndModal(Ui::IDOK);
        }
        return 0;
    }
};

// One download with the launcher's download task, as the launcher runs it: on a worker thread,
// posting its progress to a window whose UI thread handles it meanwhile. Main thread only.
bool LauncherDownload(const std::string& url, const std::string& target, const std::string& proxyPort = "",
    const std::string& user = "", const std::string& password = "")
{
    fs::remove(target);
    fs::remove(target + ".etag");
    ProxyEx proxy;
    if (!proxyPort.empty()) {
        proxy.Host = "127.0.0.1";
        proxy.Port = static_cast<uint16_t>(std::stoi(proxyPort));
        proxy.Type = ProxyType::Http;
        proxy.User = user.c_str();
        proxy.Password = password.c_str();
        proxy.ForceBasicAuth = true;
    }
    // The client download's step, so that every stored piece posts its progress.
    auto* task = new PellantDownloadTask(proxyPort.empty() ? nullptr : &proxy, nullptr, nullptr, 6, false);
    task->Quiet = true;
    task->AddDownload(url.c_str(), target.c_str());
    ProgressWindow events;
    events.Work = [task] { task->Run(); };
    Ui::WindowTemplate layout;
    layout.Title = "download";
    layout.Width = 840;
    layout.Height = 420;
    layout.Controls = {{1042, Ui::ControlKind::Static, "", Ui::MakeRect(29, 360, 0, 8), 0}};
    std::unique_ptr<Ui::Window> window = Ui::CreateWindow(layout, events);
    if (window) window->RunModal();
    if (events.Worker.joinable()) events.Worker.join();
    bool ok = window && task->Status == StatusCode(Status::Succeeded);
    if (!ok) fprintf(stderr, "download task failed: status %u, libcurl %u\n", task->Status.load(), task->CurlCode);
    task->Release();
    fs::remove(target + ".etag");
    return ok;
}

// Signs data with key into signed: the bytes, the RSA SHA-256 signature, its length (LE).
bool SignArchive(
    const std::string& data, const std::string& key, const std::string& signature, const std::string& signedPath)
{
    if (RunCommand({OpenSsl, "dgst", "-sha256", "-sign", key, "-out", signature, data}) != 0) return false;
    std::string sig = ReadFile(signature);
    std::error_code error;
    fs::copy_file(data, signedPath, fs::copy_options::overwrite_existing, error);
    if (error || sig.empty()) return false;
    std::ofstream out(signedPath, std::ios::binary | std::ios::app);
    uint32_t n = static_cast<uint32_t>(sig.size());
    unsigned char length[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    out.write(sig.data(), static_cast<std::streamsize>(sig.size()));
    out.write(reinterpret_cast<const char*>(length), 4);
    return static_cast<bool>(out);
}

// A client folder: the demo client's files plus generated data files whose archive comes to
// about the given size (one MiB in 16 is text, which packs to almost nothing).
bool MakeClient(const std::string& demoClient, const std::string& folder, uint64_t archiveSize, uint64_t seed)
{
    fs::remove_all(folder);
    fs::copy(demoClient, folder, fs::copy_options::recursive);
    DataWriter writer(seed, 16);
    uint64_t size = archiveSize / 15 * 16;
    const uint64_t files = 16;
    for (uint64_t i = 0; i < files; ++i) {
        uint64_t part = size / files + (i < size % files ? 1 : 0);
        if (!writer.Write(folder + "/Data/Packs/pack" + std::to_string(i) + ".pak", part)) return false;
    }
    return true;
}

// Packs a client folder as the release builder does (headers encrypted, password on standard
// input), then signs it. data keeps the unsigned archive for the hand-run openssl check.
bool PackClient(const std::string& folder, const std::string& data, const std::string& signedPath,
    const std::string& passwordFile, const std::string& key)
{
    fs::remove(data);
    std::vector<std::string> argv = {SevenZip, "a", "-t7z", "-mhe=on", "-mx=1", "-p", data};
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    argv.insert(argv.end(), entries.begin(), entries.end());
    if (RunIn(argv, folder, passwordFile) != 0) return false;
    return SignArchive(data, key, data + ".sig", signedPath);
}

struct Bench {
    TestPeers::TempFolder Dir;
    std::string Root;    // on disk
    std::string Memory;  // a memory file system's folder, or empty
    std::unique_ptr<TestPeers::TempFolder> MemoryDir;
    std::string Build;
    uint64_t Size = 1024 * MiB;
    uint64_t WholeSize = 500 * MiB;
    uint64_t DeltaSize = 1024 * MiB;
    uint64_t DeltaFiles = 800;
    int PairCount = 5;
    int LauncherRuns = 0;

    // The release built by demo/build_release.py: keys, password, demo client, launcher.
    std::string Release;
    std::string Password;
    std::string PasswordFile;  // the password twice, as 7-Zip asks when packing
    std::string PrivateKey, PublicKey;
    std::string ReleaseFailure;  // why the release could not be built
    bool ReleaseBuilt = false;

    // The client archive, signed, and its unsigned bytes plus signature.
    std::string Archive, ArchiveData, ArchiveSig;
    std::string ArchiveFailure;
    bool ArchiveBuilt = false;
    std::string SelfPath;

    bool BuildRelease()
    {
        if (ReleaseBuilt) return true;
        if (!ReleaseFailure.empty()) return false;
        Release = Root + "release";
        std::string log = Root + "release.log";
        if (RunCommand(
                {Python, TestPeers::DemoFolder() + "/build_release.py", "release", "--build", Build, "--out", Release},
                log) != 0) {
            ReleaseFailure = "building the demo release failed (see " + log + ")";
            fprintf(stderr, "building the demo release failed:\n%s\n", ReadFile(log).c_str());
            return false;
        }
        std::string secrets = ReadFile(Release + "/secrets.json");
        size_t at = secrets.find("\"ArchivePassword\": \"");
        if (at == std::string::npos) {
            ReleaseFailure = "the demo release has no archive password";
            return false;
        }
        at += strlen("\"ArchivePassword\": \"");
        Password = secrets.substr(at, secrets.find('"', at) - at);
        PasswordFile = Root + "password.txt";
        WriteFile(PasswordFile, Password + "\n" + Password + "\n");
        PrivateKey = Release + "/keys/archive-private.pem";
        PublicKey = Release + "/keys/archive-key.pem";
        ReleaseBuilt = true;
        return true;
    }

    std::string DemoClientFolder() const { return Release + "/client-" + ClientVersion; }

    // A signed client archive of the given size in folder, its entity tag stored beside it as
    // the release build stores it; false when it cannot be made.
    bool MakeArchive(
        const std::string& folder, uint64_t size, uint64_t seed, std::string& signedPath, std::string& data)
    {
        fs::create_directories(folder);
        std::string client = folder + "/client";
        data = folder + "/data.7z";
        signedPath = folder + "/Client_" + ClientVersion + ".7z";
        bool ok = MakeClient(DemoClientFolder(), client, size, seed) &&
            PackClient(client, data, signedPath, PasswordFile, PrivateKey) &&
            RunCommand({Python, TestPeers::DemoFolder() + "/build_release.py", "tag", signedPath}) == 0;
        fs::remove_all(client);
        return ok;
    }

    bool BuildArchive()
    {
        if (ArchiveBuilt) return true;
        if (!ArchiveFailure.empty()) return false;
        if (!BuildRelease()) {
            ArchiveFailure = ReleaseFailure;
            return false;
        }
        printf("  packing a %" PRIu64 " MiB client archive ...\n", Size / MiB);
        fflush(stdout);
        if (!MakeArchive(Root + "archive", Size, 1, Archive, ArchiveData)) {
            ArchiveFailure = "the client archive could not be packed and signed";
            return false;
        }
        ArchiveSig = ArchiveData + ".sig";
        ArchiveBuilt = true;
        return true;
    }

    void Downloads()
    {
        bool wantDirect = Wanted("download"), wantProxy = Wanted("proxy");
        if (!wantDirect && !wantProxy) return;
        const std::string direct = "HTTPS download (nginx)", proxied = "HTTPS download through squid, Basic";
        const std::string goal = ">= 0.95 of curl";
        std::string www = Dir.Sub("www");
        std::string file = www + "/client.bin";
        DataWriter(7).Write(file, Size);
        TestPeers::TestCa ca;
        std::string caFolder = Dir.Sub("ca");
        TestPeers::Peer nginx;
        if (!ca.Create(caFolder) || !ca.IssueServer(caFolder, "server") ||
            !TestPeers::StartNginx(nginx, Dir.Sub("nginx"), www, caFolder + "/server.pem", caFolder + "/server.key")) {
            if (wantDirect) Report(NotMeasured(direct, goal, "nginx did not start"));
            if (wantProxy) Report(NotMeasured(proxied, goal, "nginx did not start"));
            return;
        }
        AddCommandLineOption("certs", ca.CertFile.c_str());
        std::string url = nginx.TlsUrl("/client.bin");
        std::string target = Dir.Sub("download") + "/client.bin";
        auto clean = [&] { fs::remove(target); };
        // The source's pages and the target's go between runs: both sides read from disk.
        std::vector<std::string> dropped = {file, target};

        if (wantDirect) {
            printf("download of %" PRIu64 " MiB over HTTPS from nginx: PellantDownloadTask against curl\n", Size / MiB);
            Pairs p = Compare(
                PairCount, [&] { return LauncherDownload(url, target) && fs::file_size(target) == Size; },
                [&] {
                    return RunCommand({Curl, "-sS", "--fail", "--max-time", "600", "--cacert", ca.CertFile, "-o",
                               target, url}) == 0;
                },
                clean, dropped);
            Report(SpeedFigure(direct, goal, 0.95, p, Size));
        }
        if (wantProxy) {
            TestPeers::Peer squid;
            const std::string user = "bench", password = "p" + std::to_string(getpid()) + "w";
            if (!TestPeers::StartSquid(squid, Dir.Sub("squid"), TestPeers::ProxyAuth::Basic, user, password)) {
                Report(NotMeasured(proxied, goal + " -x", "squid did not start"));
            } else {
                std::string port = std::to_string(squid.Port);
                printf("download of %" PRIu64 " MiB over HTTPS through squid with Basic credentials\n", Size / MiB);
                Pairs p = Compare(
                    PairCount,
                    [&] {
                        return LauncherDownload(url, target, port, user, password) && fs::file_size(target) == Size;
                    },
                    [&] {
                        return RunCommand({Curl, "-sS", "--fail", "--max-time", "600", "--cacert", ca.CertFile, "-x",
                                   "http://127.0.0.1:" + port, "--proxy-user", user + ":" + password, "-o", target,
                                   url}) == 0;
                    },
                    clean, dropped);
                Report(SpeedFigure(proxied, goal + " -x", 0.95, p, Size));
            }
        }
        fs::remove(file);
        clean();
    }

    // The 7-Zip tool as the release ships it to the launcher (the signed copy), runnable.
    std::string ShippedSevenZip()
    {
        std::string path = Dir.Sub("tools") + "/7za.exe";
        std::error_code error;
        if (!fs::exists(path)) fs::copy_file(Release + "/www/tavrin/deve/7za.exe", path, error);
        fs::permissions(path, fs::perms::owner_exec | fs::perms::owner_read, fs::perm_options::add, error);
        return path;
    }

    void Archives()
    {
        bool wantVerify = Wanted("verify"), wantExtract = Wanted("extract");
        if (!wantVerify && !wantExtract) return;
        if (!BuildArchive()) {
            if (wantVerify) Report(NotMeasured("signature check", ">= 0.95 of openssl", ArchiveFailure));
            if (wantExtract) Report(NotMeasured("extraction", "<= 1.05 of 7zz", ArchiveFailure));
            return;
        }
        String key(ReadFile(PublicKey).c_str());
        uint64_t archiveSize = fs::file_size(Archive);
        if (wantVerify) {
            printf("signature check of a %" PRIu64 " MiB signed archive: the launcher's check against openssl\n",
                archiveSize / MiB);
            ArchiveTools tools {String(SevenZip)};
            Pairs p = Compare(
                PairCount, [&] { return tools.VerifyArchiveSignature(String(Archive.c_str()), key); },
                [&] {
                    return RunCommand({OpenSsl, "dgst", "-sha256", "-verify", PublicKey, "-signature", ArchiveSig,
                               ArchiveData}) == 0;
                },
                {}, {Archive, ArchiveData, ArchiveSig});
            Report(SpeedFigure("signature check", ">= 0.95 of openssl", 0.95, p, archiveSize));
        }
        if (wantExtract) {
            ExtractionFigure("extraction, on disk", Dir.Sub("extract-disk") + "/", archiveSize);
            if (Memory.empty())
                Report(NotMeasured("extraction, in memory", "<= 1.05 of 7zz", "no memory file system (/dev/shm)"));
            else
                ExtractionFigure("extraction, in memory (/dev/shm)", Memory + "extract/", archiveSize);
        }
    }

    // The 7-Zip child as the launcher runs it (its arguments, the password on a pipe, its
    // runner) against the same tool run by hand, on the same signed archive, both placed in
    // folder (a disk folder or a memory one) with their outputs.
    void ExtractionFigure(const std::string& name, const std::string& folder, uint64_t archiveSize)
    {
        printf("%s: 7-Zip on a %" PRIu64 " MiB archive as the launcher runs it against 7zz by hand\n", name.c_str(),
            archiveSize / MiB);
        fs::create_directories(folder);
        std::string archive = folder + fs::path(Archive).filename().string();
        std::error_code error;
        fs::copy_file(Archive, archive, fs::copy_options::overwrite_existing, error);
        if (error) {
            Report(NotMeasured(name, "<= 1.05 of 7zz", "the archive could not be copied to " + folder));
            return;
        }
        ArchiveTools tools {String(ShippedSevenZip().c_str())};
        std::string ours = folder + "ours", theirs = folder + "theirs";
        ArgumentVector command = tools.ExtractCommand(String(archive.c_str()), String(ours.c_str()));
        if (Tracing()) printf("    the launcher's command: %s ... (password on a pipe)\n", command[0].c_str());
        Pairs p = Compare(
            PairCount, [&] { return tools.Execute(command, String(Password.c_str())) == 0; },
            [&] {
                return RunIn({SevenZip, "x", archive, "-o" + theirs, "-y"}, "", PasswordFile) == 0;
            },
            [&] {
                fs::remove_all(ours);
                fs::remove_all(theirs);
            },
            {archive, ours, theirs});
        fs::remove(archive);
        if (!p.Ok) {
            Report(NotMeasured(name, "<= 1.05 of 7zz", p.Failure));
            return;
        }
        Figure f = MakeFigure(name, "<= 1.05 of 7zz");
        Stats r = p.Ratio(false);
        f.Ours = Format("%.2f s", Median(p.Ours));
        f.Against = Format("%.2f s", Median(p.Theirs));
        f.Ratio = Format("%.2f", r.Median);
        f.Spread = SpreadText(r);
        f.Measured = true;
        f.Met = r.Median <= 1.05;
        f.Note = "the same 7zz binary (the launcher's is the signed copy the release ships) on the same bytes";
        Report(f);
    }

    std::string Scratch() const { return Memory.empty() ? Root : Memory; }

    void Delta()
    {
        if (!Wanted("delta")) return;
        const std::string name = "delta rebuild, without the fixed 100 ms pause";
        double goal = 0.7 * ProcessorCoreCount;
        std::string goalText = Format(">= %.1f (0.7 x cores)", goal);
        printf("delta rebuild of a %" PRIu64 "-file client of %" PRIu64
               " MiB: ApplyDelta against xdelta3 run file after file\n",
            DeltaFiles, DeltaSize / MiB);
        std::string base = Root + "delta/", old = base + "old/", next = base + "next/", patches = base + "patches/";
        std::vector<std::string> names;
        DataWriter writer(3);
        uint64_t each = std::max<uint64_t>(DeltaSize / DeltaFiles, 4096);
        ArchiveTools tools {String(SevenZip)};
        Array<ArgumentVector> encode;
        for (uint64_t i = 0; i < DeltaFiles; ++i) {
            std::string file = (i % 3 == 0          ? "Data/"
                                       : i % 3 == 1 ? "Data/Media/"
                                                    : "") +
                std::string("file") + std::to_string(i) + ".bin";
            names.push_back(file);
            if (!writer.Write(old + file, each)) {
                Report(NotMeasured(name, goalText, "the old client could not be written"));
                return;
            }
            // The new version: the old bytes with a few changed stretches and a new tail.
            fs::create_directories(fs::path(next + file).parent_path());
            std::string bytes = ReadFile(old + file);
            for (int k = 0; k < 8; ++k) {
                size_t at = writer.Next() % bytes.size();
                for (size_t j = at; j < std::min(bytes.size(), at + 512); ++j)
                    bytes[j] = static_cast<char>(writer.Next());
            }
            bytes += "patched in the next version\n";
            WriteFile(next + file, bytes);
            fs::create_directories(fs::path(patches + file).parent_path());
            encode.Add({Xdelta3, "-e", "-f", "-s", old + file, next + file, patches + file});
        }
        if (tools.RunParallel(encode) != 0) {
            Report(NotMeasured(name, goalText, "the patches could not be made"));
            return;
        }
        std::string ours = Scratch() + "delta-ours/", theirs = Scratch() + "delta-theirs/";
        Pairs p = Compare(
            PairCount,
            [&] {
                return tools.ApplyDelta(String(old.c_str()), String(patches.c_str()), String(ours.c_str())) &&
                    ReadFile(ours + names.back()) == ReadFile(next + names.back());
            },
            [&] {
                for (const std::string& file : names) {
                    fs::create_directories(fs::path(theirs + file).parent_path());
                    if (RunCommand({Xdelta3, "-f", "-d", "-s", old + file, patches + file, theirs + file}) != 0)
                        return false;
                }
                return true;
            },
            [&] {
                fs::remove_all(ours);
                fs::remove_all(theirs);
            },
            {old, patches, ours, theirs});
        fs::remove_all(base);
        if (!p.Ok) {
            Report(NotMeasured(name, goalText, p.Failure));
            return;
        }
        Figure f = MakeFigure(name, goalText);
        // ApplyDelta pauses 100 ms after removing the new folder, whatever the client's size.
        Stats r = p.Ratio(true, DeltaPause), withPause = p.Ratio(true);
        f.Ours = Format("%.2f s", Median(p.Ours) - DeltaPause);
        f.Against = Format("%.2f s", Median(p.Theirs));
        f.Ratio = Format("%.2f", r.Median);
        f.Spread = SpreadText(r);
        f.Measured = true;
        f.Met = r.Median >= goal;
        f.Note = Format("%.0f cores", static_cast<double>(ProcessorCoreCount)) +
            Format(", %.0f logical processors; ", static_cast<double>(LogicalProcessorCount)) + "outputs in " +
            (Memory.empty() ? std::string("the disk folder") : std::string("memory")) +
            Format("; with the pause: %.2f", withPause.Median) + " (" + SpreadText(withPause) + ")";
        Report(f);
    }

    struct Request {
        std::string Path;
        double Start = -1, End = -1;  // seconds from the launcher's start
    };

    // What one launcher run showed from outside, in seconds from its start (-1: not seen).
    struct LauncherRun {
        bool Ok = false;
        std::string Failure;
        double Seconds = 0;  // start to client started
        MemoryProbe Memory;
        double FetchedAt = -1;     // the archive complete in the download folder
        double FolderAt = -1;      // the folder the new client is unpacked into created
        double SevenZipFrom = -1;  // the 7-Zip child running
        double SevenZipTo = -1;
        double ArchiveGoneAt = -1;  // the installed archive removed: the extraction was pumped
        std::vector<Request> Requests;
    };

    // The release server's request log: every request's path with its arrival and the time its
    // answer went out, relative to start (wall clock).
    static std::vector<Request> ServerTimeline(const std::string& folder, double start)
    {
        auto field = [](const std::string& line, const std::string& name, bool text) -> std::string {
            std::string key = "\"" + name + "\": ";
            size_t at = line.find(key);
            if (at == std::string::npos) return "";
            at += key.size();
            if (text) {
                if (line[at] != '"') return "";
                size_t end = line.find('"', at + 1);
                return line.substr(at + 1, end - at - 1);
            }
            return line.substr(at, line.find_first_of(",}", at) - at);
        };
        std::vector<Request> requests;
        std::istringstream arrived(ReadFile(folder + "/requests.log"));
        for (std::string line; std::getline(arrived, line);) {
            Request r;
            r.Path = field(line, "path", true);
            std::string time = field(line, "time", false);
            if (r.Path.empty() || time.empty()) continue;
            r.Start = atof(time.c_str()) - start;
            requests.push_back(r);
        }
        std::istringstream sent(ReadFile(folder + "/sent.log"));
        for (std::string line; std::getline(sent, line);) {
            std::string path = field(line, "path", true), time = field(line, "time", false);
            for (Request& r : requests)
                if (r.Path == path && r.End < 0) {
                    r.End = atof(time.c_str()) - start;
                    break;
                }
        }
        return requests;
    }

    // The launcher's whole job on a fresh user folder against the release server, which offers
    // the newest launcher (no self-update) and only the given client archive. The launcher runs
    // under a file name of its own: it ends other processes of its name.
    LauncherRun RunLauncher(const std::string& archive, const std::string& label, bool quiet = false)
    {
        LauncherRun result;
        int number = ++LauncherRuns;
        std::string run = Dir.Sub("launch-" + label + "-" + std::to_string(number));
        std::string www = run + "/www", home = run + "/home", output = run + "/client-arguments.txt";
        // Linked, not copied: the files keep the times their stored entity tags were made for.
        fs::copy(Release + "/www", www, fs::copy_options::recursive | fs::copy_options::create_hard_links);
        std::string clients = www + "/tavrin/deve/client";
        for (const auto& entry : fs::directory_iterator(clients)) {
            std::string file = entry.path().filename().string();
            if (file.ends_with(".7z") || file.ends_with(".7z.etag")) fs::remove(entry.path());
        }
        std::string name = fs::path(archive).filename().string();
        fs::create_hard_link(archive, clients + "/" + name);
        std::error_code noTag;
        fs::create_hard_link(
            fs::path(archive).parent_path() / ("." + name + ".etag"), clients + "/." + name + ".etag", noTag);
        TestPeers::Peer server;
        std::string serverFolder = run + "/server";
        fs::create_directories(serverFolder);
        if (!TestPeers::StartDemoReleaseServer(server, serverFolder, www, Release + "/tls/server.pem",
                Release + "/tls/server.key", run + "/launcher/deployment.cfg")) {
            result.Failure = "the release server did not start";
            return result;
        }
        fs::copy(Release + "/launcher", run + "/launcher", fs::copy_options::recursive);
        fs::remove(run + "/launcher/Pellant");
        std::string launcher =
            run + "/launcher/PellantBench-" + std::to_string(getpid()) + "-" + std::to_string(number);
        for (const auto& entry : fs::directory_iterator(clients))
            if (entry.path().filename().string().rfind("Pellant_", 0) == 0 && entry.path().extension() == ".exe")
                fs::copy_file(entry.path(), launcher, fs::copy_options::overwrite_existing);
        if (RunCommand({Python, TestPeers::DemoFolder() + "/build_release.py", "deployment", "--out", Release, "--port",
                std::to_string(server.Port)}) != 0) {
            result.Failure = "the deployment file could not be written";
            return result;
        }
        fs::copy_file(Release + "/launcher/deployment.cfg", run + "/launcher/deployment.cfg",
            fs::copy_options::overwrite_existing);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        setenv("DEMO_CLIENT_OUTPUT", output.c_str(), 1);
        setenv("DEMO_CLIENT_NO_WINDOW", "1", 1);
        unsetenv("DISPLAY");

        std::string install = home + "/Korvan/tavrin/deve/";
        std::string downloaded = install + "Release/" + name, clientFolder = install + "_NewVersion_";
        uint64_t archiveBytes = fs::file_size(archive);
        double wallStart = WallNow(), start = Now();
        // The demo client prints its arguments; they stay out of the report.
        Platform::SpawnOptions quietOutput;
        int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        quietOutput.StdoutFd = devNull;
        std::unique_ptr<Platform::Process> process = Platform::Process::Start({launcher}, quietOutput);
        close(devNull);
        if (!process) {
            result.Failure = "the launcher did not start";
            return result;
        }
        pid_t pid = process->Id();
        bool started = false, seenArchive = false;
        auto since = [&] { return Now() - start; };
        // Bounded: ten minutes at most.
        while (since() < 600) {
            std::vector<pid_t> tree = result.Memory.Poll(pid);
            std::error_code missing;
            double t = since();
            if (result.FetchedAt < 0 && fs::file_size(downloaded, missing) == archiveBytes && !missing)
                result.FetchedAt = t;
            seenArchive = seenArchive || fs::exists(downloaded, missing);
            if (result.FolderAt < 0 && fs::is_directory(clientFolder, missing)) result.FolderAt = t;
            bool unpacking = false;
            for (size_t i = 1; i < tree.size(); ++i)
                unpacking = unpacking || ReadFile("/proc/" + std::to_string(tree[i]) + "/comm").rfind("7za", 0) == 0;
            if (unpacking && result.SevenZipFrom < 0) result.SevenZipFrom = t;
            if (unpacking) result.SevenZipTo = t;
            if (seenArchive && result.SevenZipTo >= 0 && result.ArchiveGoneAt < 0 &&
                fs::file_size(downloaded, missing) != archiveBytes)
                result.ArchiveGoneAt = t;
            if (!started && TestPeers::FileExists(output)) {
                started = true;
                result.Seconds = t;
            }
            if (process->HasEnded()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!process->HasEnded()) {
            process->Kill();
            process->Wait(5000);
        }
        // The client may record its start a moment after the launcher has ended.
        for (int i = 0; i < 1000 && !started; ++i) {
            if (TestPeers::FileExists(output)) {
                started = true;
                result.Seconds = since();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        server.Stop();
        result.Requests = ServerTimeline(serverFolder, wallStart);
        std::string log = install + "Logfiles/Launcher.log";
        result.Ok = started;
        if (!started) {
            result.Failure = "the launcher did not start the client (its log: " + Root + "launcher-" + label + ".log)";
            if (!quiet) fprintf(stderr, "the launcher did not start the client; its log:\n%s\n", ReadFile(log).c_str());
        }
        std::error_code ignored;
        fs::copy_file(log, Root + "launcher-" + label + ".log", fs::copy_options::overwrite_existing, ignored);
        fs::remove_all(run, ignored);
        return result;
    }

    // Runs argv to its end, probing the memory of it and its children; false when it failed.
    static bool ProbeRun(const std::vector<std::string>& argv, MemoryProbe& probe)
    {
        std::unique_ptr<Platform::Process> process = Platform::Process::Start(argv);
        if (!process) return false;
        double start = Now();
        while (!process->HasEnded() && Now() - start < 600) {
            probe.Poll(process->Id());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!process->HasEnded()) {
            process->Kill();
            process->Wait(5000);
        }
        int code = -1;
        return process->GetExitCode(code) && code == 0 && probe.ProcessKiB > 0;
    }

    // The launcher's window-less install mode on a client archive: the same verification and
    // extraction its update runs. Empty when it worked, else the reason.
    std::string InstallProbe(const std::string& archive, const std::string& label, MemoryProbe& probe)
    {
        int number = ++LauncherRuns;
        std::string run = Dir.Sub("install-" + label);
        std::string launcher = run + "/launcher/", source = launcher + "1.0.0/Source/";
        fs::copy(Release + "/launcher", launcher, fs::copy_options::recursive);
        fs::remove(launcher + "Pellant");
        std::string exe = launcher + "PellantBench-" + std::to_string(getpid()) + "-" + std::to_string(number);
        fs::create_directories(source);
        for (const auto& entry : fs::directory_iterator(Release + "/www/tavrin/deve/client"))
            if (entry.path().filename().string().rfind("Pellant_", 0) == 0 && entry.path().extension() == ".exe")
                fs::copy_file(entry.path(), exe, fs::copy_options::overwrite_existing);
        fs::copy_file(Release + "/www/tavrin/deve/7za.exe", source + "7za.exe");
        fs::permissions(source + "7za.exe", fs::perms::owner_exec, fs::perm_options::add);
        fs::copy_file(archive, source + "Client.7z");
        WriteFile(source + "version.txt", std::string("Client_") + ClientVersion + ".7z");
        if (RunCommand({Python, TestPeers::DemoFolder() + "/build_release.py", "deployment", "--out", Release, "--port",
                "1"}) != 0)
            return "the deployment file could not be written";
        fs::copy_file(
            Release + "/launcher/deployment.cfg", launcher + "deployment.cfg", fs::copy_options::overwrite_existing);
        setenv("XDG_DATA_HOME", (run + "/home").c_str(), 1);
        unsetenv("DISPLAY");
        std::string failure;
        if (!ProbeRun({exe, "-install-client"}, probe)) {
            failure = "the launcher's installation failed (its log: " + Root + "install-" + label + ".log)";
            std::error_code ignored;
            fs::copy_file(run + "/home/Korvan/tavrin/deve/Logfiles/Launcher.log", Root + "install-" + label + ".log",
                fs::copy_options::overwrite_existing, ignored);
        }
        std::error_code ignored;
        fs::remove_all(run, ignored);
        return failure;
    }

    void MemoryFigures()
    {
        if (!Wanted("memory")) return;
        const std::string goal = "< 64 MiB, flat";
        const std::vector<std::string> rows = {"peak memory: launcher alone, whole job",
            "peak memory: launcher's process tree, whole job", "peak memory: download task process",
            "peak memory: launcher -install-client alone", "peak memory: -install-client process tree"};
        auto failAll = [&](const std::string& reason) {
            for (const std::string& row : rows) Report(NotMeasured(row, goal, reason));
        };
        if (!BuildArchive()) {
            failAll(ArchiveFailure);
            return;
        }
        uint64_t smallSize = std::max<uint64_t>(Size / 16, 8 * MiB);
        printf("peak resident memory with a %" PRIu64 " MiB and a %" PRIu64 " MiB client archive\n", Size / MiB,
            smallSize / MiB);
        std::string smallArchive, smallData;
        if (!MakeArchive(Root + "small", smallSize, 5, smallArchive, smallData)) {
            failAll("the small client archive could not be made");
            return;
        }
        double bigMiB = static_cast<double>(fs::file_size(Archive)) / MiB;
        double smallMiB = static_cast<double>(fs::file_size(smallArchive)) / MiB;
        // Flat: the larger archive may cost at most 2 MiB more.
        auto judge = [&](const std::string& name, uint64_t bigKiB, uint64_t smallKiB, const std::string& failure,
                         const std::string& note) {
            if (!failure.empty()) {
                Report(NotMeasured(name, goal, failure));
                return;
            }
            double big = bigKiB / 1024.0, small = smallKiB / 1024.0;
            Figure f = MakeFigure(name, goal);
            f.Ours = Format("%.1f MiB", big);
            f.Against = Format("%.1f MiB", small);
            f.Ratio = Format("%.2f", big / std::max(small, 1e-3));
            f.Measured = true;
            f.Met = big < 64 && big - small <= 2;
            f.Note = Format("ours: with the %.0f MiB archive, ", bigMiB) +
                Format("against: with the %.0f MiB one", smallMiB) + (note.empty() ? "" : "; " + note);
            Report(f);
        };
        auto names = [](const MemoryProbe& a, const MemoryProbe& b) {
            std::set<std::string> all(a.ChildNames.begin(), a.ChildNames.end());
            all.insert(b.ChildNames.begin(), b.ChildNames.end());
            std::string text;
            for (const std::string& n : all) text += (text.empty() ? "" : ", ") + n;
            return text.empty() ? std::string("no child seen") : "children seen: " + text;
        };

        LauncherRun big = RunLauncher(Archive, "memory-big"), small = RunLauncher(smallArchive, "memory-small");
        std::string failure = !big.Ok ? big.Failure : small.Failure;
        judge(rows[0], big.Memory.ProcessKiB, small.Memory.ProcessKiB, failure, "");
        judge(rows[1], big.Memory.TreeKiB, small.Memory.TreeKiB, failure, names(big.Memory, small.Memory));

        // The same archives over HTTPS from the release server, fetched by the launcher's download
        // task in a process of its own (this program in its download mode).
        std::string www = Dir.Sub("memory-www");
        fs::create_hard_link(Archive, www + "/big.7z");
        fs::create_hard_link(smallArchive, www + "/small.7z");
        TestPeers::Peer server;
        if (!TestPeers::StartDemoReleaseServer(
                server, Dir.Sub("memory-server"), www, Release + "/tls/server.pem", Release + "/tls/server.key", "")) {
            Report(NotMeasured(rows[2], goal, "the release server did not start"));
        } else {
            std::string base = "https://127.0.0.1:" + std::to_string(server.Port) + "/";
            std::string target = Dir.Sub("memory-download") + "/client.7z";
            MemoryProbe bigDownload, smallDownload;
            bool ok = ProbeRun({SelfPath, "download", base + "big.7z", target, Release + "/tls/ca.pem"}, bigDownload) &&
                ProbeRun({SelfPath, "download", base + "small.7z", target, Release + "/tls/ca.pem"}, smallDownload);
            fs::remove(target);
            judge(rows[2], bigDownload.ProcessKiB, smallDownload.ProcessKiB, ok ? "" : "the download failed", "");
            server.Stop();
        }
        MemoryProbe bigInstall, smallInstall;
        failure = InstallProbe(Archive, "big", bigInstall);
        if (failure.empty()) failure = InstallProbe(smallArchive, "small", smallInstall);
        judge(rows[3], bigInstall.ProcessKiB, smallInstall.ProcessKiB, failure, "");
        judge(rows[4], bigInstall.TreeKiB, smallInstall.TreeKiB, failure, names(bigInstall, smallInstall));
        fs::remove_all(Root + "small");
    }

    // Where one launcher run's time went: (a) the launcher's fixed waits, (b) the work the
    // hand-run tools also do, (c) everything else.
    struct Split {
        double Pauses = 0, Handoffs = 0;             // (a)
        double Download = 0, Check = 0, Unpack = 0;  // (b)
        double Rest = 0;                             // (c)
        double Fixed() const { return Pauses + Handoffs; }
        double Tools() const { return Download + Check + Unpack; }
    };

    // A request that begins the next step's task, which the dialog's 100 ms pump starts.
    static bool StartsTask(const std::string& path, const std::string& previous)
    {
        if (path.find("write.php") != std::string::npos) return true;
        if (path.find("startsWith=Pellant") != std::string::npos)
            return previous.find("write.php") == std::string::npos;
        if (path.find("startsWith=Client") != std::string::npos) return true;
        return path.ends_with(".7z") && previous.find("getlatestversion") != std::string::npos;
    }

    static Split SplitRun(const LauncherRun& run, double check, const std::string& archiveName, bool trace)
    {
        Split s;
        s.Pauses = FullInstallPauses;
        s.Check = check;
        if (trace) printf("      launcher run, client started at %.3f s:\n", run.Seconds);
        for (size_t i = 0; i < run.Requests.size(); ++i) {
            const Request& r = run.Requests[i];
            bool handoff = i > 0 && run.Requests[i - 1].End >= 0 && StartsTask(r.Path, run.Requests[i - 1].Path);
            double gap = i > 0 && run.Requests[i - 1].End >= 0 ? r.Start - run.Requests[i - 1].End : r.Start;
            if (handoff) s.Handoffs += std::max(gap, 0.0);
            if (r.Path.ends_with("/" + archiveName) && r.End >= 0) s.Download = r.End - r.Start;
            if (trace)
                printf("        %7.3f-%7.3f %s%s\n", r.Start, r.End, r.Path.c_str(),
                    handoff ? Format("  (pump hand-off before it: %.3f s)", gap).c_str() : "");
        }
        // Download task to extraction task: the pump's tick, until the folder the new client is
        // unpacked into appears.
        if (run.FetchedAt >= 0 && run.FolderAt >= run.FetchedAt)
            s.Handoffs += std::max(run.FolderAt - run.FetchedAt - FullInstallPauses / 2, 0.0);
        // Extraction task to the client's start: the pump's tick, until the installed archive
        // is removed.
        if (run.SevenZipTo >= 0 && run.ArchiveGoneAt >= run.SevenZipTo)
            s.Handoffs += run.ArchiveGoneAt - run.SevenZipTo;
        if (run.SevenZipFrom >= 0) s.Unpack = run.SevenZipTo - run.SevenZipFrom;
        s.Rest = run.Seconds - s.Fixed() - s.Tools();
        if (trace) {
            printf("        archive complete %.3f, client folder %.3f, 7-Zip %.3f-%.3f, archive removed %.3f\n",
                run.FetchedAt, run.FolderAt, run.SevenZipFrom, run.SevenZipTo, run.ArchiveGoneAt);
            printf("        (a) fixed waits %.3f s (pauses %.3f, pump hand-offs %.3f); (b) tool work %.3f s "
                   "(download %.3f, check %.3f measured apart, 7-Zip %.3f); (c) the rest %.3f s\n",
                s.Fixed(), s.Pauses, s.Handoffs, s.Tools(), s.Download, s.Check, s.Unpack, s.Rest);
        }
        return s;
    }

    void Whole()
    {
        if (!Wanted("whole")) return;
        const std::string endToEnd = "whole update, end to end", beyond = "whole update beyond the tools, less (a)";
        const std::string beyondGoal = "<= 0.2 s";
        const std::vector<std::string> parts = {
            "whole update (a): fixed waits", "whole update (b): tool work", "whole update (c): everything else"};
        auto failAll = [&](const std::string& reason) {
            Report(NotMeasured(endToEnd, "-", reason));
            Report(NotMeasured(beyond, beyondGoal, reason));
            for (const std::string& part : parts) Report(NotMeasured(part, "-", reason));
        };
        if (!BuildRelease()) {
            failAll(ReleaseFailure);
            return;
        }
        printf("whole update of a %" PRIu64 " MiB client, end to end, against curl + openssl + 7zz by hand\n",
            WholeSize / MiB);
        std::string folder = Root + "whole", archive, data;
        if (!MakeArchive(folder, WholeSize, 9, archive, data)) {
            failAll("the client archive could not be made");
            return;
        }
        std::string archiveName = fs::path(archive).filename().string();
        // A first run shows whether the launcher does its whole job, and warms what both sides
        // load (programs, libraries).
        LauncherRun probe = RunLauncher(archive, "whole-probe", true);
        if (!probe.Ok) {
            failAll(probe.Failure);
            fs::remove_all(folder);
            return;
        }
        // The launcher checks the signature in its own process, unseen from outside: its check
        // is timed apart on the same archive, warm, as the launcher finds it after the download.
        String key(ReadFile(PublicKey).c_str());
        ArchiveTools tools {String(SevenZip)};
        std::vector<double> checks;
        for (int i = 0; i < 4; ++i) {
            bool ok = false;
            double t = Seconds([&] { return tools.VerifyArchiveSignature(String(archive.c_str()), key); }, ok);
            if (i > 0) checks.push_back(t);
        }
        double check = Median(checks);

        std::string www = Dir.Sub("whole-www");
        fs::create_hard_link(archive, www + "/client.7z");
        TestPeers::Peer server;
        if (!TestPeers::StartDemoReleaseServer(
                server, Dir.Sub("whole-server"), www, Release + "/tls/server.pem", Release + "/tls/server.key", "")) {
            failAll("the release server for the hand-run side did not start");
            return;
        }
        std::string fetched = folder + "/fetched.7z", unpacked = folder + "/unpacked";
        std::string url = "https://127.0.0.1:" + std::to_string(server.Port) + "/client.7z";
        std::vector<Split> splits;
        std::string failure;
        HandTimes.clear();
        Pairs p = Compare(
            PairCount,
            [&] {
                LauncherRun run = RunLauncher(archive, "whole");
                if (!run.Ok) {
                    failure = run.Failure;
                    return false;
                }
                splits.push_back(SplitRun(run, check, archiveName, Tracing()));
                return true;
            },
            [&] {
                // The launcher checks the archive it has just written, from the page cache: the
                // unsigned copy and signature that openssl checks are read in first likewise.
                ReadFile(data);
                ReadFile(data + ".sig");
                bool step = false, ok = true;
                double fetch = Seconds(
                    [&] {
                        return RunCommand({Curl, "-sS", "--fail", "--max-time", "600", "--cacert",
                                   Release + "/tls/ca.pem", "-o", fetched, url}) == 0;
                    },
                    step);
                ok = ok && step;
                double verify = Seconds(
                    [&] {
                        return RunCommand({OpenSsl, "dgst", "-sha256", "-verify", PublicKey, "-signature",
                                   data + ".sig", data}) == 0;
                    },
                    step);
                ok = ok && step;
                double unpack = Seconds(
                    [&] {
                        return RunIn({SevenZip, "x", fetched, "-o" + unpacked, "-y"}, "", PasswordFile) == 0;
                    },
                    step);
                ok = ok && step;
                if (Tracing()) printf("      by hand: curl %.3f, openssl %.3f, 7zz %.3f s\n", fetch, verify, unpack);
                HandTimes.push_back(fetch + verify + unpack);
                return ok;
            },
            [&] {
                fs::remove(fetched);
                fs::remove_all(unpacked);
            },
            {archive, fetched, unpacked}, false);
        server.Stop();
        fs::remove_all(folder);
        if (!p.Ok) {
            failAll(failure.empty() ? p.Failure : failure);
            return;
        }
        // Compare timed the calls; the figures are the launcher's start-to-client times and the
        // tools' own times, recorded by the sides themselves.
        p.Ours.clear();
        for (size_t i = 0; i < splits.size(); ++i)
            p.Ours.push_back(splits[i].Fixed() + splits[i].Tools() + splits[i].Rest);
        p.Theirs = HandTimes;
        Figure f = MakeFigure(endToEnd, "(for scale)");
        Stats r = p.Ratio(false);
        f.Ours = Format("%.2f s", Median(p.Ours));
        f.Against = Format("%.2f s", Median(p.Theirs));
        f.Ratio = Format("%.2f", r.Median);
        f.Spread = SpreadText(r);
        f.Measured = f.Met = true;
        f.Info = true;
        f.Note = "tools: curl from the same release server, openssl dgst -verify, 7zz x";
        Report(f);

        std::vector<double> extra, fixed, toolWork, rest;
        for (size_t i = 0; i < splits.size(); ++i) {
            extra.push_back(p.Ours[i] - p.Theirs[i] - splits[i].Fixed());
            fixed.push_back(splits[i].Fixed());
            toolWork.push_back(splits[i].Tools());
            rest.push_back(splits[i].Rest);
        }
        Stats e = Summarize(extra);
        Figure g = MakeFigure(beyond, beyondGoal);
        g.Ours = Format("%.2f s", e.Median);
        g.Ratio = Format("%.2f s", e.Median);
        g.Spread = SpreadText(e);
        g.Measured = true;
        g.Met = e.Median <= 0.2;
        g.Note = "per pair: the launcher's time less the tools' time less its fixed waits (a)";
        Report(g);
        const std::vector<std::vector<double>*> values = {&fixed, &toolWork, &rest};
        const std::vector<std::string> notes = {"the 100 ms pump's hand-offs between the steps' tasks",
            Format("the archive's download, the signature check (%.3f s, timed apart), the 7-Zip child", check),
            "start-up, network check, version queries, statistics, the client's start"};
        for (size_t i = 0; i < parts.size(); ++i) {
            Stats s = Summarize(*values[i]);
            Figure part = MakeFigure(parts[i], "-");
            part.Ours = Format("%.2f s", s.Median);
            part.Spread = SpreadText(s) + " s";
            part.Measured = part.Met = part.Info = true;
            part.Note = notes[i];
            Report(part);
        }
    }
    std::vector<double> HandTimes;
};

void WriteTable(const char* path)
{
    std::ostringstream out;
    out << "| figure | ours | against | ratio (median of pairs) | spread of the pairs | goal | met |\n"
           "|---|---|---|---|---|---|---|\n";
    for (const Figure& f : Results)
        out << "| " << f.Name << " | " << f.Ours << " | " << f.Against << " | " << f.Ratio << " | " << f.Spread << " | "
            << f.Goal << " | "
            << (!f.Measured     ? "not measured"
                       : f.Info ? "-"
                       : f.Met  ? "yes"
                                : "no")
            << " |\n";
    out << "\n";
    for (const Figure& f : Results)
        if (!f.Note.empty()) out << "- " << f.Name << ": " << f.Note << "\n";
    printf("\n%s", out.str().c_str());
    if (path && *path) WriteFile(path, out.str());
}

}  // namespace

// The download mode: one download with the launcher's download task, for the memory figure.
int DownloadOnly(const char* url, const char* target, const char* ca)
{
    Ui::HeadlessBackend ui;
    ui.SetLoopLimit(std::chrono::hours(1));
    Korvan::NetworkInit();
    AddCommandLineOption("certs", ca);
    bool ok = LauncherDownload(url, target);
    Korvan::NetworkShutdown();
    return ok ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "download") == 0) return DownloadOnly(argv[2], argv[3], argv[4]);
    for (const char* name :
        {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    // The UI thread of the launcher's download task: this one.
    Ui::HeadlessBackend ui;
    ui.SetLoopLimit(std::chrono::hours(1));
    Korvan::NetworkInit();
    Bench bench;
    if (bench.Dir.Path().empty()) return 1;
    bench.Root = bench.Dir.Path() + "/";
    if (fs::is_directory("/dev/shm")) {
        const char* saved = getenv("TMPDIR");
        std::string keep = saved ? saved : "";
        setenv("TMPDIR", "/dev/shm", 1);
        bench.MemoryDir = std::make_unique<TestPeers::TempFolder>();
        if (saved)
            setenv("TMPDIR", keep.c_str(), 1);
        else
            unsetenv("TMPDIR");
        if (!bench.MemoryDir->Path().empty()) bench.Memory = bench.MemoryDir->Path() + "/";
    }
    if (getenv("BENCH_KEEP")) bench.Dir.Keep();
    bench.SelfPath = fs::canonical("/proc/self/exe").string();
    const char* build = getenv("BENCH_BUILD");
    bench.Build = build && *build ? build : PELLANT_BINARY_DIR;
    bench.Size = EnvNumber("BENCH_SIZE_MIB", 1024) * MiB;
    bench.WholeSize = EnvNumber("BENCH_WHOLE_MIB", 500) * MiB;
    bench.DeltaSize = EnvNumber("BENCH_DELTA_MIB", bench.Size / MiB) * MiB;
    bench.DeltaFiles = EnvNumber("BENCH_DELTA_FILES", 800);
    bench.PairCount = static_cast<int>(std::clamp<uint64_t>(EnvNumber("BENCH_PAIRS", 6), 5, 50));
    printf("benchmarks in %s, memory folder %s (%u cores, %u logical processors), %d pairs per figure, "
           "caches dropped between runs%s\n",
        bench.Root.c_str(), bench.Memory.empty() ? "(none)" : bench.Memory.c_str(), ProcessorCoreCount,
        LogicalProcessorCount, bench.PairCount,
        getenv("BENCH_DROP_ALL") && geteuid() == 0 ? " (whole page cache)" : " (the runs' files)");
    fflush(stdout);

    bench.Downloads();
    bench.Archives();
    bench.Delta();
    bench.MemoryFigures();
    bench.Whole();

    WriteTable(getenv("BENCH_TABLE"));
    Korvan::NetworkShutdown();
    bool allMet =
        std::all_of(Results.begin(), Results.end(), [](const Figure& f) { return f.Measured && (f.Info || f.Met); });
    return allMet ? 0 : 2;
}
