/*
 * Runs LFM3AudioCoreMLBackbone against a scripted model pack that Lfm3PackBuilder writes to a
 * temporary folder: two stage bundles of several functions, a top-k head and a float16 embedding
 * table. The fixture maps the embedding and loads stage functions either eagerly or through
 * deferred loaders that count their loads. It then builds backbones from a loaded pack config.
 * Tests drive the backbone through call, feed, prepare and greedy, then inspect the shared input
 * arrays (masks, RoPE tables, write position) and the per-stage kv states, where each call marks
 * its start slot. Error cases check both the LFM3AudioError case and its text.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLState.h"
#include "platform/sys/MappedFile.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioPrefill.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTables.h"
#include "tests/support/Lfm3PackBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using testsupport::Lfm3PackBuilder;

constexpr int kVocab = 4096;
constexpr int kHidden = 2048;
constexpr int kFifo = 64;

// Passed to writeEmbedding; the token tests expect a feed ending in t to predict next(t), so a
// feed ending in 2 predicts 17.
std::int32_t next(std::int32_t token) { return (token * 7 + 3) % kVocab; }

std::optional<LFM3AudioError> thrown(const std::function<void()>& body) {
  return testsupport::thrownError<LFM3AudioError>(body);
}

float value(const MLMultiArray& array, std::int64_t index) {
  // Reads the raw float16 element at flat position `index` of the buffer and widens it to float.
  return platform::floatFromFloat16(static_cast<const std::uint16_t*>(array.dataPointer())[index]);
}

// The columns of one mask row that are allowed (0), the rest having to be −30000.
std::vector<int> allowed(const MLMultiArray& mask, int row, int width) {
  std::vector<int> columns;
  for (int k = 0; k < width; ++k) {
    // Masks are row-major, with `width` columns per row.
    const float entry = value(mask, static_cast<std::int64_t>(row) * width + k);
    if (entry == 0.0f) columns.push_back(k);
    else EXPECT_EQ(entry, -30000.0f) << k;
  }
  return columns;
}

std::vector<int> range(int first, int end) {
  std::vector<int> values;
  for (int i = first; i < end; ++i) values.push_back(i);
  return values;
}

// A row writer that writes nothing, for calls whose input data does not matter.
const auto kNoRows = [](std::uint16_t*) {};

class LFM3AudioCoreMLBackboneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pack_.writeStages();
    pack_.writeHead(kVocab);
    // The expected size is vocabulary × hidden × 2 bytes per float16 value: 4096 × 2048 × 2 =
    // 16,777,216.
    const auto file = LFM3AudioTables::mapped(pack_.writeEmbedding(kVocab, next), std::int64_t{kVocab} * kHidden * 2);
    // The aliasing shared_ptr points at the mapped bytes while owning the mapping, so the table
    // stays valid as long as embedding_ holds it.
    embedding_ = {kVocab, kHidden, std::shared_ptr<const std::byte>(file, file->data())};
  }

  LFM3AudioPackConfig config(const Lfm3PackBuilder::Config& settings = {}) {
    return LFM3AudioPackConfig::load(pack_.writeConfig(settings));
  }

  static std::shared_ptr<platform::MLModel> load(const std::filesystem::path& bundle, const std::string& function) {
    platform::MLModelConfiguration configuration;
    // functionName picks one function out of a multi-function bundle.
    configuration.functionName = function;
    return std::make_shared<platform::MLModel>(bundle, configuration);
  }

  // Every stage function, those named in `deferred` loaded on first use (counted in loads_).
  std::map<std::string, LFM3AudioStageModel> stageModels(const std::set<std::string>& deferred = {}) {
    std::map<std::string, LFM3AudioStageModel> models;
    for (int stage = 0; stage < 2; ++stage) {
      const auto bundle = pack_.stageBundle(stage);
      for (const auto& f : Lfm3PackBuilder::stageFunctions()) {
        // Keys have the form stage:function, such as 1:p64.
        const auto key = std::to_string(stage) + ":" + f.name;
        if (deferred.count(f.name)) {
          // The loader runs only when the backbone first needs the function.
          models[key] = LFM3AudioStageModel::deferred([this, bundle, name = f.name] {
            ++loads_;
            return load(bundle, name);
          });
        } else {
          models[key] = LFM3AudioStageModel::loaded(load(bundle, f.name));
        }
      }
    }
    return models;
  }

  std::shared_ptr<platform::MLModel> head() { return std::make_shared<platform::MLModel>(folder_.path() / "coreml" / "LFM3-Head-int8b32.mlmodelc"); }

  std::unique_ptr<LFM3AudioCoreMLBackbone> backbone(const LFM3AudioPackConfig& description) {
    return std::make_unique<LFM3AudioCoreMLBackbone>(description, embedding_, stageModels(), head());
  }

  // Runs bucket calls without data until the backbone is at `slot`.
  static void advance(LFM3AudioCoreMLBackbone& model, int slot) {
    // Plans chunks from the current slot up to `slot`, using a 128-row bucket and no padding, and
    // runs each chunk with no row data.
    for (const auto& chunk : LFM3AudioPrefill::plan(slot - model.slot(), {128}, false, model.slot()))
      model.call(chunk, kNoRows);
  }

  // The cache slots where stage `stage`'s "kv" holds 1.
  static std::vector<int> markedSlots(LFM3AudioCoreMLBackbone& model, size_t stage) {
    std::vector<int> slots;
    model.states().at(stage)->withMultiArray("kv", [&](MLMultiArray& kv) {
      // Only 0 and 1 are expected in the state; any other entry fails the test.
      for (std::int64_t i = 0; i < kv.count(); ++i) {
        const float entry = kv[i].floatValue();
        if (entry == 1.0f) slots.push_back(static_cast<int>(i));
        else EXPECT_EQ(entry, 0.0f) << i;
      }
    });
    return slots;
  }

  testsupport::TemporaryFolder folder_;
  Lfm3PackBuilder pack_{folder_.path()};
  LFM3AudioEmbeddingTable embedding_;
  int loads_ = 0;
};

TEST_F(LFM3AudioCoreMLBackboneTest, CreationFailsOnAnIncompletePack) {
  Lfm3PackBuilder::Config noSliding;
  noSliding.slidingRope = false;
  auto description = config();
  description.rope.erase("sliding");  // a description that skipped validation
  auto noDecode = config();
  // Dropping every function with q == 1 leaves the pack without a decode function.
  for (auto& stage : noDecode.stages)
    std::erase_if(stage.functions, [](const auto& f) { return f.q == 1; });
  auto models = stageModels();
  // Stage 1's p64 is missing from the model map.
  models.erase("1:p64");

  struct Case {
    const char* name;
    std::function<void()> create;
    LFM3AudioError::Case errorCase;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no sliding rope", [&] { backbone(description); }, LFM3AudioError::Case::invalidModel, "pack config has no RoPE tables"},
      {"missing stage model", [&] { LFM3AudioCoreMLBackbone(config(), embedding_, models, head()); },
       LFM3AudioError::Case::modelNotFound, "backbone stage 1 function p64"},
      {"no decode function", [&] { backbone(noDecode); }, LFM3AudioError::Case::invalidModel, "pack has no decode function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = thrown(c.create);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), c.errorCase);
    EXPECT_EQ(error->text(), c.text);
  }
}

TEST_F(LFM3AudioCoreMLBackboneTest, RopeRotatesOnlyItsPairs) {
  // With dimension 64, invFreq has 32 entries. The first 16 follow base^(−2i/64), so entry 15 is
  // 1e4^(−30/64), and the remaining 16 are zero.
  const auto rope = LFM3AudioRope::make(1e4, 16, 64);
  ASSERT_EQ(rope.invFreq.size(), 32u);
  EXPECT_EQ(rope.invFreq[0], 1.0f);
  EXPECT_EQ(rope.invFreq[15], 1.0f / powf(1e4f, 30.0f / 64.0f));
  for (int i = 16; i < 32; ++i) EXPECT_EQ(rope.invFreq[i], 0.0f) << i;
  // Dimension 1 gives no pairs, so the table is empty.
  EXPECT_TRUE(LFM3AudioRope::make(1e4, 16, 1).invFreq.empty());

  auto model = backbone(config());
  model->call({0, 16, 0}, kNoRows);
  const auto& shared = LFM3AudioCoreMLBackbone::shared(model->function(16));
  const auto& cosines = *shared.at("cos_s");
  const auto& sines = *shared.at("sin_s");
  // Zero frequency leaves columns 16..31, and their copies 32 columns on, at cosine 1 and sine 0,
  // so those pairs are not rotated. Column 0 of row r holds cos(r), rounded through float16.
  for (int row : {1, 15}) {
    SCOPED_TRACE(row);
    for (int j = 16; j < 32; ++j) {
      EXPECT_EQ(value(cosines, row * 64 + j), 1.0f);
      EXPECT_EQ(value(cosines, row * 64 + j + 32), 1.0f);
      EXPECT_EQ(value(sines, row * 64 + j), 0.0f);
    }
    EXPECT_EQ(value(cosines, row * 64), platform::floatFromFloat16(platform::float16FromFloat(std::cos(static_cast<float>(row)))));
    EXPECT_EQ(value(sines, row * 64 + 32), value(sines, row * 64));
  }
}

TEST_F(LFM3AudioCoreMLBackboneTest, DecodeUsesTheSmallestSpanThatFits) {
  auto model = backbone(config());
  struct Case {
    int slot;
    int span;
  };
  // Decode uses span 512 up to slot 511 and span 4096 from slot 512 on.
  for (const auto& c : {Case{100, 512}, Case{511, 512}, Case{512, 4096}, Case{4095, 4096}}) {
    SCOPED_TRACE(c.slot);
    advance(*model, c.slot);
    EXPECT_EQ(LFM3AudioCoreMLBackbone::span(model->function(1)), c.span);
  }
  advance(*model, 4096);
  // At slot 4096 a decode needs 4097 positions, but only 4096 are available.
  const auto full = thrown([&] { model->function(1); });
  ASSERT_TRUE(full);
  EXPECT_EQ(full->errorCase(), LFM3AudioError::Case::contextFull);
  EXPECT_EQ(full->needed(), 4097);
  EXPECT_EQ(full->available(), 4096);
}

TEST_F(LFM3AudioCoreMLBackboneTest, PaddedFirstCallHidesThePaddingFromData) {
  auto model = backbone(config());
  // The call starts at slot 0 with 64 rows, 42 of them padding.
  model->call({0, 64, 42}, kNoRows);
  EXPECT_EQ(model->nPad(), 42);
  EXPECT_EQ(model->slot(), 64);
  const auto& prefill = LFM3AudioCoreMLBackbone::shared(model->function(64));
  EXPECT_EQ(allowed(*prefill.at("mask_g"), 42, 4096), std::vector<int>{42});  // first data row
  EXPECT_EQ(allowed(*prefill.at("mask_g"), 41, 4096), range(0, 42));         // last padding row
  // cos is 1 at the first data row, so data positions start at 0 after the padding.
  EXPECT_EQ(value(*prefill.at("cos_g"), 42 * 64 + 1), 1.0f);                  // position 0

  model->call({64, 1, 0}, kNoRows);
  const auto& decode = LFM3AudioCoreMLBackbone::shared(model->function(1));
  // The global mask covers the 22 data slots 42..63 and the new slot 64, but never the padding.
  EXPECT_EQ(allowed(*decode.at("mask_g"), 0, 512), range(42, 65));
  // Slot 64 sits at position 64 − 42 = 22.
  EXPECT_EQ(value(*decode.at("cos_g"), 0), platform::floatFromFloat16(platform::float16FromFloat(std::cos(22.0f))));
  EXPECT_EQ((*decode.at("write_pos"))[0].intValue(), 64);
  // The sliding window sees the 64 slots before the call that are data: 42 to 63, and itself.
  EXPECT_EQ(allowed(*decode.at("mask_s"), 0, kFifo + 1), range(42, 65));
  EXPECT_EQ(model->slot(), 65);
}

TEST_F(LFM3AudioCoreMLBackboneTest, PaddingAfterSlotZeroIsRefused) {
  auto model = backbone(config());
  // The refused call leaves both slot and nPad untouched.
  const auto error = thrown([&] { model->call({10, 16, 4}, kNoRows); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "padding after slot 0");
  EXPECT_EQ(model->slot(), 0);
  EXPECT_EQ(model->nPad(), 0);
}

TEST_F(LFM3AudioCoreMLBackboneTest, SlidingMaskOfAFreshContextHidesTheSlotsBeforeIt) {
  auto model = backbone(config());
  advance(*model, 128);
  // After reset the slot is 0 again, and the sliding mask below must hide any slots the sliding
  // window kept from before.
  model->reset();
  EXPECT_EQ(model->slot(), 0);
  model->call({0, 16, 0}, kNoRows);
  const auto& mask = *LFM3AudioCoreMLBackbone::shared(model->function(16)).at("mask_s");
  // The width is 64 FIFO columns plus 16 call rows; row 0 sees only itself at column 64, and row
  // 15 sees columns 64..79.
  EXPECT_EQ(allowed(mask, 0, kFifo + 16), std::vector<int>{64});
  EXPECT_EQ(allowed(mask, 15, kFifo + 16), range(64, 80));
}

TEST_F(LFM3AudioCoreMLBackboneTest, DeferredFunctionsAreBuiltOnceWhenNeeded) {
  LFM3AudioCoreMLBackbone model(config(), embedding_, stageModels({"p13"}), head());
  EXPECT_EQ(loads_, 0);
  model.prepare(7);  // no function takes 7 rows
  // Loading p13 for both stages counts two loads.
  model.prepare(13);
  EXPECT_EQ(loads_, 2);
  model.prepare(13);
  model.call({0, 13, 0}, kNoRows);
  // Neither a second prepare nor the call itself loads again.
  EXPECT_EQ(loads_, 2);
}

TEST_F(LFM3AudioCoreMLBackboneTest, DamagedDeferredFunctionFailsOnlyWhenNeeded) {
  pack_.damageFunction("p13");
  Lfm3PackBuilder::Config unpadded;  // a padded start of 2 rows would run on p13
  unpadded.padFirst = false;
  LFM3AudioCoreMLBackbone model(config(unpadded), embedding_, stageModels({"p13"}), head());
  // The damaged function fails when it is prepared, not when the backbone is built.
  EXPECT_ANY_THROW(model.prepare(13));
  // An unpadded two-token feed never touches p13 and predicts next(2) = 17.
  EXPECT_EQ(model.feed(LFM3AudioRows::tokens({1, 2}), LFM3AudioWant::token({})).token, next(2));
}

TEST_F(LFM3AudioCoreMLBackboneTest, EveryFunctionWritesTheSharedStates) {
  auto model = backbone(config());
  model->feed(LFM3AudioRows::tokens(std::vector<std::int32_t>(150, 5)), LFM3AudioWant::hidden());  // (0, 64, 42), (64, 128, 0)
  model->feed(LFM3AudioRows::tokens({5}), LFM3AudioWant::hidden());                                 // d512 at 192
  std::vector<int> starts = {0, 64, 192};
  // The advance from 193 to 512 runs in 128-row chunks, and their starts join the expected list.
  for (const auto& chunk : LFM3AudioPrefill::plan(512 - 193, {128}, false, 193)) starts.push_back(chunk.slotStart);
  advance(*model, 512);
  model->call({512, 1, 0}, kNoRows);  // d4096
  starts.push_back(512);
  // Both stages mark the same start slots, in order, one per call.
  EXPECT_EQ(markedSlots(*model, 0), starts);
  EXPECT_EQ(markedSlots(*model, 1), starts);
  model->reset();
  // reset clears the kv state.
  EXPECT_TRUE(markedSlots(*model, 0).empty());
}

TEST_F(LFM3AudioCoreMLBackboneTest, ArraysSmallerThanTheContractAreRefusedAtBuild) {
  struct Case {
    const char* name;
    Lfm3PackBuilder::StageVariant variant;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"x", Lfm3PackBuilder::StageVariant::smallX, "x holds 2047 values, 2048 needed"},
      {"onehot", Lfm3PackBuilder::StageVariant::shortOnehot, "onehot holds 511 values, 512 needed"},
  };
  // Each case rewrites the stages with an array one value short of the 2048-value hidden row or
  // the 512-entry one-hot.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pack_.writeStages(c.variant);
    const auto error = thrown([&] { backbone(config()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LFM3AudioError::Case::invalidModel);
    EXPECT_EQ(error->text(), c.text);
  }
}

TEST_F(LFM3AudioCoreMLBackboneTest, FunctionWithMoreStagesThanStatesIsRefused) {
  auto description = config();
  // p16 now lists three stage calls, and the map gets a model for stage 2 below, but no stage 2
  // state exists.
  for (auto& f : description.stages.back().functions)
    if (f.name == "p16") f.calls = std::vector<std::string>{"p16", "p16", "p16"};
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    auto models = stageModels(deferred ? std::set<std::string>{"p16"} : std::set<std::string>{});
    models["2:p16"] = models.at("0:p16");
    const auto error = thrown([&] {
      LFM3AudioCoreMLBackbone model(description, embedding_, models, head());
      // The same error comes whether p16 is loaded up front or on prepare.
      model.prepare(16);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LFM3AudioError::Case::invalidModel);
    EXPECT_EQ(error->text(), "no state kv for stage 2 of function q 16 span 4096");
  }
}

TEST_F(LFM3AudioCoreMLBackboneTest, ChainedFeedsFollowTheScriptedTokens) {
  auto model = backbone(config());
  std::vector<std::int32_t> prompt;
  for (int i = 0; i < 150; ++i) prompt.push_back((i * 31) % kVocab);
  // 150 tokens plus 42 padding rows fill 192 slots: a 64-row padded call, then a 128-row call.
  std::int32_t token = model->feed(LFM3AudioRows::tokens(prompt), LFM3AudioWant::token({})).token;
  EXPECT_EQ(token, next(prompt.back()));
  EXPECT_EQ(model->slot(), 192);
  for (int step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    const std::int32_t fed = token;
    const auto result = model->feed(LFM3AudioRows::tokens({fed}), LFM3AudioWant::token({}));
    // Asking for a token returns no hidden row.
    EXPECT_TRUE(result.hidden.empty());
    EXPECT_EQ(result.token, next(fed));
    token = result.token;
  }
  const auto hidden = model->feed(LFM3AudioRows::tokens({9}), LFM3AudioWant::hidden());
  // Asking for the hidden row returns token −1.
  EXPECT_EQ(hidden.token, -1);
  ASSERT_EQ(hidden.hidden.size(), static_cast<size_t>(kHidden));
  std::vector<std::uint16_t> row(kHidden);
  embedding_.gather(9, row.data());
  // The returned row matches the embedding row for token 9.
  EXPECT_EQ(hidden.hidden, row);
}

TEST_F(LFM3AudioCoreMLBackboneTest, FeedsWithoutRowsOrCallsFail) {
  auto model = backbone(config());
  struct Case {
    const char* name;
    LFM3AudioRows rows;
    std::string text;
  };
  // Fewer values than one 2048-value row count as no rows, and valid ids run from 0 to 4095.
  const std::vector<Case> cases = {
      {"no ids", LFM3AudioRows::tokens({}), "empty feed"},
      {"less than a row", LFM3AudioRows::embeddings(std::vector<std::uint16_t>(kHidden - 1)), "empty feed"},
      {"id out of range", LFM3AudioRows::tokens({kVocab}), "token id 4096 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = thrown([&] { model->feed(c.rows, LFM3AudioWant::hidden()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), c.text);
  }
  Lfm3PackBuilder::Config noBuckets;
  noBuckets.buckets = {};
  // With no buckets configured, the plan has no call to run.
  const auto error = thrown([&] { backbone(config(noBuckets))->feed(LFM3AudioRows::tokens({1}), LFM3AudioWant::hidden()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "no backbone call");
}

TEST_F(LFM3AudioCoreMLBackboneTest, GreedyKeepsTheEarlierOfEqualCandidates) {
  auto model = backbone(config());
  std::vector<std::uint16_t> row(kHidden, 0);
  const std::uint16_t one = platform::float16FromFloat(1.0f);
  row[0] = row[2] = one;  // chunks 0 and 2
  row[65 + 5] = one;      // index 5: (0, 5) and (2, 5) both score 2
  // On a tie the earlier chunk wins, so index 5 from chunk 0 is chosen.
  EXPECT_EQ(model->greedy(row.data(), {}), 5);
  // Excluding 5 leaves index 5 of chunk 2: 2 × 1983 + 5 = 3971.
  EXPECT_EQ(model->greedy(row.data(), {5}), 2 * 1983 + 5);
}

TEST_F(LFM3AudioCoreMLBackboneTest, ConstantHeadReadsChunksFromItsShape) {
  pack_.writeHead(kVocab, Lfm3PackBuilder::HeadVariant::constant);
  auto description = config();
  description.topk->chunkSize = 16384;
  auto model = backbone(description);
  std::vector<std::uint16_t> row(kHidden, 0);
  // 32773 is 2 × 16384 + 5.
  EXPECT_EQ(model->greedy(row.data(), {}), 32773);
  std::set<std::int32_t> everything;
  for (int chunk = 0; chunk < 4; ++chunk)
    for (int entry = 0; entry < 8; ++entry) everything.insert(chunk * 16384 + entry);
  // Excluding the first eight entries of each of four 16384-wide chunks leaves the head no
  // candidate.
  const auto error = thrown([&] { model->greedy(row.data(), everything); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "head returned no candidate");
}

TEST_F(LFM3AudioCoreMLBackboneTest, HeadWithoutIndicesNamesThem) {
  pack_.writeHead(kVocab, Lfm3PackBuilder::HeadVariant::withoutIndices);
  auto model = backbone(config());
  const auto error = thrown([&] { model->feed(LFM3AudioRows::tokens({1}), LFM3AudioWant::token({})); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorCase(), LFM3AudioError::Case::invalidModel);
  // The error names the missing head output.
  EXPECT_EQ(error->text(), "missing tensor topk_i");
}

TEST_F(LFM3AudioCoreMLBackboneTest, DecodeFeedsAllocateNoArrays) {
  auto model = backbone(config());
  std::int32_t token = model->feed(LFM3AudioRows::tokens({1, 2, 3}), LFM3AudioWant::token({})).token;
  // This first decode is left out of the count, so allocations made once do not show.
  token = model->feed(LFM3AudioRows::tokens({token}), LFM3AudioWant::token({})).token;  // warm-up
  const auto before = MLMultiArray::constructionCount();
  for (int i = 0; i < 100; ++i) token = model->feed(LFM3AudioRows::tokens({token}), LFM3AudioWant::token({})).token;
  // In steady decoding the arrays are reused: 100 feeds construct no MLMultiArray.
  EXPECT_EQ(MLMultiArray::constructionCount() - before, 0u);
}

}  // namespace
}  // namespace tesselaudio
