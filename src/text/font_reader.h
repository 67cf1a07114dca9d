// The font reader's declarations. Its implementation is compiled once, in
// font_reader.cpp, with allocation routed through the RasterTransform that a
// font's user pointer designates.
#pragma once

#include <stb/stb_truetype.h>
