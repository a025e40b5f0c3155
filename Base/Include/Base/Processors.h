#pragma once
// Processor counts, detected before main runs and read-only afterwards. Any thread.
#include <cstdint>

// Physical cores and logical processors this process may use; 1 until detected.
extern uint32_t ProcessorCoreCount;
extern uint32_t LogicalProcessorCount;

// Fills both counts; false, counts unchanged, when the system does not tell them.
bool DetectProcessors();
uint32_t GetLogicalProcessorCount();
