#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoder.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

// A "decoder" output of several steps is read by strides from its first batch entry: without one
// the step is refused, naming the output, before anything is read.
TEST(RnntDecoderEmptyBatchTest, ADecoderOutputWithoutABatchEntryIsRefused) {
  testsupport::TemporaryFolder folder;
  for (std::int64_t steps : {2, 3}) {
    SCOPED_TRACE(steps);
    testsupport::TransducerStandIn standIn;
    standIn.decoderSteps = steps;
    standIn.emptyDecoderBatch = true;
    const auto models = testsupport::loadTransducerStandIns(folder / std::to_string(steps), standIn);
    RnntDecoder decoder(models.decoder, models.joint, nullptr);
    const auto encoderOutput = testsupport::transducerEncoderOutput({{5}, {7}});
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { decoder.decodeWithEOU(*encoderOutput, 0, 0, std::nullopt); }),
              fmt::format("ASR processing failed: Model output \"decoder\" is float32 [0, {}, {}]; the read needs "
                          "float32 or float16 or float64 or int32 of at least [1, 0, 2]",
                          testsupport::kTransducerHidden, steps));
  }
}

}  // namespace
}  // namespace tesselaudio
