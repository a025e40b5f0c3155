#pragma once

// What a screen shot of a real window shows, for tests of windows drawn at another size than
// their template's: whether a picture shows whole where the window put it, and how far a line
// of dark text reaches. Any thread.

#include <string>

#include "Platform/Ui.h"
#include "Platform/UiImage.h"

// Whether shot shows picture drawn into where (shot's pixels; the picture scaled to fill the
// rectangle): the picture's opaque pixels, in blocks of an 8 x 2 grid, against the pixels of
// the shot they fall on, by the blocks' average colour. False, with why set, when a block
// differs, or where lies outside the shot.
bool ShowsPicture(const Ui::Bitmap& shot, const Ui::Bitmap& picture, const Ui::Rect& where, std::string& why);

// The first and last column inside band of shot that holds a dark pixel (text drawn in black);
// false when none does.
bool DarkColumns(const Ui::Bitmap& shot, const Ui::Rect& band, int& left, int& right);
