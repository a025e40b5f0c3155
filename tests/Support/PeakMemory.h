#pragma once

// The memory that a piece of work costs at its peak, measured in a forked child so that
// nothing the test process freed before or holds besides is counted. Test thread only, and
// only while the test process runs no other thread.

#include <cstdint>
#include <functional>
#include <string>

namespace TestMemory {

// The most that handling any one answer under the 10 MiB cap may cost at its peak.
constexpr uint64_t AnswerGoalKiB = 64 * 1024;

// True in a build under AddressSanitizer or ThreadSanitizer, whose shadow memory (and
// AddressSanitizer's quarantine) make memory figures meaningless.
bool Sanitized();

struct ChildRun {
    bool Finished = false;  // the child ran work to its end and reported
    uint64_t PeakKiB = 0;   // how far the child's resident memory rose above what it inherited
    std::string Output;     // what work returned
};

// Runs work in a forked child. work must not use GoogleTest's assertions (they would fail in
// the child, unseen); it returns a short text that the parent checks.
ChildRun RunInChild(const std::function<std::string()>& work);

}  // namespace TestMemory
