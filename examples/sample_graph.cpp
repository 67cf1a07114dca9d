#include "sample_graph.h"

#include <cmath>

#include "node_builders.h"

namespace sample {

using namespace quorvelin::blobwriter;

Blob buildSampleGraph() {
    BlobWriter w;
    w.graphFunctionCode();
    w.initialFloat(16, 8.0f);
    InputSpec frequency;
    frequency.id = kFrequencyInput;
    frequency.valueType = 0;  // float
    frequency.firstSlot = 16;

    // 0: a colour checker from a pixel function, 256 x 256, RGBA 8-bit.
    PixelFunctionNode checker;
    checker.color = true;
    checker.log2Width = 8;
    checker.log2Height = 8;
    checker.format = 0;
    checker.function = graphFunction("fn_sample_checker");
    const uint32_t checkerNode = w.addNode(buildNode(checker));

    // 1: grey rings from a pixel function, 128 x 128, float.
    PixelFunctionNode rings;
    rings.log2Width = 7;
    rings.log2Height = 7;
    rings.format = 3;
    rings.function = graphFunction("fn_sample_rings");
    const uint32_t ringsNode = w.addNode(buildNode(rings));

    // 2: a flat orange, 64 x 64, RGBA float.
    FlatColorNode flat;
    flat.color = true;
    flat.log2Width = 6;
    flat.log2Height = 6;
    flat.format = 3;
    flat.fillColor = Param::constant({0.95f, 0.55f, 0.15f, 1.0f});
    const uint32_t flatNode = w.addNode(buildNode(flat));

    // 3: the checker turned by 30 degrees and shrunk, tiled, bilinear.
    AffineTransformNode turn;
    turn.color = true;
    turn.log2Width = 8;
    turn.log2Height = 8;
    turn.format = 0;
    turn.input = checkerNode;
    turn.tiling = 3;
    turn.bilinear = true;
    const float a = 30.0f * 3.14159265f / 180.0f;
    turn.matrixForm = 1;
    turn.matrix = Param::constant({1.5f * std::cos(a), 1.5f * std::sin(a), -1.5f * std::sin(a), 1.5f * std::cos(a)});
    turn.offsetForm = 3;
    turn.borderForm = 1;
    turn.border = Param::constant({0.0f, 0.0f, 0.0f, 1.0f});
    const uint32_t turnNode = w.addNode(buildNode(turn));

    frequency.nodes = {checkerNode, ringsNode};
    w.addInput(frequency);

    OutputSpec out;
    out.id = 1;  // the checker, RGBA 8-bit, full mip chain
    out.hostFormat = 0x00;
    out.mipCount = 0;
    out.node = checkerNode;
    w.addOutput(out);
    out.id = 2;  // the rings as grey 16-bit, three levels
    out.hostFormat = 0x1C;
    out.mipCount = 3;
    out.node = ringsNode;
    w.addOutput(out);
    out.id = 3;  // the flat colour as RGBA half float, one level
    out.hostFormat = 0x50;
    out.mipCount = 1;
    out.node = flatNode;
    w.addOutput(out);
    out.id = 4;  // the turned checker as RGBA 16-bit, full chain
    out.hostFormat = 0x10;
    out.mipCount = 0;
    out.node = turnNode;
    w.addOutput(out);
    out.id = 5;  // the rings as grey 8-bit, one level
    out.hostFormat = 0x0C;
    out.mipCount = 1;
    out.node = ringsNode;
    w.addOutput(out);
    out.id = 6;  // the turned checker as RGBA float, two levels
    out.hostFormat = 0x40;
    out.mipCount = 2;
    out.node = turnNode;
    w.addOutput(out);
    out.id = 7;  // the rings as grey float, full chain
    out.hostFormat = 0x4C;
    out.mipCount = 0;
    out.node = ringsNode;
    w.addOutput(out);
    out.id = 8;  // the rings as grey half float, one level
    out.hostFormat = 0x5C;
    out.mipCount = 1;
    out.node = ringsNode;
    w.addOutput(out);
    return w.build();
}

}  // namespace sample
