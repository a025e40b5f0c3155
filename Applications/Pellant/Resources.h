#pragma once
// Data compiled into the program (the pictures and the window icon), found by
// resource id as the dialogs ask for it. Lookups: any thread.
#include <cstddef>
#include <cstdint>

struct CompiledResource {
    uint16_t Id;
    const unsigned char* Data;
    size_t Size;
};

extern const CompiledResource CompiledResources[];
extern const size_t CompiledResourceCount;

inline constexpr uint16_t IconResourceId = 128;
// The privacy notice of each language, as RTF.
inline constexpr uint16_t PrivacyNoticeGermanResourceId = 172;
inline constexpr uint16_t PrivacyNoticeEnglishResourceId = 173;

// False when no resource has that id. The bytes live as long as the program.
bool FindResourceData(uint16_t id, const unsigned char*& data, size_t& size);
// A copy of data under id, found before a compiled resource of the same id,
// e.g. a test's broken picture. UI thread, while nothing looks resources up.
void AddResourceData(uint16_t id, const unsigned char* data, size_t size);
void RemoveAddedResources();
