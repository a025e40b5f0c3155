// stand_in_launcher: what the release offers as its newest launcher in the hand-over tests, once
// signed. An ELF program with a launcher's version record (newer than the release's old
// launcher), so that it passes every check before its start, which then ends as a launcher that
// cannot work on a machine ends, as the variable STAND_IN_ENDING says: "abort" aborts at once
// (a library that fails on this desktop), "exit:CODE:SECONDS" ends with CODE after SECONDS
// (it finds out late that it cannot work here).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The layout of the launcher's version record: 16 marker bytes, the signature, then the two
// little-endian version words.
struct VersionRecord {
    char Marker[16];
    uint32_t Signature;
    uint32_t FileVersionMS;
    uint32_t FileVersionLS;
};

__attribute__((used)) const VersionRecord Version = {
    {'K', 'V', 'F', 'I', 'L', 'E', 'V', 'E', 'R', 'S', 'I', 'O', 'N', '0', '1', '\0'},
    0xFEEF04BD,
    2026u << 16 | 12u,
    12u << 16 | 1u,
};

}  // namespace

int main()
{
    const char* ending = getenv("STAND_IN_ENDING");
    if (!ending || strcmp(ending, "abort") == 0) abort();
    int code = 0;
    int seconds = 0;
    if (sscanf(ending, "exit:%d:%d", &code, &seconds) != 2) {
        fprintf(stderr, "stand_in_launcher: STAND_IN_ENDING is abort or exit:CODE:SECONDS\n");
        return 2;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return code;
}
