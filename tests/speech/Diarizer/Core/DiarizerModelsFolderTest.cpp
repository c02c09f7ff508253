/*
 * Checks that DiarizerModels::download, given a folder spelled with no trailing separator, one,
 * two, or a trailing "/.", always writes the segmentation network directly into that folder and
 * loads both models.
 */
#include "speech/Diarizer/Core/DiarizerModels.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/speech/Diarizer/Core/DiarizerModelsFixture.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using namespace diarizermodelstest;

using DiarizerModelsFolderTest = DiarizerModelsFixture;

// However the caller spells the folder, the cache lands in the models root beside it, never one
// folder deeper.
TEST_F(DiarizerModelsFolderTest, AFolderIsTheSameWithOrWithoutATrailingSeparator) {
  publish();
  const fs::path root = data_.path() / "elsewhere";
  const std::string folder = (root / "speaker-diarization").string();
  const struct {
    const char* name;
    std::string spelling;
  } cases[] = {
      {"plain", folder},
      {"trailing separator", folder + "/"},
      {"two trailing separators", folder + "//"},
      {"dot at the end", folder + "/."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each spelling starts from an empty root, so every case has to download afresh rather than
    // find the previous case's cache.
    fs::remove_all(root);
    const auto models = DiarizerModels::download(fs::path(c.spelling));
    EXPECT_TRUE(fs::is_regular_file(root / "speaker-diarization" / kSegmentationOnnx));
    // A nested folder of the same name would mean the trailing separator or dot was read as one
    // more path level.
    EXPECT_FALSE(fs::exists(root / "speaker-diarization" / "speaker-diarization"));
    EXPECT_TRUE(models.segmentationModel);
    EXPECT_TRUE(models.embeddingModel);
  }
}

}  // namespace
}  // namespace tesselaudio
