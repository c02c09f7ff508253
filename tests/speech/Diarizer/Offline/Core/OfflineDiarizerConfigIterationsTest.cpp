#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

const auto failureOf = testsupport::thrownDescription<OfflineDiarizationError>;

// VBx sizes its history by the iteration count up front: a count beyond any use is refused here,
// not by an allocation failure deep in clustering.
TEST(OfflineDiarizerConfigIterationsTest, BoundsTheVBxIterations) {
  struct Case {
    const char* name;
    std::int64_t iterations;
    std::string failure;  // empty: passes
  };
  const Case cases[] = {
      {"one", 1, ""},
      {"ten thousand", 10000, ""},
      {"one more", 10001, "Invalid configuration: maxVBxIterations must be <= 10000, got 10001"},
      {"a trillion", 1000000000000, "Invalid configuration: maxVBxIterations must be <= 10000, got 1000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = c.iterations;
    EXPECT_EQ(failureOf([&] { config.validate(); }), c.failure);
  }
}

}  // namespace
}  // namespace tesselaudio
