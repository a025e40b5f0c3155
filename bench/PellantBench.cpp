// Measures the launcher's costs against the tools a careful user would run by hand, side by
// side in one run, and prints each figure as a ratio. Every peer runs on 127.0.0.1 and stops
// when the run ends; all data is generated into a temporary folder.
//
// Settings (environment):
//   BENCH_SIZE_MIB      size of the download, the signed archive and the memory run (1024)
//   BENCH_WHOLE_MIB     client size of the end-to-end update (500)
//   BENCH_DELTA_MIB     total size of the 200-file client of the delta figure (BENCH_SIZE_MIB)
//   BENCH_DELTA_FILES   files of that client (200)
//   BENCH_REPEATS       runs of each side; the best of them counts (5)
//   BENCH_ONLY          comma list of figures: download,proxy,verify,extract,delta,memory,whole
//   BENCH_TABLE         file that receives the result table in Markdown
//   BENCH_SCRATCH       folder for the extraction and delta outputs (/dev/shm; "disk": TMPDIR)
//   BENCH_KEEP          keep the generated data
//   BENCH_TRACE         also print the launcher's timeline and the parts of the extraction runs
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "ArchiveTools.h"
#include "CommandLine.h"
#include "DownloadFileTask.h"
#include "FileTasks.h"
#include "Platform/Process.h"
#include "Processors.h"
#include "Support/DemoRelease.h"
#include "Support/Peers.h"

namespace fs = std::filesystem;
using TestPeers::ReadFile;
using TestPeers::RunCommand;
using TestPeers::WriteFile;

namespace
{

const char* const Curl = "/usr/bin/curl";
const char* const OpenSsl = "/usr/bin/openssl";
const char* const SevenZip = "/usr/bin/7zz";
const char* const Xdelta3 = "/usr/bin/xdelta3";
const char* const Python = "/usr/bin/python3";
const char* const ClientVersion = "2026.02.20.2000";
const uint64_t MiB = 1024 * 1024;

uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* text = getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    return end && *end == 0 && value > 0 ? value : fallback;
}

bool Wanted(const char* figure)
{
    const char* only = getenv("BENCH_ONLY");
    if (!only || !*only)
        return true;
    std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + figure + ",") != std::string::npos;
}

