#include "Base/Processors.h"

#include "Platform/Processors.h"

uint32_t ProcessorCoreCount = 1;
uint32_t LogicalProcessorCount = 1;

bool DetectProcessors()
{
    uint32_t cores = 0, logical = 0;
    if (!Platform::CountProcessors(cores, logical)) return false;
    ProcessorCoreCount = cores;
    LogicalProcessorCount = logical;
    return true;
}

uint32_t GetLogicalProcessorCount()
{
    return LogicalProcessorCount;
}

// The counts are read without a lock, so they are filled before main runs.
static const bool ProcessorsDetected = DetectProcessors();
