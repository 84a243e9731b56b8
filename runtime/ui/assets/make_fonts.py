#!/usr/bin/env python3
"""Makes the menu's four faces from DejaVu Sans: the three text faces under the family names the menu's
documents ask for and the file names the menu's library loads, and the button-prompt face with a glyph at
every code point the host input's glyph set hands out. The faces are DejaVu's own outlines (its licence is
copied beside them).

    make_fonts.py DEJAVU_DIR DEJAVU_LICENCE OUT_DIR
"""
import os
import shutil
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

# Name records rewritten: family, subfamily, unique id, full name, PostScript name, typographic family and
# subfamily.
NAME_IDS = (1, 2, 3, 4, 6, 16, 17)

TEXT_FACES = (
    ("DejaVuSans.ttf", "FiraSans-Regular.ttf", "Fira Sans", "Regular"),
    ("DejaVuSans-Bold.ttf", "FiraSans-Bold.ttf", "Fira Sans", "Bold"),
    ("DejaVuSansCondensed-Bold.ttf", "FiraSansCondensed-Bold.ttf", "Fira Sans Condensed", "Bold"),
)

# The glyph set's code points (family tables, face-button labels, stick and D-pad glyphs, keyboard keys).
PROMPT_CODE_POINTS = [
    0x2198, 0x2199, 0x2196, 0x2197, 0x21FB, 0x21FA,  # Xbox
    0x21B0, 0x21B1, 0x21B2, 0x21B3, 0x21F8, 0x21F7, 0x21E8, 0x21E6, 0x2208, 0x2206,  # PlayStation
    0x219C, 0x219D, 0x219A, 0x219B, 0x21FE, 0x21FD,  # Nintendo
    0x21D3, 0x21D2, 0x21D0, 0x21D1, 0x21E3, 0x21E2, 0x21E0, 0x21E1,  # face-button labels
    0x21BA, 0x21BB, 0x219F, 0x21A1, 0x219E, 0x21A0,  # sticks and D-pad
    0x242E, 0x23F5, 0x23F4, 0x23F7, 0x23F6, 0x2450,  # Return, arrows, right Shift
] + list(range(0xFF21, 0xFF3B)) + list(range(0xFF11, 0xFF1A))  # full-width A to Z, 1 to 9

# Code points DejaVu Sans lacks, drawn with the glyph of a stand-in that shows the same key.
STAND_INS = {0x242E: 0x21B5, 0x23F5: 0x25B6, 0x23F4: 0x25C0, 0x23F7: 0x25BC, 0x23F6: 0x25B2, 0x2450: 0x21E7}
STAND_INS.update({0xFF21 + i: ord("A") + i for i in range(26)})
STAND_INS.update({0xFF11 + i: ord("1") + i for i in range(9)})


def rename(font, family, style):
    name = font["name"]
    name.names = [record for record in name.names if record.nameID not in NAME_IDS]
    full = family if style == "Regular" else f"{family} {style}"
    postscript = (family + "-" + style).replace(" ", "")
    texts = {1: family, 2: style, 3: f"zentrix: {full}", 4: full, 6: postscript, 16: family, 17: style}
    for name_id, text in texts.items():
        name.setName(text, name_id, 3, 1, 0x409)
        name.setName(text, name_id, 1, 0, 0)


def prompt_face(source, target):
    font = TTFont(source)
    cmap = font.getBestCmap()
    wanted = set(STAND_INS.values()) | {c for c in PROMPT_CODE_POINTS if c in cmap} | {0x20}
    options = subset.Options()
    options.layout_features = []
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.drop_tables += ["FFTM"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=sorted(wanted))
    subsetter.subset(font)
    kept = font.getBestCmap()
    for table in font["cmap"].tables:
        if not table.isUnicode():
            continue
        for code_point in PROMPT_CODE_POINTS:
            if code_point in kept:
                table.cmap[code_point] = kept[code_point]
            else:
                table.cmap[code_point] = kept[STAND_INS[code_point]]
    missing = [hex(c) for c in PROMPT_CODE_POINTS if c not in font.getBestCmap()]
    if missing:
        sys.exit("the prompt face has no glyph at " + ", ".join(missing))
    rename(font, "promptfont", "Regular")
    font.save(target)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source_dir, licence, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    for source, target, family, style in TEXT_FACES:
        font = TTFont(os.path.join(source_dir, source))
        rename(font, family, style)
        font.save(os.path.join(out_dir, target))
    prompt_face(os.path.join(source_dir, "DejaVuSans.ttf"), os.path.join(out_dir, "promptfont.ttf"))
    shutil.copyfile(licence, os.path.join(out_dir, "LICENSE-fonts.txt"))


if __name__ == "__main__":
    main()
