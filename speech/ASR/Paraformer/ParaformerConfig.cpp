/*
 * Implements the Paraformer configuration helpers: choosing an encoder input length for a frame
 * count, and mapping a precision to its raw name and its encoder and decoder model names.
 */
#include "speech/ASR/Paraformer/ParaformerConfig.h"

#include <array>

#include "platform/sys/RawValue.h"
#include "speech/Shared/ModelNames.h"

namespace tesselaudio {

// Returns the first bucket in list order that holds forFrames. When none does, it returns the last
// bucket.
int ParaformerConfig::pickEncoderBucket(int forFrames) {
  for (const int bucket : encoderBuckets) {
    if (bucket >= forFrames) return bucket;
  }
  return encoderBuckets.back();
}

std::optional<ParaformerPrecision> ParaformerPrecision::fromRawValue(std::string_view rawValue) {
  return platform::caseWithRawValue(std::array<ParaformerPrecision, 2>{fp16, int8}, rawValue);
}

// Every value other than int8 reads as "fp16", and the same split picks the model names below.
std::string_view ParaformerPrecision::rawValue() const { return value_ == int8 ? "int8" : "fp16"; }

std::string_view ParaformerPrecision::encoderName() const {
  return value_ == int8 ? ModelNames::ParaformerZh::encoderInt8 : ModelNames::ParaformerZh::encoder;
}

std::string_view ParaformerPrecision::decoderName() const {
  return value_ == int8 ? ModelNames::ParaformerZh::decoderInt8 : ModelNames::ParaformerZh::decoder;
}

}  // namespace tesselaudio
