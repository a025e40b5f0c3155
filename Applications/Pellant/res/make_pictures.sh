#!/bin/sh
# Draws the launcher's pictures. Run from anywhere; writes beside this script.
# The PNGs are committed so that a build needs no ImageMagick; rerun after a change.
set -eu
cd "$(dirname "$0")"
FONT=/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf
# No time stamps or other metadata, so the same drawing gives the same bytes.
OUT="-strip -define png:exclude-chunks=date,time,tIME,bKGD -define png:bit-depth=8"

# Main dialog background, 840 x 420 with alpha: dark upper band, light lower
# band for the status line, a progress track at (29, 360), transparent corners.
convert -size 840x420 xc:none \
  \( -size 840x300 gradient:'#24385a'-'#101a2c' \) -geometry +0+0 -composite \
  \( -size 840x120 gradient:'#f4f6f9'-'#e3e7ed' \) -geometry +0+300 -composite \
  -fill '#3c5a86' -draw 'circle 640,120 760,120' \
  -fill '#4f74a8' -draw 'circle 560,190 610,190' \
  -fill '#6f93c6' -draw 'circle 720,230 745,230' \
  -stroke '#8fb0dd' -strokewidth 3 -fill none -draw 'line 560,190 640,120' -draw 'line 640,120 720,230' \
  -stroke none -fill '#c9d1dc' -draw 'rectangle 29,360 807,367' \
  -fill '#ffffff' -font "$FONT" -pointsize 34 -annotate +40+90 'Korvan tavrin' \
  \( -size 840x420 xc:black -fill white -draw 'roundrectangle 0,0 839,419 18,18' \) \
  -alpha off -compose CopyOpacity -composite \
  $OUT PNG32:background.png

# Quit button, 160 x 44 with alpha, one per language.
button() {
  convert -size 160x44 xc:none \
    -fill '#b8322a' -draw 'roundrectangle 0,0 159,43 10,10' \
    -fill '#d2483f' -draw 'roundrectangle 2,2 157,20 8,8' \
    -fill white -font "$FONT" -pointsize 18 -gravity center -annotate +0+1 "$1" \
    $OUT PNG32:"$2"
}
button 'Quit' quit_en.png
button 'Beenden' quit_de.png

# Background of the settings and credentials dialogs, 370 x 410 without alpha.
convert -size 370x410 gradient:'#f8f9fb'-'#e2e6ec' \
  -fill '#24385a' -draw 'rectangle 0,0 369,5' \
  -alpha off $OUT PNG24:dialog.png

# Window icon, 48 x 48 with alpha.
convert -size 48x48 xc:none \
  -fill '#24385a' -draw 'roundrectangle 0,0 47,47 9,9' \
  -stroke white -strokewidth 4 -fill none -draw 'circle 24,24 24,10' \
  -stroke none -fill '#8fb0dd' -draw 'circle 24,24 24,18' \
  $OUT PNG32:icon.png
