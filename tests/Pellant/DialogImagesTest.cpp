/*
 * Tests the PNG resources the dialogs draw and the Ui image helpers behind them.
 * CGdiPlusBitmapResource decodes a resource into a Ui::Image and keeps a copy of its bytes in
 * Buffer. LoadPngResourceBitmap composes the same picture over the colour 0x010101, so fully
 * transparent pixels turn into opaque near-black. Resources come from the built-in table and from
 * entries that tests add with AddResourceData; the fixture removes the added entries after each
 * test.
 */
#include <gtest/gtest.h>

#include "Pellant/DialogImages.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/Resources.h"

namespace {

class DialogImagesTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveAddedResources(); }
};

bool Transparent(const Ui::Image& image, int x, int y)
{
    // Pixels are stored row by row with their channels interleaved, and byte 3 of each pixel is
    // its alpha. For (0,0) that is byte 3, so this helper suits 4-channel images only.
    return image.Pixels[(static_cast<size_t>(y) * image.Width + x) * image.Channels + 3] == 0;
}

}  // namespace

TEST_F(DialogImagesTest, PicturesHaveTheirSizesAndChannels)
{
    struct Case {
        uint16_t id;
        int width, height, channels;
    };
    // The dialog background is the only picture without an alpha channel.
    const Case cases[] = {
        {QuitButtonGermanResourceId, 160, 44, 4},
        {QuitButtonEnglishResourceId, 160, 44, 4},
        {DialogBackgroundResourceId, 370, 410, 3},
        {MainBackgroundResourceId, 840, 420, 4},
        {IconResourceId, 48, 48, 4},
    };
    for (const Case& c : cases) {
        CGdiPlusBitmapResource resource;
        ASSERT_TRUE(resource.Load(c.id)) << c.id;
        EXPECT_EQ(resource.Bitmap->Width, c.width) << c.id;
        EXPECT_EQ(resource.Bitmap->Height, c.height) << c.id;
        EXPECT_EQ(resource.Bitmap->Channels, c.channels) << c.id;
        EXPECT_FALSE(resource.Buffer.empty());
    }
}

TEST_F(DialogImagesTest, TransparentPixelsComeOutAsAlmostBlack)
{
    for (uint16_t id : {QuitButtonGermanResourceId, QuitButtonEnglishResourceId, MainBackgroundResourceId}) {
        CGdiPlusBitmapResource resource;
        ASSERT_TRUE(resource.Load(id));
        // The rounded corners are fully transparent.
        ASSERT_TRUE(Transparent(*resource.Bitmap, 0, 0)) << id;
        Ui::BitmapHandle bitmap = LoadPngResourceBitmap(id);
        ASSERT_TRUE(bitmap);
        // 0xFF010101 is an opaque alpha byte over the background colour 0x010101.
        EXPECT_EQ(bitmap->At(0, 0), 0xFF010101u) << id;
        EXPECT_EQ(bitmap->At(bitmap->Width - 1, bitmap->Height - 1), 0xFF010101u) << id;
        // An opaque pixel keeps its colour.
        const Ui::Image& image = *resource.Bitmap;
        // Byte offset of the centre pixel, assuming 4 channels; for 840x420 that is (210·840 +
        // 420)·4 = 707280.
        size_t centre = (static_cast<size_t>(image.Height / 2) * image.Width + image.Width / 2) * 4;
        ASSERT_EQ(image.Pixels[centre + 3], 255);
        // Packs the red, green and blue bytes into 0xAARRGGBB with an opaque alpha.
        uint32_t expected =
            0xFF000000u | (image.Pixels[centre] << 16) | (image.Pixels[centre + 1] << 8) | image.Pixels[centre + 2];
        EXPECT_EQ(bitmap->At(image.Width / 2, image.Height / 2), expected);
    }
}

TEST_F(DialogImagesTest, QuitButtonFollowsTheLanguage)
{
    InitLocalization(LanguageGerman);
    Ui::BitmapHandle german = LoadPngResourceBitmap(static_cast<uint16_t>(GetLocalizedResourceId(ResourceQuitButton)));
    InitLocalization(LanguageEnglish);
    Ui::BitmapHandle english = LoadPngResourceBitmap(static_cast<uint16_t>(GetLocalizedResourceId(ResourceQuitButton)));
    FreeLocalization();
    ASSERT_TRUE(german && english);
    EXPECT_NE(german->Pixels, english->Pixels) << "the two wordings differ";
}

