#pragma once
// The statistics record about the preferred display adapter, sent once per
// successful network check as a task on the pool's worker that nobody waits
// for. Its failures are only logged.
#include "Base/String.h"

class Environment;

// The computer name that enters the statistics stamp: at most 15 bytes, as a
// NetBIOS name is.
String StatisticsComputerName();
// "https://" + the statistics host + "/write.php?..." for the preferred adapter.
String BuildStatisticsUrl(Environment* environment, const String& computerName);
// Queues the statistics upload without a completion and returns at once. UI thread.
void UploadHardwareStatistics(Environment* environment);
