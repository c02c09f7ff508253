#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "tests/support/SortformerModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;

std::vector<float> randomValues(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  std::vector<float> values(count);
  for (auto& v : values) v = value(random);
  return values;
}

std::vector<float> floats(const platform::MLFeatureProvider& outputs, const std::string& name) {
  const auto& array = *outputs.featureValue(name)->multiArrayValue();
  std::vector<float> values(static_cast<std::size_t>(array.count()));
  for (std::int64_t i = 0; i < array.count(); ++i) values[static_cast<std::size_t>(i)] = array[i].floatValue();
  return values;
}

// A full cache and FIFO are read where the caller keeps them; the model must see them exactly as
// it sees them copied into its buffers (same order, same shape), and a later short cache must not
// see any of them.
TEST(SortformerModelsInPlaceTest, FullCacheAndFifoReadInPlaceActAsCopiedOnes) {
  const auto& config = SortformerConfig::balancedV2_1();
  testsupport::TemporaryFolder folder;
  const auto bundle = testsupport::sortformerBandOracleModel().writeBundle(folder.path());
  const SortformerModels models(config, std::make_shared<const platform::MLModel>(bundle), 0);
  const auto chunk = randomValues(static_cast<std::size_t>(models.chunkArray->count()), 1);
  const auto cache = randomValues(static_cast<std::size_t>(models.spkcacheArray->count()), 2);
  const auto fifo = randomValues(static_cast<std::size_t>(models.fifoArray->count()), 3);

  const auto inPlace = models.runMainModel(chunk, 14, cache, config.spkcacheLen, fifo, config.fifoLen, config);

  models.memoryOptimizer->optimizedCopy(cache, *models.spkcacheArray, 0, true);
  models.memoryOptimizer->optimizedCopy(fifo, *models.fifoArray, 0, true);
  const platform::MLDictionaryFeatureProvider copied(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"chunk", models.chunkArray},
      {"chunk_lengths", models.chunkLengthArray},
      {"spkcache", models.spkcacheArray},
      {"spkcache_lengths", models.spkcacheLengthArray},
      {"fifo", models.fifoArray},
      {"fifo_lengths", models.fifoLengthArray},
  });
  const auto outputs = models.mainModel->prediction(copied);
  EXPECT_EQ(inPlace.predictions, floats(*outputs, "speaker_preds_out"));
  EXPECT_EQ(inPlace.chunkEmbeddings, floats(*outputs, "chunk_pre_encoder_embs_out"));

  // A three-frame cache after the full one: the buffer holds those frames and zeros, none of the
  // full cache's values.
  const auto shortStep =
      models.runMainModel(chunk, 14, std::span(cache).first(3 * 512), 3, fifo, config.fifoLen, config);
  for (std::int64_t i = 0; i < models.spkcacheArray->count(); ++i) {
    ASSERT_EQ((*models.spkcacheArray)[i].floatValue(), i < 3 * 512 ? cache[static_cast<std::size_t>(i)] : 0.0f) << i;
  }
  EXPECT_EQ(shortStep.predictions.size(), inPlace.predictions.size());
}

}  // namespace
}  // namespace tesselaudio
