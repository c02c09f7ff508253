/*
 * Picks the encoder frame bucket and maps SenseVoice encoder precisions to their raw strings and
 * encoder model names. fp16 is also the answer for any value not matched by a case.
 */
#include "speech/ASR/SenseVoice/SenseVoiceConfig.h"

#include <array>

#include "platform/sys/RawValue.h"
#include "speech/Shared/ModelNames.h"

namespace tesselaudio {

// Returns the first bucket in list order that holds forFrames, or maxFrames when none does.
int SenseVoiceConfig::pickBucket(int forFrames) {
  for (const int bucket : buckets) {
    if (bucket >= forFrames) return bucket;
  }
  return maxFrames;
}

// The raw value is matched against the rawValue of fp16, int8 and fp32.
std::optional<SenseVoiceEncoderPrecision> SenseVoiceEncoderPrecision::fromRawValue(std::string_view rawValue) {
  return platform::caseWithRawValue(std::array<SenseVoiceEncoderPrecision, 3>{fp16, int8, fp32}, rawValue);
}

std::string_view SenseVoiceEncoderPrecision::rawValue() const {
  switch (value_) {
    case int8:
      return "int8";
    case fp32:
      return "fp32";
    // fp16 breaks out to the shared return below, which also catches any unlisted value.
    case fp16:
      break;
  }
  return "fp16";
}

std::string_view SenseVoiceEncoderPrecision::encoderName() const {
  switch (value_) {
    case int8:
      return ModelNames::SenseVoice::encoderInt8;
    case fp32:
      return ModelNames::SenseVoice::encoderFp32;
    case fp16:
      break;
  }
  return ModelNames::SenseVoice::encoder;
}

}  // namespace tesselaudio