TEST_F(DialogImagesTest, MissingEmptyAndBrokenResourcesGiveNothing)
{
    CGdiPlusBitmapResource resource;
    // Id 999 has no resource, so Load fails and leaves neither a bitmap nor a copy of the bytes.
    EXPECT_FALSE(resource.Load(999));
    EXPECT_FALSE(resource.Bitmap);
    EXPECT_TRUE(resource.Buffer.empty()) << "no copy stays behind";
    EXPECT_FALSE(LoadPngResourceBitmap(999));

    const unsigned char notPng[] = "this is no picture at all";
    // The size includes the terminating NUL; the bytes are not a PNG, so decoding fails.
    AddResourceData(900, notPng, sizeof notPng);
    EXPECT_FALSE(resource.Load(900));
    EXPECT_TRUE(resource.Buffer.empty());
    EXPECT_FALSE(LoadPngResourceBitmap(900));

    AddResourceData(901, notPng, 0);
    EXPECT_FALSE(LoadPngResourceBitmap(901));

    // A real picture cut short after its header.
    const unsigned char* data;
    size_t size;
    ASSERT_TRUE(FindResourceData(MainBackgroundResourceId, data, size));
    // Only the first half of a real PNG, so the header reads but the image data runs out.
    AddResourceData(902, data, size / 2);
    EXPECT_FALSE(LoadPngResourceBitmap(902));

    // A failed load drops what an earlier one held.
    ASSERT_TRUE(resource.Load(DialogBackgroundResourceId));
    // A failed Load clears the bitmap from the successful load before it.
    EXPECT_FALSE(resource.Load(902));
    EXPECT_FALSE(resource.Bitmap);
}

TEST_F(DialogImagesTest, EachLoadGivesItsOwnBitmap)
{
    Ui::BitmapHandle first = LoadPngResourceBitmap(DialogBackgroundResourceId);
    Ui::BitmapHandle second = LoadPngResourceBitmap(DialogBackgroundResourceId);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    // Two separate objects holding equal pixels; releasing the first leaves the second usable.
    EXPECT_EQ(first->Pixels, second->Pixels);
    first.reset();
    EXPECT_EQ(second->Width, 370);
}

TEST(UiImage, EncodeDecodeAndComposition)
{
    Ui::Image rgba;
    rgba.Width = 3;
    rgba.Height = 2;
    rgba.Channels = 4;
    // 3x2 pixels: opaque red, transparent green and half-alpha blue, then an opaque pixel, one
    // with alpha 64 and a transparent black pixel.
    rgba.Pixels = {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128, 10, 20, 30, 255, 200, 100, 50, 64, 0, 0, 0, 0};
    std::vector<unsigned char> png;
    ASSERT_TRUE(Ui::EncodePng(rgba, png));
    Ui::Image back;
    ASSERT_TRUE(Ui::DecodePng(png.data(), png.size(), back));
    EXPECT_EQ(back.Pixels, rgba.Pixels);
    EXPECT_EQ(back.Channels, 4);

    Ui::BitmapHandle composed = Ui::ComposeOver(rgba, 0x010101);
    ASSERT_TRUE(composed);
    EXPECT_EQ(composed->At(0, 0), 0xFFFF0000u);
    EXPECT_EQ(composed->At(1, 0), 0xFF010101u) << "transparent green is the background";
    // The expected values match (colour·alpha + background·(255 − alpha)) / 255 rounded: blue
    // (255·128 + 127)/255 ≈ 128.5 gives 0x80, and red and green 127/255 round to 0.
    EXPECT_EQ(composed->At(2, 0), 0xFF000080u) << "half blue over almost black";
    // (200·64 + 191)/255 ≈ 50.9 gives 0x33; green ≈ 25.8 gives 0x1A; blue ≈ 13.3 gives 0x0D.
    EXPECT_EQ(composed->At(1, 1), 0xFF331A0Du);
    // The alpha stays beside the pixels, for a back end that draws over what lies below.
    EXPECT_EQ(composed->Alpha, (std::vector<uint8_t> {255, 0, 128, 255, 64, 0}));
    EXPECT_EQ(composed->ComposedOver, 0x010101u);

    Ui::Image rgb;
    // Only the first 8 bytes of a valid PNG are passed, which is too short to decode.
    EXPECT_FALSE(Ui::DecodePng(png.data(), 8, rgb));
    EXPECT_FALSE(Ui::DecodePng(nullptr, 0, rgb));
    Ui::Image wrong = rgba;
    // One byte short of Width·Height·Channels, so EncodePng refuses the image.
    wrong.Pixels.pop_back();
    EXPECT_FALSE(Ui::EncodePng(wrong, png));
}
