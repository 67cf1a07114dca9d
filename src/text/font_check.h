// The check every font passes before the font reader sees it. The reader
// follows the font's offsets and counts without bounds, so the check walks
// every structure the reader can reach, as the reader walks it.
#pragma once

#include <cstdint>

struct QuorvelinContext;

namespace quorvelin {

enum FontCheckResult : int32_t {
    FontCheckReadable = 0,
    FontCheckRefused = 1,
    FontCheckNoMemory = 2,  // the check could not be made; nothing is known of the font
};

// Whether face `face` of the `length` bytes at data can be given to the font
// reader: a TrueType font (glyf outlines) whose table directory, head, maxp,
// hhea, hmtx, the cmap subtable the reader chooses, loca, every glyph, and the
// kern or GPOS pair kerning the reader walks all lie inside the bytes, and
// whose glyphs and look-ups stay within the work limits of font_check.cpp.
// Fonts with CFF outlines are refused. When readable, *fontStart is the
// face's offset for stbtt_InitFont. The composite-glyph walk allocates
// through context; without that memory the result is FontCheckNoMemory.
// Bytes past 2^31 - 1 are never read (the reader's offsets are 32-bit signed).
FontCheckResult checkFontForReader(QuorvelinContext* context, const uint8_t* data, uint64_t length, int32_t face,
                                   int* fontStart);

}  // namespace quorvelin
