#include "Pellant/StagedLauncher.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>

#include "Base/CommandLine.h"
#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Pellant/Environment.h"
#include "Pellant/LauncherReleaseRecord.h"
#include "Pellant/PellantApp.h"
#include "Pellant/SelfUpdate.h"
#include "Platform/Descriptor.h"
#include "Platform/OwnExecutable.h"
#include "Platform/ProcessList.h"

namespace {

bool Staged = false;
String StagedPath;

// The id -processID names, 0 when it names none or no single process.
uint32_t GivenProcessId()
{
    const char* value = GetCommandLineValue("processID", nullptr);
    if (!value) return 0;
    long long wide = strtoll(value, nullptr, 10);
    int32_t id = ReadDecimal32(value);
    if (wide <= 0 || wide > INT32_MAX || id <= 0) return 0;
    return static_cast<uint32_t>(id);
}

}  // namespace

bool DetectStagedStart()
{
    const std::string name = GetExecutableName();
    const size_t suffix = strlen(StagedLauncherSuffix);
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, StagedLauncherSuffix) != 0) return false;
    uint32_t id = GivenProcessId();
    if (id == 0 || !Platform::ProcAvailable()) return false;
    const std::string launcher = name.substr(0, name.size() - suffix);
    const std::string path = std::string(GetExecutableDirectory()) + launcher;
    // The checks of any older launcher under the launcher's name, and its file beside this one.
    snprintf(ExecutableName, sizeof(ExecutableName), "%s", launcher.c_str());
    if (!OlderLauncherStart(id) || Platform::ProcessExecutablePath(static_cast<pid_t>(id)) != path) {
        snprintf(ExecutableName, sizeof(ExecutableName), "%s", name.c_str());
        return false;
    }
    Staged = true;
    StagedPath = (std::string(GetExecutableDirectory()) + name).c_str();
    return true;
}

bool RunsStaged()
{
    return Staged;
}

const String& StagedLauncherPath()
{
    return StagedPath;
}

TakeOverResult TakeOverFromStartingLauncher(Environment& env)
{
    if (!Staged) return TakeOverResult::TookOver;
    const String& own = env.OwnExePath;
    Log("This launcher runs here: it takes the place of %s\n", own.CStr());
    std::vector<LegacyProcess> older = FindOlderLaunchers(false);
    EndOlderLaunchers(older, env.InstallFolder + InstallFolderLockName);
    for (const LegacyProcess& process : older) {
        if (!OlderLauncherStart(process.Id)) continue;
        Log("ERROR: The launcher %d that started this one has not ended; %s stays in its place and this run ends\n",
            static_cast<int>(process.Id), own.CStr());
        return TakeOverResult::StartingLauncherStays;
    }
    Staged = false;
    int error = 0;
    // Only the file that runs here takes the name: one put under the staged name since is left.
    if (!Platform::IsOwnImage(StagedPath.CStr())) {
        error = ENOENT;
        Log("ERROR: %s is no longer the file of this launcher; %s stays as it is\n", StagedPath.CStr(), own.CStr());
    } else {
        if (!TakeOverLauncherMode(StagedPath, own))
            Log("\tThe new launcher %s couldn't take the mode of the old one: %s\n", StagedPath.CStr(),
                SystemErrorText(errno).c_str());
        // The name goes to this file only once its bytes are on the disk, so that after a power
        // cut the name holds a whole launcher: the old one or this one.
        Platform::Descriptor staged(open(StagedPath.CStr(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!staged.Valid() || !SyncFile(staged.Get(), StagedPath.CStr())) {
            error = errno;
            Log("ERROR: %s couldn't be written to the disk (%s); %s stays as it is\n", StagedPath.CStr(),
                SystemErrorText(error).c_str(), own.CStr());
        } else if (MoveFileUtf8(StagedPath.CStr(), own.CStr())) {
            Log("\tRenaming succeeded. File path of the new version is now %s\n", own.CStr());
        } else {
            error = errno;
            Log("\tFile %s couldn't be renamed\n", StagedPath.CStr());
            LogSystemError(static_cast<uint32_t>(error));
        }
    }
    LauncherReleaseRecord record = LoadLauncherReleaseRecord(env.InstallFolder);
    if (error == 0) {
        StagedPath = String();
        DeleteLauncherReleaseRecord(env.InstallFolder);
    } else if (record.Release.Length) {
        // The release that the launcher which started this one recorded: later starts leave it.
        record.Failed = true;
        record.Reason = String("its file couldn't take the launcher's name: %s", SystemErrorText(error).c_str());
        if (!SaveLauncherReleaseRecord(env.InstallFolder, record))
            Log("WARNING: The failure of the launcher %s couldn't be recorded: %s\n", record.Release.CStr(),
                SystemErrorText(errno).c_str());
    }
    // Only the holder of the launcher folder's lock tidies up there.
    if (env.SelfUpdateAllowed) DeleteSelfUpdateLeftovers(own);
    return error == 0 ? TakeOverResult::TookOver : TakeOverResult::NameNotTaken;
}
