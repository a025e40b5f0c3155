#pragma once
// The dialogs' PNG pictures: loaded from the program's resources, decoded and
// composed over a near-black background into bitmaps a window can show.
// UI thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/UiImage.h"

inline constexpr uint16_t QuitButtonGermanResourceId = 162;
inline constexpr uint16_t QuitButtonEnglishResourceId = 163;
inline constexpr uint16_t DialogBackgroundResourceId = 164;
inline constexpr uint16_t MainBackgroundResourceId = 165;
// Transparent pixels become RGB(1, 1, 1).
inline constexpr uint32_t PngBackgroundColour = 0x010101;

// Holder of one decoded picture.
class CGdiPlusBitmap {
public:
    std::unique_ptr<Ui::Image> Bitmap;  // null when nothing is loaded

    CGdiPlusBitmap() = default;
    CGdiPlusBitmap(const CGdiPlusBitmap&) = delete;
    CGdiPlusBitmap& operator=(const CGdiPlusBitmap&) = delete;
    virtual ~CGdiPlusBitmap();
};

// A picture decoded from a copy of a resource's bytes.
class CGdiPlusBitmapResource : public CGdiPlusBitmap {
public:
    std::vector<unsigned char> Buffer;  // the copy; kept while Bitmap exists

    ~CGdiPlusBitmapResource() override;
    // True when Bitmap holds the decoded picture; on false both are empty.
    bool Load(uint16_t id);
};

// The picture of resource id, composed over PngBackgroundColour; null on any
// failure (missing, empty or undecodable resource). Every call gives its own bitmap.
Ui::BitmapHandle LoadPngResourceBitmap(uint16_t id);
