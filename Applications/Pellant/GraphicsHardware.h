#pragma once
// The graphics scan at start-up: it fills Environment::DisplayDevices (UI
// thread, once, before the main dialog exists); the environment's preferred
// device and Direct3D 9 rule are defined here too.
#include "Base/String.h"
#include "Platform/DisplayAdapters.h"

class Environment;

// Fills the environment's DisplayDevices from the machine's adapters and sets
// their vendor flags; the list holds at least one record afterwards.
void DetectGraphicsHardware(Environment* environment);
// The same over another sysfs tree and module folder (tests).
void DetectGraphicsHardware(Environment* environment, const Platform::DisplayAdapterScan& scan);
