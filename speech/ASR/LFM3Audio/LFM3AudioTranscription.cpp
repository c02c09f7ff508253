/*
 * The real-time factor, with a guard against zero or negative processing time.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioTranscription.h"

namespace tesselaudio {

double LFM3AudioTranscription::rtfx() const { return processingTime > 0 ? audioDuration / processingTime : 0; }

}  // namespace tesselaudio
