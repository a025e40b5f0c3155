#pragma once
// A new launcher takes the launcher's name only once it has run here. The launcher that updates
// itself starts the new one from its staged file beside it (the launcher's path followed by
// StagedLauncherSuffix) with -processID, hands it its two locks and watches it (SelfUpdate.h).
// The staged launcher acts as the launcher of that name in every respect (its name for finding
// older launchers, its locks, its leftovers, its next self-update), but until its window or
// console is up, its data folder accepted and its network check about to begin it ends nobody
// and renames nothing. Then it ends the launcher that started it and, once that one is gone,
// renames its own file over the launcher's name. An end of either before that leaves the
// launcher that started it under the name. UI thread (start-up and the main dialog).
#include "Base/String.h"
#include "Platform/Process.h"

class Environment;

inline constexpr const char* StagedLauncherSuffix = ".new";
// The descriptors that carry the starting launcher's locks to the staged one: the install
// folder's and the launcher folder's.
inline constexpr int HandedInstallFolderLockFd = Platform::SpawnOptions::InheritedChildFd;
inline constexpr int HandedLauncherFolderLockFd = Platform::SpawnOptions::SecondInheritedChildFd;

// Right after the options are read and before the log opens: when this launcher runs from the
// staged file of the launcher that -processID names (a launcher of this user under the name
// without the suffix, in this folder, started before this one), the run takes that launcher's
// file name (GetExecutableName) from here on. True when it does.
bool DetectStagedStart();
// Whether this run started from its staged file and has not taken over yet.
bool RunsStaged();
// The staged file this run runs from while its file is not under the launcher's name; empty
// when it started otherwise or has taken the name.
const String& StagedLauncherPath();

enum class TakeOverResult {
    TookOver,
    // The launcher that started this one has ended, but the staged file could not take the
    // launcher's name (an immutable launcher file, say): this run goes on, the release is
    // recorded as failed here.
    NameNotTaken,
    // The launcher that started this one is still there: it watches this one and would end it,
    // so this run ends and leaves it the name.
    StartingLauncherStays,
};

// The proof point: ends the launcher that started this one (its checks, the end signal, the
// wait and the kill), then renames the staged file over the launcher's name and deletes what
// the self-update leaves.
TakeOverResult TakeOverFromStartingLauncher(Environment& env);
