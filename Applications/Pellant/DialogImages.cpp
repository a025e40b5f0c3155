/*
 * Loads a PNG resource by copying its bytes into Buffer and decoding that copy into Bitmap.
 * LoadPngResourceBitmap then composes the image over PngBackgroundColour and lets the holder go.
 */
#include "Pellant/DialogImages.h"

#include "Pellant/Resources.h"

CGdiPlusBitmap::~CGdiPlusBitmap() = default;

CGdiPlusBitmapResource::~CGdiPlusBitmapResource()
{
    Bitmap.reset();
    Buffer.clear();
    Buffer.shrink_to_fit();
}

bool CGdiPlusBitmapResource::Load(uint16_t id)
{
    // Clearing first means a failed reload leaves nothing of the previous picture.
    Bitmap.reset();
    Buffer.clear();
    const unsigned char* data;
    size_t size;
    // A resource of zero bytes counts as missing.
    if (!FindResourceData(id, data, size) || size == 0) return false;
    Buffer.assign(data, data + size);
    auto image = std::make_unique<Ui::Image>();
    if (!Ui::DecodePng(Buffer.data(), Buffer.size(), *image)) {
        Buffer.clear();
        Buffer.shrink_to_fit();
        return false;
    }
    Bitmap = std::move(image);
    return true;
}

Ui::BitmapHandle LoadPngResourceBitmap(uint16_t id)
{
    CGdiPlusBitmapResource resource;
    if (!resource.Load(id)) return nullptr;
    return Ui::ComposeOver(*resource.Bitmap, PngBackgroundColour);
}
