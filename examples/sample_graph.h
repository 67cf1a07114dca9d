// The sample graph the example host renders when it is given no blob: at
// least one output for every node family, in raw, half, float and
// block-compressed host formats.
#pragma once

#include <cstdint>
#include <vector>

#include "blob_writer.h"

namespace sample {

// Input id of the pattern frequency (a float, default 8).
constexpr uint32_t kFrequencyInput = 1;
// Input id of the font the first text output is set in (DejaVu Sans, pushed
// by the host; without it that output shows its background alone).
constexpr uint32_t kFontInput = 2;
// Input id of a host picture (an image; without it the node shows grey).
constexpr uint32_t kPictureInput = 3;

constexpr const char* kSansFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kMonoFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// What an output of the sample graph shows, for the contact sheet.
struct OutputInfo {
    uint32_t id;
    const char* kind;     // the node family
    const char* caption;  // what is drawn
};

struct SampleGraph {
    quorvelin::blobwriter::Blob blob;
    std::vector<OutputInfo> outputs;  // in output order
};

// The whole file; false when it cannot be read.
bool readFile(const char* path, std::vector<uint8_t>* bytes);

// Builds the graph; false, with a message on standard error, when a file it
// embeds (the monospaced DejaVu font) cannot be read.
bool buildSampleGraph(SampleGraph* graph);

}  // namespace sample
