#include "speech/Shared/ModelOutputReads.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/ASRError.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using Type = platform::MLMultiArrayDataType;
constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;

// The message of the ASRError `check` throws, or nothing.
std::optional<std::string> failure(const std::function<void()>& check) {
  try {
    check();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    return error.message();
  }
  return std::nullopt;
}

TEST(ModelOutputReadsTest, AStridedReadTakesAnOutputAtLeastAsLargeAsWhatItIndexes) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    Type type;
    std::optional<std::string> message;
  };
  const std::string needs = "; the read needs float32 or float16 of at least [1, 4, 3]";
  const Case cases[] = {
      {"exactly enough", {1, 4, 3}, Type::float32, std::nullopt},
      {"more on every axis", {2, 5, 9}, Type::float16, std::nullopt},
      {"empty batch", {0, 4, 3}, Type::float32, "Model output \"encoded\" is float32 [0, 4, 3]" + needs},
      {"one frame fewer", {1, 4, 2}, Type::float32, "Model output \"encoded\" is float32 [1, 4, 2]" + needs},
      {"one width fewer", {1, 3, 3}, Type::float32, "Model output \"encoded\" is float32 [1, 3, 3]" + needs},
      {"another element type", {1, 4, 3}, Type::int32, "Model output \"encoded\" is int32 [1, 4, 3]" + needs},
      {"rank one lower", {4, 3}, Type::float32, "Model output \"encoded\" is float32 [4, 3]" + needs},
      {"rank one higher", {1, 4, 3, 1}, Type::float32, "Model output \"encoded\" is float32 [1, 4, 3, 1]" + needs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MLMultiArray array(c.shape, c.type);
    EXPECT_EQ(failure([&] { checkOutputShape(array, "encoded", {Type::float32, Type::float16}, OutputRead::strided, {1, 4, 3}, kFail); }),
              c.message);
  }
}

TEST(ModelOutputReadsTest, AReadOfSeveralLayoutsTakesAnyOfThemAndNamesThemAll) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    std::optional<std::string> message;
  };
  const std::string needs = "; the read needs float32 of at least [1, 5] or [5]";
  const Case cases[] = {
      {"matrix", {1, 5}, std::nullopt},
      {"vector", {7}, std::nullopt},
      {"matrix of an empty batch", {0, 5}, "Model output \"alphas\" is float32 [0, 5]" + needs},
      {"matrix one weight short", {1, 4}, "Model output \"alphas\" is float32 [1, 4]" + needs},
      {"vector one weight short", {4}, "Model output \"alphas\" is float32 [4]" + needs},
      {"rank neither takes", {1, 5, 1}, "Model output \"alphas\" is float32 [1, 5, 1]" + needs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MLMultiArray array(c.shape, Type::float32);
    EXPECT_EQ(failure([&] { checkOutputLayouts(array, "alphas", {Type::float32}, OutputRead::strided, {{1, 5}, {5}}, kFail); }), c.message);
  }
}

TEST(ModelOutputReadsTest, CountFirstElementAndBatchReadsNameWhatTheyMiss) {
  const MLMultiArray logits({1, 1, 1, 12}, Type::float32);
  EXPECT_EQ(failure([&] { checkOutputElements(logits, "logits", 12, kFail); }), std::nullopt);
  EXPECT_EQ(failure([&] { checkOutputElements(logits, "logits", 13, kFail); }),
            "Model output \"logits\" is float32 [1, 1, 1, 12]; the read needs exactly 13 elements");
  EXPECT_EQ(failure([&] { checkOutputElements(logits, "logits", 11, kFail); }),
            "Model output \"logits\" is float32 [1, 1, 1, 12]; the read needs exactly 11 elements");
  EXPECT_EQ(failure([&] { checkOutputFirstElement(logits, "token_id", kFail); }), std::nullopt);
  const MLMultiArray none({1, 0}, Type::int32);
  EXPECT_EQ(failure([&] { checkOutputFirstElement(none, "token_id", kFail); }),
            "Model output \"token_id\" is int32 [1, 0]; the read needs an element");
  EXPECT_EQ(failure([&] { checkOutputBatch(logits, "logits", kFail); }), std::nullopt);
  const MLMultiArray emptyBatch({0, 589, 7}, Type::float16);
  EXPECT_EQ(failure([&] { checkOutputBatch(emptyBatch, "segments", kFail); }),
            "Model output \"segments\" is float16 [0, 589, 7]; the read needs batch entry 0");
  const MLMultiArray scalar({}, Type::float32);
  EXPECT_EQ(failure([&] { checkOutputBatch(scalar, "segments", kFail); }),
            "Model output \"segments\" is float32 []; the read needs batch entry 0");
}

}  // namespace
}  // namespace tesselaudio
