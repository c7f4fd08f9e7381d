// Write access to an image state's planes, for tests and benchmarks that build a picture by hand.
#pragma once

#include "state/ImageState.h"

namespace sorvane {

// Not for production code: the image state keeps its planes consistent only
// through its own members.
class ImageStateProbe {
public:
    static FloatPlane& originalRed(ImageState& s)
    {
        s.bandsKnown_ = false; // written by hand: their bands are taken again
        return s.originalRed_;
    }
    static FloatPlane& originalGreen(ImageState& s)
    {
        s.bandsKnown_ = false; // written by hand: their bands are taken again
        return s.originalGreen_;
    }
    static FloatPlane& originalBlue(ImageState& s)
    {
        s.bandsKnown_ = false; // written by hand: their bands are taken again
        return s.originalBlue_;
    }
    static FloatPlane& currentRed(ImageState& s) { return s.currentRed_; }
    static FloatPlane& currentGreen(ImageState& s) { return s.currentGreen_; }
    static FloatPlane& currentBlue(ImageState& s) { return s.currentBlue_; }
    static FloatPlane& outputRed(ImageState& s) { return s.outputRed_; }
    static FloatPlane& outputGreen(ImageState& s) { return s.outputGreen_; }
    static FloatPlane& outputBlue(ImageState& s) { return s.outputBlue_; }
    static FloatPlane& display(ImageState& s) { return s.display_; }
};

} // namespace sorvane
