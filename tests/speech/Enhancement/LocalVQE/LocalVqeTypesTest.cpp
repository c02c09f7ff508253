/*
 * Checks the plain value types of the LocalVQE enhancer: the default configuration and the
 * manager's constants, the raw strings of chunk and variant and their exact parsing, and the
 * codes, descriptions and equality of its errors.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/ml/MLComputeUnits.h"
#include "speech/Enhancement/LocalVQE/LocalVqeChunk.h"
#include "speech/Enhancement/LocalVQE/LocalVqeConfig.h"
#include "speech/Enhancement/LocalVQE/LocalVqeError.h"
#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"
#include "speech/Enhancement/LocalVQE/LocalVqeVariant.h"

namespace tesselaudio {
namespace {

TEST(LocalVqeConfigTest, DefaultIsTheLargerModelInBatchCallsOnTheCpu) {
  const auto config = LocalVqeConfig::default_();
  EXPECT_EQ(config.variant, LocalVqeVariant::v13);
  EXPECT_EQ(config.chunk, LocalVqeChunk::batch256ms);
  EXPECT_EQ(config.computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_EQ(LocalVqeManager::sampleRate, 16000);
  EXPECT_EQ(LocalVqeManager::hopSize, 256);
  EXPECT_EQ(LocalVqeManager::outputDelaySamples, 256);
}

TEST(LocalVqeChunkTest, RawValuesAndCallLengths) {
  struct Case {
    LocalVqeChunk chunk;
    const char* rawValue;
    int samplesPerCall;
    int framesPerCall;
  };
  // Call lengths follow from 16000 samples per second and a hop of 256: 16 ms is 256 samples, one
  // frame, and 256 ms is 4096 samples, 16 frames.
  for (const Case c : {Case{LocalVqeChunk::realtime16ms, "16ms", 256, 1}, Case{LocalVqeChunk::batch256ms, "256ms", 4096, 16}}) {
    SCOPED_TRACE(c.rawValue);
    EXPECT_EQ(c.chunk.rawValue(), c.rawValue);
    EXPECT_EQ(LocalVqeChunk::fromRawValue(c.rawValue), c.chunk);
    EXPECT_EQ(c.chunk.samplesPerCall(), c.samplesPerCall);
    EXPECT_EQ(c.chunk.framesPerCall(), c.framesPerCall);
  }
  // Parsing is exact, so a missing unit, a different case, a leading space or an empty string
  // gives no chunk.
  for (const char* other : {"256", "16", "256MS", " 16ms", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(LocalVqeChunk::fromRawValue(other), std::nullopt);
  }
}

TEST(LocalVqeVariantTest, RawValues) {
  EXPECT_EQ(LocalVqeVariant::fromRawValue("v1.3"), LocalVqeVariant::v13);
  EXPECT_EQ(LocalVqeVariant::fromRawValue("v1.2"), LocalVqeVariant::v12);
  // Only the exact strings parse; leaving out the dot or the v, changing the case or adding a
  // space gives nothing.
  for (const char* other : {"v13", "1.3", "V1.3", "v1.3 ", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(LocalVqeVariant::fromRawValue(other), std::nullopt);
  }
}

TEST(LocalVqeErrorTest, DescriptionsAndCodes) {
  struct Case {
    const char* name;
    LocalVqeError error;
    LocalVqeError::Code code;
    std::string description;
  };
  // The reference count needs more than 32 bits, so the description must print the full 64-bit
  // value.
  const Case cases[] = {
      {"loading", LocalVqeError::modelLoadingFailed("no file"), LocalVqeError::Code::modelLoadingFailed,
       "Failed to load LocalVQE model: no file"},
      {"lengths", LocalVqeError::lengthMismatch(4096, 12345678901), LocalVqeError::Code::lengthMismatch,
       "LocalVQE mic (4096) and reference (12345678901) sample counts differ"},
      {"processing", LocalVqeError::modelProcessingFailed("boom"), LocalVqeError::Code::modelProcessingFailed,
       "LocalVQE processing failed: boom"},
      {"no model", LocalVqeError::notInitialized(), LocalVqeError::Code::notInitialized, "LocalVQE not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.errorCode(), c.code);
    EXPECT_EQ(c.error.description(), c.description);
    // what() must carry the same text as description().
    EXPECT_EQ(std::string(c.error.what()), c.description);
    EXPECT_EQ(c.error.typeName(), "LocalVqeError");
  }
  // Equality compares the message as well as the code.
  EXPECT_NE(LocalVqeError::modelLoadingFailed("a"), LocalVqeError::modelLoadingFailed("b"));
  EXPECT_NE(LocalVqeError::modelLoadingFailed("a"), LocalVqeError::modelProcessingFailed("a"));
}

}  // namespace
}  // namespace tesselaudio
