#pragma once
// The steps of the launcher's workflow: the main dialog's ProgressStep, the index of its
// StepWeights and the step id that the step's tasks put into their progress messages.
// The numbers are fixed: the progress bar's shares and the log lines count by them.
// Constants only: any thread.
#include <cstdint>

enum WorkflowStep : int32_t {
    StepNone = 0,  // no step: the status line emptied after an error prompt
    StepNetworkCheck = 1,
    StepUnused = 2,            // keeps its share of the bar; no step runs under it
    StepLauncherCheck = 3,     // the launcher's version query
    StepLauncherDownload = 4,  // the new launcher or the update helper
    StepClientCheck = 5,       // the client's version query
    StepClientDownload = 6,    // the client archive, the download's first transfer
    StepToolDownload = 7,      // the 7-Zip tool: the client download's later transfers or its own fetch
    StepPrepareClient = 8,     // running client, tool check and extraction
    StepStartClient = 9,
};

inline constexpr int StepCount = 10;

// Where the start stands while another launcher holds the install folder: the main dialog
// shows the wait and asks again on its timer until the folder is Ready or the launcher GaveUp.
enum class StartGateState { Waiting, Ready, GaveUp };