double Seconds(const std::function<bool()>& work, bool& ok)
{
    auto start = std::chrono::steady_clock::now();
    ok = work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fast incompressible bytes (xorshift), with every textEvery-th MiB text-like so that an
// archive of it compresses in part, as a client's files do.
class DataWriter
{
public:
    explicit DataWriter(uint64_t seed, uint64_t textEvery = 4)
        : State(seed * 0x9E3779B97F4A7C15ull + 1), TextEvery(textEvery)
    {
    }

    bool Write(const std::string& path, uint64_t size)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::vector<uint64_t> block(MiB / 8);
        for (uint64_t done = 0; done < size && out;)
        {
            uint64_t take = std::min<uint64_t>(MiB, size - done);
            if (++Blocks % TextEvery == 0)
            {
                std::string text;
                while (text.size() < MiB)
                    text += "entry " + std::to_string(Next() % 100000) + " of the level table, weight " +
                            std::to_string(Next() % 1000) + "\n";
                memcpy(block.data(), text.data(), MiB);
            }
            else
            {
                for (uint64_t& word : block)
                    word = Next();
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
    if (!process || !process->Wait(3600 * 1000) || !process->GetExitCode(code))
        return -1;
    return code;
}

struct Figure
{
    std::string Name;
    std::string Ours;
    std::string Against;
    std::string Ratio;
    std::string Goal;
    bool Met = false;
    bool Measured = false;
    std::string Note;
};

std::vector<Figure> Results;

Figure MakeFigure(const std::string& name, const std::string& ours, const std::string& against,
                  const std::string& ratio, const std::string& goal)
{
    Figure f;
    f.Name = name;
    f.Ours = ours;
    f.Against = against;
    f.Ratio = ratio;
    f.Goal = goal;
    return f;
}

std::string Format(const char* format, double value)
{
    char text[256];
    snprintf(text, sizeof(text), format, value);
    return text;
}

void Report(const Figure& figure)
{
    printf("  %-34s ours %-14s against %-14s ratio %-8s goal %-22s %s\n", figure.Name.c_str(), figure.Ours.c_str(),
           figure.Against.c_str(), figure.Ratio.c_str(), figure.Goal.c_str(),
           !figure.Measured ? "NOT MEASURED" : figure.Met ? "met" : "MISSED");
    if (!figure.Note.empty())
        printf("    %s\n", figure.Note.c_str());
    fflush(stdout);
    Results.push_back(figure);
}

struct Pair
{
    double Ours = 1e30;
    double Theirs = 1e30;
    bool Ok = true;
};

// The best time of each side over the repeats. The sides take turns and swap who goes first
// in every other run, since a file system may treat the second of two similar runs
// differently (ext4 here alternates fast and slow rewrites of a just removed tree); written
// data is flushed between runs so that neither side pays for the other's writeback.
Pair Compare(int repeats, const std::function<bool()>& ours, const std::function<bool()>& theirs,
             const std::function<void()>& between = {})
{
    Pair best;
    auto side = [&](bool mine) {
        bool ok = false;
        double t = Seconds(mine ? ours : theirs, ok);
        best.Ok = best.Ok && ok;
        double& slot = mine ? best.Ours : best.Theirs;
        slot = std::min(slot, t);
        if (between)
            between();
        sync();
        return t;
    };
    for (int i = 0; i < repeats && best.Ok; ++i)
    {
        double mine, other;
        if (i % 2 == 0)
        {
            other = side(false);
            mine = side(true);
        }
        else
        {
            mine = side(true);
            other = side(false);
        }
        printf("    run %d: ours %.3f s, against %.3f s\n", i + 1, mine, other);
        fflush(stdout);
    }
    return best;
}

std::string Rate(uint64_t bytes, double seconds)
{
    return Format("%.0f MiB/s", static_cast<double>(bytes) / MiB / seconds);
}

// One download with the download task on this thread, as the pool's worker runs it.
bool TaskDownload(const std::string& url, const std::string& target, const std::string& proxyPort = "",
                  const std::string& user = "", const std::string& password = "")
{
    fs::remove(target);
    auto* task = new Korvan::DownloadFileTask();
    task->Quiet = true;
    task->AddDownload(url.c_str(), target.c_str());
    if (!proxyPort.empty())
        task->SetProxy("127.0.0.1", static_cast<uint16_t>(std::stoi(proxyPort)), user.c_str(), password.c_str(), true);
    task->Run();
    bool ok = task->Status == StatusCode(Status::Succeeded);
    if (!ok)
        fprintf(stderr, "download task failed: status %u, libcurl %u\n", task->Status.load(), task->CurlCode);
    task->Release();
    return ok;
}

// Signs data with key into signed: the bytes, the RSA SHA-256 signature, its length (LE).
bool SignArchive(const std::string& data, const std::string& key, const std::string& signature,
                 const std::string& signedPath)
{
    if (RunCommand({OpenSsl, "dgst", "-sha256", "-sign", key, "-out", signature, data}) != 0)
        return false;
    std::string sig = ReadFile(signature);
    std::error_code error;
    fs::copy_file(data, signedPath, fs::copy_options::overwrite_existing, error);
    if (error || sig.empty())
        return false;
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
    for (uint64_t i = 0; i < files; ++i)
    {
        uint64_t part = size / files + (i < size % files ? 1 : 0);
        if (!writer.Write(folder + "/Data/Packs/pack" + std::to_string(i) + ".pak", part))
            return false;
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
    for (const auto& entry : fs::directory_iterator(folder))
        entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    argv.insert(argv.end(), entries.begin(), entries.end());
    if (RunIn(argv, folder, passwordFile) != 0)
        return false;
    return SignArchive(data, key, data + ".sig", signedPath);
}

// The peak resident size of a process, polled from /proc while it runs (VmHWM only grows).
uint64_t PeakKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

struct Bench
{
    TestPeers::TempFolder Dir;
    std::string Root;
    // Where the extraction and delta outputs go (a memory file system when there is one).
    std::unique_ptr<TestPeers::TempFolder> ScratchDir;
    std::string Scratch;
    std::string Build;
    uint64_t Size = 1024 * MiB;
    uint64_t WholeSize = 500 * MiB;
    uint64_t DeltaSize = 512 * MiB;
    uint64_t DeltaFiles = 200;
    int Repeats = 3;

    // The release built by demo/build_release.py: keys, password, demo client, launcher.
    std::string Release;
    std::string Password;
    std::string PasswordFile; // the password twice, as 7-Zip asks when packing
    std::string PrivateKey, PublicKey;
    bool ReleaseBuilt = false;

    // The 1 GiB client archive, signed, and its unsigned bytes plus signature.
    std::string Archive, ArchiveData, ArchiveSig;
    bool ArchiveBuilt = false;
    std::string SelfPath;

    bool BuildRelease()
    {
        if (ReleaseBuilt)
            return true;
        Release = Root + "release";
        std::string log = Root + "release.log";
        if (RunCommand({Python, TestPeers::DemoFolder() + "/build_release.py", "release", "--build", Build, "--out",
                        Release},
                       log) != 0)
        {
            fprintf(stderr, "building the demo release failed:\n%s\n", ReadFile(log).c_str());
            return false;
        }
        std::string secrets = ReadFile(Release + "/secrets.json");
        size_t at = secrets.find("\"ArchivePassword\": \"");
        if (at == std::string::npos)
            return false;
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

    // A signed client archive of the given size in folder; false when it cannot be made.
    bool MakeArchive(const std::string& folder, uint64_t size, uint64_t seed, std::string& signedPath,
                     std::string& data)
    {
        fs::create_directories(folder);
        std::string client = folder + "/client";
        data = folder + "/data.7z";
        signedPath = folder + "/Client_" + ClientVersion + ".7z";
        bool ok = MakeClient(DemoClientFolder(), client, size, seed) &&
                  PackClient(client, data, signedPath, PasswordFile, PrivateKey);
        fs::remove_all(client);
        return ok;
    }

    bool BuildArchive()
    {
        if (ArchiveBuilt)
            return true;
        if (!BuildRelease())
            return false;
        printf("  packing a %" PRIu64 " MiB client archive ...\n", Size / MiB);
        fflush(stdout);
        if (!MakeArchive(Root + "archive", Size, 1, Archive, ArchiveData))
            return false;
        ArchiveSig = ArchiveData + ".sig";
        ArchiveBuilt = true;
        return true;
    }

    void Downloads()
    {
        bool wantDirect = Wanted("download"), wantProxy = Wanted("proxy");
        if (!wantDirect && !wantProxy)
            return;
        std::string www = Dir.Sub("www");
        std::string file = www + "/client.bin";
        DataWriter(7).Write(file, Size);
        TestPeers::TestCa ca;
        std::string caFolder = Dir.Sub("ca");
        TestPeers::Peer nginx;
        if (!ca.Create(caFolder) || !ca.IssueServer(caFolder, "server") ||
            !TestPeers::StartNginx(nginx, Dir.Sub("nginx"), www, caFolder + "/server.pem", caFolder + "/server.key"))
        {
            fprintf(stderr, "nginx did not start\n");
            return;
        }
        AddCommandLineOption("certs", ca.CertFile.c_str());
        std::string url = nginx.TlsUrl("/client.bin");
        std::string target = Dir.Sub("download") + "/client.bin";
        auto clean = [&] { fs::remove(target); };

        if (wantDirect)
        {
            printf("download of %" PRIu64 " MiB over HTTPS from nginx\n", Size / MiB);
            Pair p = Compare(
                Repeats, [&] { return TaskDownload(url, target) && fs::file_size(target) == Size; },
                [&] { return RunCommand({Curl, "-sS", "--fail", "--max-time", "600", "--cacert", ca.CertFile, "-o", target, url}) == 0; },
                clean);
            Figure f = MakeFigure("HTTPS download (nginx)", Rate(Size, p.Ours), Rate(Size, p.Theirs), Format("%.2f", p.Theirs / p.Ours),
                     ">= 0.95 of curl");
            f.Measured = p.Ok;
            f.Met = p.Ok && p.Theirs / p.Ours >= 0.95;
            Report(f);
        }
        if (wantProxy)
        {
            TestPeers::Peer squid;
            const std::string user = "bench", password = "p" + std::to_string(getpid()) + "w";
            if (!TestPeers::StartSquid(squid, Dir.Sub("squid"), TestPeers::ProxyAuth::Basic, user, password))
            {
                fprintf(stderr, "squid did not start\n");
                return;
            }
            std::string port = std::to_string(squid.Port);
            printf("download of %" PRIu64 " MiB over HTTPS through squid with Basic credentials\n", Size / MiB);
            Pair p = Compare(
                Repeats,
                [&] { return TaskDownload(url, target, port, user, password) && fs::file_size(target) == Size; },
                [&] {
                    return RunCommand({Curl, "-sS", "--fail", "--max-time", "600", "--cacert", ca.CertFile, "-x", "http://127.0.0.1:" + port,
                                       "--proxy-user", user + ":" + password, "-o", target, url}) == 0;
                },
                clean);
            Figure f = MakeFigure("HTTPS download through squid", Rate(Size, p.Ours), Rate(Size, p.Theirs),
                     Format("%.2f", p.Theirs / p.Ours), ">= 0.95 of curl -x");
            f.Measured = p.Ok;
            f.Met = p.Ok && p.Theirs / p.Ours >= 0.95;
            Report(f);
        }
        fs::remove(file);
        clean();
    }

    void Archives()
    {
        bool wantVerify = Wanted("verify"), wantExtract = Wanted("extract");
        if (!wantVerify && !wantExtract)
            return;
        if (!BuildArchive())
        {
            fprintf(stderr, "the client archive could not be made\n");
            return;
        }
        String key(ReadFile(PublicKey).c_str());
        uint64_t archiveSize = fs::file_size(Archive);
        if (wantVerify)
        {
            printf("signature check of a %" PRIu64 " MiB signed archive\n", archiveSize / MiB);
            ArchiveTools tools{String(SevenZip)};
            Pair p = Compare(
                Repeats, [&] { return tools.VerifyArchiveSignature(String(Archive.c_str()), key); },
                [&] {
                    return RunCommand({OpenSsl, "dgst", "-sha256", "-verify", PublicKey, "-signature", ArchiveSig,
                                       ArchiveData}) == 0;
                });
            Figure f = MakeFigure("signature check", Rate(archiveSize, p.Ours), Rate(archiveSize, p.Theirs),
                     Format("%.2f", p.Theirs / p.Ours), ">= 0.95 of openssl");
            f.Measured = p.Ok;
            f.Met = p.Ok && p.Theirs / p.Ours >= 0.95;
            Report(f);
        }
        if (wantExtract)
        {
            printf("extraction of a %" PRIu64 " MiB client archive\n", archiveSize / MiB);
            ArchiveTools tools{String(SevenZip)};
            std::string ours = Scratch + "extract-ours", theirs = Scratch + "extract-theirs";
            // ExtractArchive always checks first: each run times the check on its own right
            // before it and takes it off, which leaves the extraction.
            double bestExtraction = 1e30, bestWhole = 1e30;
            Pair p = Compare(
                Repeats,
                [&] {
                    bool ok = false;
                    double check = Seconds([&] { return tools.VerifyArchiveSignature(String(Archive.c_str()), key); },
                                           ok);
                    double whole = Seconds([&] {
                        return tools.ExtractArchive(String(Archive.c_str()), String(ours.c_str()),
                                                    String(Password.c_str()), key);
                    }, ok);
                    bestExtraction = std::min(bestExtraction, whole - check);
                    if (getenv("BENCH_TRACE"))
                        printf("      check %.3f s, ExtractArchive %.3f s\n", check, whole);
                    bestWhole = std::min(bestWhole, whole);
                    return ok;
                },
                [&] {
                    return RunIn({SevenZip, "x", ArchiveData, "-o" + theirs, "-y"}, "", PasswordFile) == 0;
                },
                [&] {
                    fs::remove_all(ours);
                    fs::remove_all(theirs);
                });
            Figure f = MakeFigure("extraction (without the check)", Format("%.2f s", bestExtraction),
                                  Format("%.2f s", p.Theirs), Format("%.2f", bestExtraction / p.Theirs),
                                  "<= 1.05 of 7zz time");
            f.Measured = p.Ok;
            f.Met = p.Ok && bestExtraction / p.Theirs <= 1.05;
            f.Note = Format("ExtractArchive with its check: %.2f s (runs above: check + ExtractArchive)", bestWhole);
            Report(f);
        }
    }

    void Delta()
    {
        if (!Wanted("delta"))
            return;
        printf("delta rebuild of a %" PRIu64 "-file client of %" PRIu64 " MiB\n", DeltaFiles, DeltaSize / MiB);
        std::string base = Root + "delta/", old = base + "old/", next = base + "next/", patches = base + "patches/";
        std::vector<std::string> names;
        DataWriter writer(3);
        uint64_t each = std::max<uint64_t>(DeltaSize / DeltaFiles, 4096);
        ArchiveTools tools{String(SevenZip)};
        Array<ArgumentVector> encode;
        for (uint64_t i = 0; i < DeltaFiles; ++i)
        {
            std::string name = (i % 3 == 0 ? "Data/" : i % 3 == 1 ? "Data/Media/" : "") + std::string("file") +
                               std::to_string(i) + ".bin";
            names.push_back(name);
            if (!writer.Write(old + name, each))
                return;
            // The new version: the old bytes with a few changed stretches and a new tail.
            fs::create_directories(fs::path(next + name).parent_path());
            std::string bytes = ReadFile(old + name);
            for (int k = 0; k < 8; ++k)
            {
                size_t at = writer.Next() % bytes.size();
                for (size_t j = at; j < std::min(bytes.size(), at + 512); ++j)
                    bytes[j] = static_cast<char>(writer.Next());
            }
            bytes += "patched in the next version\n";
            WriteFile(next + name, bytes);
            fs::create_directories(fs::path(patches + name).parent_path());
            encode.Add({Xdelta3, "-e", "-f", "-s", old + name, next + name, patches + name});
        }
        if (tools.RunParallel(encode) != 0)
        {
            fprintf(stderr, "the patches could not be made\n");
            return;
        }
        std::string ours = Scratch + "delta-ours/", theirs = Scratch + "delta-theirs/";
        Pair p = Compare(
            Repeats,
            [&] {
                return tools.ApplyDelta(String(old.c_str()), String(patches.c_str()), String(ours.c_str())) &&
                       ReadFile(ours + names.back()) == ReadFile(next + names.back());
            },
            [&] {
                for (const std::string& name : names)
                {
                    fs::create_directories(fs::path(theirs + name).parent_path());
                    if (RunCommand({Xdelta3, "-f", "-d", "-s", old + name, patches + name, theirs + name}) != 0)
                        return false;
                }
                return true;
            },
            [&] {
                fs::remove_all(ours);
                fs::remove_all(theirs);
            });
        double speedup = p.Theirs / p.Ours;
        double goal = 0.7 * ProcessorCoreCount;
        Figure f = MakeFigure("delta rebuild", Format("%.2f s", p.Ours), Format("%.2f s", p.Theirs), Format("%.2f", speedup),
                 Format(">= %.1f (0.7 x cores)", goal));
        f.Measured = p.Ok;
        f.Met = p.Ok && speedup >= goal;
        // ApplyDelta pauses 100 ms after removing the new folder, whatever the client's size.
        f.Note = Format("%.0f cores; ", static_cast<double>(ProcessorCoreCount)) +
                 Format("without the fixed 100 ms pause: %.2f", p.Theirs / std::max(p.Ours - 0.1, 1e-3));
        Report(f);
        fs::remove_all(base);
    }

    struct LauncherRun
    {
        bool Ok = false;
        double Seconds = 0;   // start to client started
        uint64_t PeakKiB = 0; // the launcher process's VmHWM
    };

    // The launcher's whole job on a fresh user folder against the release server, which
    // offers the newest launcher (no self-update) and only the given client archive.
    LauncherRun RunLauncher(const std::string& archive, const std::string& name, bool quiet = false)
    {
        LauncherRun result;
        std::string run = Dir.Sub("launch-" + name);
        std::string www = run + "/www", home = run + "/home", output = run + "/client-arguments.txt";
        fs::copy(Release + "/www", www, fs::copy_options::recursive);
        std::string clients = www + "/tavrin/deve/client";
        for (const auto& entry : fs::directory_iterator(clients))
            if (entry.path().extension() == ".7z")
                fs::remove(entry.path());
        fs::create_hard_link(archive, clients + "/" + fs::path(archive).filename().string());
        TestPeers::Peer server;
        fs::create_directories(run + "/server");
        if (!TestPeers::StartDemoReleaseServer(server, run + "/server", www, Release + "/tls/server.pem",
                                               Release + "/tls/server.key", run + "/launcher/deployment.cfg"))
        {
            fprintf(stderr, "the release server did not start\n");
            return result;
        }
        fs::copy(Release + "/launcher", run + "/launcher", fs::copy_options::recursive);
        std::string launcher = run + "/launcher/Pellant";
        for (const auto& entry : fs::directory_iterator(clients))
            if (entry.path().filename().string().rfind("Pellant_", 0) == 0)
                fs::copy_file(entry.path(), launcher, fs::copy_options::overwrite_existing);
        if (RunCommand({Python, TestPeers::DemoFolder() + "/build_release.py", "deployment", "--out", Release, "--port",
                        std::to_string(server.Port)}) != 0)
        {
            fprintf(stderr, "the deployment file could not be written\n");
            return result;
        }
        fs::copy_file(Release + "/launcher/deployment.cfg", run + "/launcher/deployment.cfg",
                      fs::copy_options::overwrite_existing);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        setenv("DEMO_CLIENT_OUTPUT", output.c_str(), 1);
        setenv("DEMO_CLIENT_NO_WINDOW", "1", 1);
        unsetenv("DISPLAY");

        auto start = std::chrono::steady_clock::now();
        // The demo client prints its arguments; they stay out of the report.
        Platform::SpawnOptions quietOutput;
        int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        quietOutput.StdoutFd = devNull;
        std::unique_ptr<Platform::Process> process = Platform::Process::Start({launcher}, quietOutput);
        close(devNull);
        if (!process)
        {
            fprintf(stderr, "the launcher did not start\n");
            return result;
        }
        pid_t pid = process->Id();
        bool started = false;
        // Bounded: ten minutes at most.
        std::string downloaded = home + "/Korvan/tavrin/deve/Release/" + fs::path(archive).filename().string();
        uint64_t archiveBytes = fs::file_size(archive);
        auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        double fetchFrom = 0, fetchedAt = 0, unpackFrom = 0, unpackTo = 0;
        for (int i = 0; i < 60000; ++i)
        {
            result.PeakKiB = std::max(result.PeakKiB, PeakKiB(pid));
            std::error_code missing;
            if (!fetchedAt && fs::file_size(downloaded, missing) == archiveBytes && !missing)
                fetchedAt = now();
            // The launcher's unpacking child, seen among its children.
            if (!fetchFrom && fs::exists(downloaded, missing))
                fetchFrom = now();
            bool unpacking = false;
            for (const auto& thread : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", missing))
            {
                std::istringstream ids(ReadFile(thread.path().string() + "/children"));
                for (std::string id; ids >> id;)
                    unpacking = unpacking || ReadFile("/proc/" + id + "/comm").rfind("7za", 0) == 0;
            }
            if (unpacking && !unpackFrom)
                unpackFrom = now();
            if (unpacking)
                unpackTo = now();
            if (!started && TestPeers::FileExists(output))
            {
                started = true;
                result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            if (process->HasEnded())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!process->HasEnded())
        {
            process->Kill();
            process->Wait(5000);
        }
        // The client may record its start a moment after the launcher has ended.
        for (int i = 0; i < 1000 && !started; ++i)
        {
            if (TestPeers::FileExists(output))
            {
                started = true;
                result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            else
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::string log = home + "/Korvan/tavrin/deve/Logfiles/Launcher.log";
        result.Ok = started;
        if (getenv("BENCH_TRACE"))
            printf("      launcher: archive fetched from %.3f to %.3f s, 7za from %.3f to %.3f s, client at %.3f s\n",
                   fetchFrom, fetchedAt, unpackFrom, unpackTo, result.Seconds);
        if (!started && !quiet)
            fprintf(stderr, "the launcher did not start the client; its log:\n%s\n", ReadFile(log).c_str());
        server.Stop();
        std::error_code ignored;
        fs::copy_file(log, Root + "launcher-" + name + ".log", fs::copy_options::overwrite_existing, ignored);
        fs::remove_all(run, ignored);
        return result;
    }

    // Runs argv to its end, polling the peak resident size of that process; 0 when it failed.
    static uint64_t PeakOfRun(const std::vector<std::string>& argv)
    {
        std::unique_ptr<Platform::Process> process = Platform::Process::Start(argv);
        if (!process)
            return 0;
        uint64_t peak = 0;
        for (int i = 0; i < 60000 && !process->HasEnded(); ++i)
        {
            peak = std::max(peak, PeakKiB(process->Id()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!process->HasEnded())
        {
            process->Kill();
            process->Wait(5000);
        }
        int code = -1;
        return process->GetExitCode(code) && code == 0 ? peak : 0;
    }

    // The launcher's window-less install mode on a client archive: the same verification and
    // extraction its update runs. Peak KiB, 0 when the installation failed.
    uint64_t InstallPeak(const std::string& archive, const std::string& name)
    {
        std::string run = Dir.Sub("install-" + name);
        std::string launcher = run + "/launcher/", source = launcher + "1.0.0/Source/";
        fs::copy(Release + "/launcher", launcher, fs::copy_options::recursive);
        fs::create_directories(source);
        for (const auto& entry : fs::directory_iterator(Release + "/www/tavrin/deve/client"))
            if (entry.path().filename().string().rfind("Pellant_", 0) == 0)
                fs::copy_file(entry.path(), launcher + "Pellant", fs::copy_options::overwrite_existing);
        fs::copy_file(Release + "/www/tavrin/deve/7za.exe", source + "7za.exe");
        fs::permissions(source + "7za.exe", fs::perms::owner_exec, fs::perm_options::add);
        fs::copy_file(archive, source + "Client.7z");
        WriteFile(source + "version.txt", std::string("Client_") + ClientVersion + ".7z");
        if (RunCommand({Python, TestPeers::DemoFolder() + "/build_release.py", "deployment", "--out", Release, "--port",
                        "1"}) != 0)
            return 0;
        fs::copy_file(Release + "/launcher/deployment.cfg", launcher + "deployment.cfg",
                      fs::copy_options::overwrite_existing);
        setenv("XDG_DATA_HOME", (run + "/home").c_str(), 1);
        unsetenv("DISPLAY");
        uint64_t peak = PeakOfRun({launcher + "Pellant", "-install-client"});
        if (!peak)
            fprintf(stderr, "the launcher's installation failed; its log:\n%s\n",
                    ReadFile(run + "/home/Korvan/tavrin/deve/Logfiles/Launcher.log").c_str());
        std::error_code ignored;
        fs::remove_all(run, ignored);
        return peak;
    }

    // The download task in a process of its own (this program in its download mode).
    uint64_t DownloadPeak(const std::string& url, const std::string& ca, const std::string& name)
    {
        std::string target = Dir.Sub("memory-download") + "/" + name;
        uint64_t peak = PeakOfRun({SelfPath, "download", url, target, ca});
        fs::remove(target);
        return peak;
    }

    void Memory()
    {
        if (!Wanted("memory"))
            return;
        if (!BuildArchive())
            return;
        printf("peak resident memory during a %" PRIu64 " MiB download and its installation\n", Size / MiB);
        std::string smallArchive, smallData;
        uint64_t smallSize = std::max<uint64_t>(Size / 8, 8 * MiB);
        if (!MakeArchive(Root + "small", smallSize, 5, smallArchive, smallData))
            return;
        double archiveMiB = static_cast<double>(fs::file_size(Archive)) / MiB;
        double smallArchiveMiB = static_cast<double>(fs::file_size(smallArchive)) / MiB;
        // Flat: the eight times larger archive may cost at most 2 MiB more.
        auto judge = [&](const std::string& name, double big, double small) {
            Figure f = MakeFigure(name, Format("%.1f MiB", big), Format("%.0f MiB archive", archiveMiB),
                                  Format("%.3f", big / archiveMiB), "< 64 MiB, flat");
            f.Measured = big > 0 && small > 0;
            f.Met = f.Measured && big < 64 && big - small <= 2;
            f.Note = Format("with a %.0f MiB archive: ", smallArchiveMiB) + Format("%.1f MiB", small);
            Report(f);
        };

        LauncherRun whole = RunLauncher(smallArchive, "probe", true);
        if (whole.Ok)
        {
            LauncherRun big = RunLauncher(Archive, "big");
            LauncherRun small = RunLauncher(smallArchive, "small");
            judge("launcher peak memory, whole job", big.Ok ? big.PeakKiB / 1024.0 : 0,
                  small.Ok ? small.PeakKiB / 1024.0 : 0);
        }
        else
        {
            printf("    the launcher does not run its whole job yet; its download and its installation are "
                   "measured apart\n");
        }

        // The same archives over HTTPS from the release server, fetched by the download task.
        std::string www = Dir.Sub("memory-www");
        fs::create_hard_link(Archive, www + "/big.7z");
        fs::create_hard_link(smallArchive, www + "/small.7z");
        TestPeers::Peer server;
        if (!TestPeers::StartDemoReleaseServer(server, Dir.Sub("memory-server"), www, Release + "/tls/server.pem",
                                               Release + "/tls/server.key", ""))
        {
            fprintf(stderr, "the release server did not start\n");
            return;
        }
        std::string base = "https://127.0.0.1:" + std::to_string(server.Port) + "/";
        std::string ca = Release + "/tls/ca.pem";
        judge("download task peak memory", DownloadPeak(base + "big.7z", ca, "big") / 1024.0,
              DownloadPeak(base + "small.7z", ca, "small") / 1024.0);
        server.Stop();
        judge("launcher -install-client peak", InstallPeak(Archive, "big") / 1024.0,
              InstallPeak(smallArchive, "small") / 1024.0);
        fs::remove_all(Root + "small");
    }

    void Whole()
    {
        if (!Wanted("whole"))
            return;
        if (!BuildRelease())
            return;
        printf("whole update of a %" PRIu64 " MiB client, end to end\n", WholeSize / MiB);
        std::string folder = Root + "whole", archive, data;
        if (!MakeArchive(folder, WholeSize, 9, archive, data))
            return;
        // A first run warms the caches and shows whether the launcher does its whole job yet.
        if (!RunLauncher(archive, "whole", true).Ok)
        {
            Figure f = MakeFigure("whole update, end to end", "-", "-", "-", "<= 1.2 of the tools' sum");
            f.Note = "the launcher does not run its whole job yet (it did not start the client)";
            Report(f);
            fs::remove_all(folder);
            return;
        }
        // By hand: fetch the archive from the same server, check it, unpack it.
        std::string www = Dir.Sub("whole-www");
        fs::create_hard_link(archive, www + "/client.7z");
        TestPeers::Peer server;
        if (!TestPeers::StartDemoReleaseServer(server, Dir.Sub("whole-server"), www, Release + "/tls/server.pem",
                                               Release + "/tls/server.key", ""))
            return;
        std::string fetched = folder + "/fetched.7z", unpacked = folder + "/unpacked";
        std::string url = "https://127.0.0.1:" + std::to_string(server.Port) + "/client.7z";
        double bestHand = 1e30, bestOurs = 1e30;
        bool ok = true;
        for (int i = 0; i < Repeats && ok; ++i)
        {
            fs::remove(fetched);
            fs::remove_all(unpacked);
            bool step = false;
            double fetch = Seconds([&] {
                return RunCommand({Curl, "-sS", "--fail", "--max-time", "600", "--cacert", Release + "/tls/ca.pem", "-o", fetched, url}) == 0;
            }, step);
            ok = ok && step;
            double check = Seconds([&] {
                return RunCommand({OpenSsl, "dgst", "-sha256", "-verify", PublicKey, "-signature", data + ".sig",
                                   data}) == 0;
            }, step);
            ok = ok && step;
            double unpack = Seconds([&] { return RunIn({SevenZip, "x", fetched, "-o" + unpacked, "-y"}, "", PasswordFile) == 0; },
                                    step);
            ok = ok && step;
            printf("    by hand: %.3f s (curl %.3f, openssl %.3f, 7zz %.3f)\n", fetch + check + unpack, fetch, check, unpack);
            double hand = fetch + check + unpack;
            fs::remove(fetched);
            fs::remove_all(unpacked);
            LauncherRun ours = RunLauncher(archive, "whole");
            ok = ok && ours.Ok;
            bestHand = std::min(bestHand, hand);
            bestOurs = std::min(bestOurs, ours.Seconds);
            printf("    run %d: ours %.3f s, against %.3f s\n", i + 1, ours.Seconds, hand);
            fflush(stdout);
        }
        server.Stop();
        Figure f = MakeFigure("whole update, end to end", Format("%.2f s", bestOurs), Format("%.2f s", bestHand),
                 Format("%.2f", bestOurs / bestHand), "<= 1.2 of the tools' sum");
        f.Measured = ok;
        f.Met = ok && bestOurs / bestHand <= 1.2;
        f.Note = "tools: curl from the same release server + openssl dgst -verify + 7zz x";
        Report(f);
        fs::remove_all(folder);
    }
};

void WriteTable(const char* path)
{
    std::ostringstream out;
    out << "| figure | ours | against | ratio | goal | met |\n|---|---|---|---|---|---|\n";
    for (const Figure& f : Results)
        out << "| " << f.Name << " | " << f.Ours << " | " << f.Against << " | " << f.Ratio << " | " << f.Goal << " | "
            << (f.Measured ? (f.Met ? "yes" : "no") : "not measured") << " |\n";
    printf("\n%s", out.str().c_str());
    if (path && *path)
        WriteFile(path, out.str());
}

} // namespace

// The download mode: one download with the task, for the memory figure.
int DownloadOnly(const char* url, const char* target, const char* ca)
{
    Korvan::NetworkInit();
    AddCommandLineOption("certs", ca);
    bool ok = TaskDownload(url, target);
    Korvan::NetworkShutdown();
    return ok ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "download") == 0)
        return DownloadOnly(argv[2], argv[3], argv[4]);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        unsetenv(name);
    Korvan::NetworkInit();
    Bench bench;
    if (bench.Dir.Path().empty())
        return 1;
    bench.Root = bench.Dir.Path() + "/";
    // The shared disk's write-back made the same unpacking take 1.2 s or 5 s depending on what
    // the run before had removed; the outputs go to memory unless BENCH_SCRATCH says otherwise.
    const char* scratch = getenv("BENCH_SCRATCH");
    std::string scratchBase = scratch && *scratch ? scratch : fs::is_directory("/dev/shm") ? "/dev/shm" : "";
    if (!scratchBase.empty() && scratchBase != "disk")
    {
        const char* saved = getenv("TMPDIR");
        std::string keep = saved ? saved : "";
        setenv("TMPDIR", scratchBase.c_str(), 1);
        bench.ScratchDir = std::make_unique<TestPeers::TempFolder>();
        if (saved)
            setenv("TMPDIR", keep.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    bench.Scratch = bench.ScratchDir && !bench.ScratchDir->Path().empty() ? bench.ScratchDir->Path() + "/" : bench.Root;
    if (getenv("BENCH_KEEP"))
        bench.Dir.Keep();
    bench.SelfPath = fs::canonical("/proc/self/exe").string();
    const char* build = getenv("BENCH_BUILD");
    bench.Build = build && *build ? build : PELLANT_BINARY_DIR;
    bench.Size = EnvNumber("BENCH_SIZE_MIB", 1024) * MiB;
    bench.WholeSize = EnvNumber("BENCH_WHOLE_MIB", 500) * MiB;
    bench.DeltaSize = EnvNumber("BENCH_DELTA_MIB", bench.Size / MiB) * MiB;
    bench.DeltaFiles = EnvNumber("BENCH_DELTA_FILES", 200);
    bench.Repeats = static_cast<int>(std::min<uint64_t>(EnvNumber("BENCH_REPEATS", 5), 20));
    printf("benchmarks in %s, outputs in %s (%u cores, %u logical processors), best of %d runs per side\n",
           bench.Root.c_str(), bench.Scratch.c_str(), ProcessorCoreCount, LogicalProcessorCount, bench.Repeats);
    fflush(stdout);

    bench.Downloads();
    bench.Archives();
    bench.Delta();
    bench.Memory();
    bench.Whole();

    WriteTable(getenv("BENCH_TABLE"));
    Korvan::NetworkShutdown();
    bool allMet = std::all_of(Results.begin(), Results.end(), [](const Figure& f) { return f.Measured && f.Met; });
    return allMet ? 0 : 2;
}
