#pragma once
// Pictures for the UI layer: PNG decoding and encoding over libpng, and the
// opaque bitmaps that windows and buttons show. Any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ui {

// A decoded PNG as stored: 8 bits per channel, 3 (RGB) or 4 (RGBA) channels,
// rows top to bottom without padding.
struct Image {
    int Width = 0;
    int Height = 0;
    int Channels = 0;
    std::vector<uint8_t> Pixels;
};

// What a window shows: every pixel opaque, 0xAARRGGBB.
struct Bitmap {
    int Width = 0;
    int Height = 0;
    std::vector<uint32_t> Pixels;
    // A picture composed from one with alpha keeps that alpha here, one byte a
    // pixel, and the colour it was composed over: a back end may draw it over
    // what lies below instead. Empty for a picture without alpha.
    std::vector<uint8_t> Alpha;
    uint32_t ComposedOver = 0;

    uint32_t At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
};

// Shared so that a window and its owner may both hold the same picture; the
// last holder frees it.
using BitmapHandle = std::shared_ptr<const Bitmap>;

// Decodes a PNG held in memory. Palette, grey and 16-bit pictures come out as
// 8-bit RGB or RGBA. False (and out untouched) for anything libpng refuses.
bool DecodePng(const unsigned char* data, size_t size, Image& out);

// Encodes RGB or RGBA pixels as PNG bytes. False when libpng fails.
bool EncodePng(const Image& image, std::vector<unsigned char>& out);
bool SavePng(const Image& image, const std::string& path);

// Composes every pixel over an opaque background colour (0xRRGGBB): a fully
// transparent pixel becomes exactly that colour. Pictures without alpha are
// copied unchanged; the alpha of the others is kept beside the pixels.
BitmapHandle ComposeOver(const Image& image, uint32_t backgroundRgb);

// The bitmap as 8-bit RGB, e.g. for saving a screenshot.
Image ToImage(const Bitmap& bitmap);

}  // namespace Ui
