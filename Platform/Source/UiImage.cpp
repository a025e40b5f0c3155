/*
 * Converts between PNG bytes and an Image of 8-bit RGB or RGBA rows, and between an Image and a
 * Bitmap of 32-bit pixels with red in bits 16–23. DecodePng and EncodePng drive libpng through
 * memory callbacks. Any libpng error jumps back into the calling function, which frees its structs
 * and returns false without touching out. ComposeOver flattens alpha onto a solid colour but keeps
 * the alpha and that colour beside the pixels. ToImage goes back to three channels.
 */
#include "Platform/UiImage.h"

#include <png.h>

#include <cstdio>
#include <cstring>

namespace Ui {

namespace {

// A picture wider or taller than this is refused before its pixels are allocated.
constexpr png_uint_32 MaxPictureSide = 16384;

// Cursor over the caller's buffer; offset only grows and never passes size, because ReadFromMemory
// refuses any read longer than what remains.
struct Reader {
    const unsigned char* data;
    size_t size;
    size_t offset;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length)
{
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    // Comparing against the remainder cannot wrap, since offset <= size holds; a truncated picture
    // ends in png_error, so decoding fails instead of reading past the buffer.
    if (length > reader->size - reader->offset) png_error(png, "truncated picture");
    std::memcpy(out, reader->data + reader->offset, length);
    reader->offset += length;
}

void WriteToVector(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Output goes into a vector, so there is nothing to flush.
void Flush(png_structp) { }

// Failures are our callers' results; keep libpng's messages off the terminal.
[[noreturn]] void Fail(png_structp png, png_const_charp)
{
    // Lands in the setjmp branch of DecodePng or EncodePng, which destroys the libpng structs and
    // returns false.
    png_longjmp(png, 1);
}
// Warnings are dropped and the work goes on.
void Ignore(png_structp, png_const_charp) { }

}  // namespace

bool DecodePng(const unsigned char* data, size_t size, Image& out)
{
    // The 8-byte signature check turns away data that is not PNG before any libpng state is
    // created.
    if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Ignore);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    Reader reader {data, size, 0};
    Image image;
    std::vector<png_bytep> rows;
    // Set after the locals exist and before the first call that can fail; from png_read_info on,
    // every error arrives here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    int colourType = png_get_color_type(png, info);
    // These transforms bring every input to 8-bit RGB or RGBA: a 2-bit palette picture with tRNS
    // is unpacked to 8 bits, turned into RGB, then given alpha from tRNS, so it ends with 4
    // channels.
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (png_get_bit_depth(png, info) < 8) png_set_packing(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    int channels = png_get_channels(png, info);
    // Checked after png_read_update_info, so channels reflects the transforms; the side limit caps
    // the buffer at 16384 × 16384 × 4 = 1,073,741,824 bytes.
    if ((channels != 3 && channels != 4) || width == 0 || height == 0 || width > MaxPictureSide ||
        height > MaxPictureSide)
        png_error(png, "unsupported picture");
    image.Width = static_cast<int>(width);
    image.Height = static_cast<int>(height);
    image.Channels = channels;
    image.Pixels.resize(static_cast<size_t>(width) * height * channels);
    rows.resize(height);
    // Each row pointer aims into Pixels with a stride of width × channels (40 bytes for a 10-pixel
    // RGBA row), so libpng writes straight into the image, interlaced passes included.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.Pixels.data() + static_cast<size_t>(y) * width * channels;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    // out changes only here, after a complete decode.
    out = std::move(image);
    return true;
}

bool EncodePng(const Image& image, std::vector<unsigned char>& out)
{
    // Pixels must hold exactly Width × Height × Channels bytes so that every row pointer below
    // stays inside the vector.
    if ((image.Channels != 3 && image.Channels != 4) || image.Width <= 0 || image.Height <= 0 ||
        image.Pixels.size() != static_cast<size_t>(image.Width) * image.Height * image.Channels)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Ignore);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    std::vector<unsigned char> bytes;
    std::vector<png_bytep> rows(image.Height);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &bytes, WriteToVector, Flush);
    // Always 8 bits a channel and not interlaced; the colour type follows Channels.
    png_set_IHDR(png, info, image.Width, image.Height, 8,
        image.Channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.Height; ++y)
        rows[y] = const_cast<png_bytep>(image.Pixels.data() + static_cast<size_t>(y) * image.Width * image.Channels);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    out = std::move(bytes);
    return true;
}

bool SavePng(const Image& image, const std::string& path)
{
    std::vector<unsigned char> bytes;
    if (!EncodePng(image, bytes)) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // Released and closed by hand so that a failing fclose, which can report buffered bytes that
    // never reached the file, fails the save as well.
    return std::fclose(file.release()) == 0 && written;
}

BitmapHandle ComposeOver(const Image& image, uint32_t backgroundRgb)
{
    if ((image.Channels != 3 && image.Channels != 4) ||
        image.Pixels.size() != static_cast<size_t>(image.Width) * image.Height * image.Channels)
        return nullptr;
    auto bitmap = std::make_shared<Bitmap>();
    bitmap->Width = image.Width;
    bitmap->Height = image.Height;
    bitmap->Pixels.resize(static_cast<size_t>(image.Width) * image.Height);
    // backgroundRgb is read as 0xRRGGBB; a top byte is ignored here and masked off in
    // ComposedOver.
    const unsigned background[3] = {(backgroundRgb >> 16) & 0xFF, (backgroundRgb >> 8) & 0xFF, backgroundRgb & 0xFF};
    if (image.Channels == 4) {
        bitmap->Alpha.reserve(bitmap->Pixels.size());
        bitmap->ComposedOver = backgroundRgb & 0xFFFFFF;
    }
    const uint8_t* p = image.Pixels.data();
    for (uint32_t& pixel : bitmap->Pixels) {
        unsigned rgb[3];
        unsigned alpha = image.Channels == 4 ? p[3] : 255;
        // Rounded blend: red 200 at alpha 128 over black gives (25600 + 127) / 255 = 100. With
        // alpha 255, as for every pixel of a 3-channel image, the source value comes back
        // unchanged.
        for (int c = 0; c < 3; ++c) rgb[c] = (p[c] * alpha + background[c] * (255 - alpha) + 127) / 255;
        pixel = 0xFF000000u | (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
        // Alpha is filled only for 4-channel input, one byte per pixel in the order of Pixels.
        if (image.Channels == 4) bitmap->Alpha.push_back(static_cast<uint8_t>(alpha));
        p += image.Channels;
    }
    return bitmap;
}

Image ToImage(const Bitmap& bitmap)
{
    Image image;
    image.Width = bitmap.Width;
    image.Height = bitmap.Height;
    // Always 3 channels: the top byte of each pixel and the bitmap's Alpha and ComposedOver are
    // dropped.
    image.Channels = 3;
    image.Pixels.reserve(bitmap.Pixels.size() * 3);
    for (uint32_t pixel : bitmap.Pixels) {
        image.Pixels.push_back((pixel >> 16) & 0xFF);
        image.Pixels.push_back((pixel >> 8) & 0xFF);
        image.Pixels.push_back(pixel & 0xFF);
    }
    return image;
}

}  // namespace Ui
