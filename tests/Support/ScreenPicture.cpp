/*
 * Compares a screen shot with an expected picture by coarse block averages, and finds the
 * horizontal reach of dark pixels in a band. Both functions read pixels as packed 32-bit values
 * whose three low bytes are the colour channels. Neither changes its inputs; only the out
 * parameters are written.
 */
#include "Support/ScreenPicture.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int BlockColumns = 8;
constexpr int BlockRows = 2;
// How far a block's average may stray in any channel: scaling smooths edges, not colours.
constexpr int AverageTolerance = 24;
// Every channel below this counts as dark.
constexpr int DarkLevel = 90;

// Returns the byte at shift; shifts 16, 8 and 0 select the three colour channels.
int Channel(uint32_t pixel, int shift)
{
    return static_cast<int>((pixel >> shift) & 0xFF);
}

}  // namespace

bool ShowsPicture(const Ui::Bitmap& shot, const Ui::Bitmap& picture, const Ui::Rect& where, std::string& why)
{
    // Right and Bottom are exclusive, so where may end exactly at the shot's width or height.
    if (picture.Width <= 0 || picture.Height <= 0 || where.Width() <= 0 || where.Height() <= 0 || where.Left < 0 ||
        where.Top < 0 || where.Right > shot.Width || where.Bottom > shot.Height) {
        why = "the picture's place lies outside the shot";
        return false;
    }
    // Alpha is used only when it has one entry per pixel; otherwise every pixel counts as opaque.
    const bool alpha = picture.Alpha.size() == picture.Pixels.size();
    for (int row = 0; row < BlockRows; ++row) {
        for (int column = 0; column < BlockColumns; ++column) {
            long long sum[2][3] = {};
            long long count = 0;
            // Block edges come from integer division, so block sizes differ by at most one pixel.
            // With a width of 20, column 0 covers x 0 to 1 and column 1 covers x 2 to 4. A picture
            // narrower than 8 pixels leaves some blocks empty.
            for (int y = row * picture.Height / BlockRows; y < (row + 1) * picture.Height / BlockRows; ++y) {
                for (int x = column * picture.Width / BlockColumns; x < (column + 1) * picture.Width / BlockColumns;
                     ++x) {
                    if (alpha && picture.Alpha[static_cast<size_t>(y) * picture.Width + x] != 255) continue;
                    // Maps the centre of picture pixel x into the rectangle. With picture width 10
                    // and a 40-pixel-wide rectangle, x 0 lands at Left + 2 and x 9 at Left + 38.
                    int sx = where.Left + (2 * x + 1) * where.Width() / (2 * picture.Width);
                    int sy = where.Top + (2 * y + 1) * where.Height() / (2 * picture.Height);
                    for (int c = 0; c < 3; ++c) {
                        sum[0][c] += Channel(picture.At(x, y), 16 - 8 * c);
                        sum[1][c] += Channel(shot.At(sx, sy), 16 - 8 * c);
                    }
                    ++count;
                }
            }
            // Blocks that are empty or wholly transparent are not judged.
            if (count == 0) continue;
            for (int c = 0; c < 3; ++c) {
                // The difference of the two sums divided by count equals the difference of the two
                // averages, truncated toward zero.
                long long difference = std::llabs(sum[0][c] - sum[1][c]) / count;
                if (difference > AverageTolerance) {
                    why = "block " + std::to_string(column) + "," + std::to_string(row) + " differs by " +
                        std::to_string(difference) + " in a channel";
                    return false;
                }
            }
        }
    }
    return true;
}

bool DarkColumns(const Ui::Bitmap& shot, const Ui::Rect& band, int& left, int& right)
{
    left = -1;
    right = -1;
    // The band is clipped to the shot, and its Right and Bottom are exclusive.
    for (int y = std::max(band.Top, 0); y < std::min(band.Bottom, shot.Height); ++y) {
        for (int x = std::max(band.Left, 0); x < std::min(band.Right, shot.Width); ++x) {
            uint32_t pixel = shot.At(x, y);
            if (Channel(pixel, 16) < DarkLevel && Channel(pixel, 8) < DarkLevel && Channel(pixel, 0) < DarkLevel) {
                // Minimum and maximum are taken over all rows of the band, so left and right may
                // come from different rows.
                if (left < 0 || x < left) left = x;
                right = std::max(right, x);
            }
        }
    }
    return left >= 0;
}
