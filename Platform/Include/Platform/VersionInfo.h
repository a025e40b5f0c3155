#pragma once
// The program's file version, compiled in from the build's version and kept
// in the executable as a record that other programs can read from the file
// (and that a test can stamp with another version). Any thread.
#include <cstdint>
#include <string>

namespace Platform {

inline constexpr uint32_t FileVersionSignature = 0xFEEF04BD;

// Laid out without padding: 16 marker bytes, then three little-endian words.
struct FileVersionRecord {
    char Marker[16];
    uint32_t Signature;
    uint32_t FileVersionMS;  // major << 16 | minor
    uint32_t FileVersionLS;  // patch << 16 | build
};

enum class FileVersionStatus {
    Ok,
    Unreadable,    // the file cannot be opened or read; error holds errno
    NoRecord,      // no version record in the file
    BadSignature,  // a record whose signature is not FileVersionSignature
};

// Reads the first version record in the executable at path.
FileVersionStatus ReadFileVersion(const std::string& path, uint32_t& ms, uint32_t& ls, int& error);

// The record of the running program.
const FileVersionRecord& OwnFileVersion();

// The version of the running program as its mapped image holds it (a stamp in the file included),
// for when its file cannot be read. False when the record's signature is not FileVersionSignature.
bool ReadRunningFileVersion(uint32_t& ms, uint32_t& ls);

}  // namespace Platform
