// The sample graph the example host renders when it is given no blob.
#pragma once

#include "blob_writer.h"

namespace sample {

// Input id of the checker and ring frequency (a float, default 8).
constexpr uint32_t kFrequencyInput = 1;

quorvelin::blobwriter::Blob buildSampleGraph();

}  // namespace sample
