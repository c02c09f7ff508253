/*
 * Value-initialises the struct, so every field takes its in-class default.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioComputeUnits.h"

namespace tesselaudio {

LFM3AudioComputeUnits LFM3AudioComputeUnits::default_() { return {}; }

}  // namespace tesselaudio
