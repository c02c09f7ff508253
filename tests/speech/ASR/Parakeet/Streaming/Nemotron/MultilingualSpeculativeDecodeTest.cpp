// The multilingual recogniser's speculative blank decode: windows of the batched joint, the drain
// of a frame with speech, row reading in every layout, failures, and agreement with the greedy
// frame loop over the same audio.

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"
#include "tests/support/ModelBuilder.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamFixture.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio::multilingualtest {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;
using testsupport::kMultilingualEnTag;
using testsupport::kMultilingualJaTag;
using testsupport::kMultilingualOpenFrame;
using A = MultilingualAsset;
using Ids = std::vector<std::int64_t>;

constexpr float kAlways = -1e30f;
// The exact text a chunk fails with when the batched joint finds a speech frame and no model is
// loaded to drain it.
constexpr const char* kNoDecodePath =
    "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

// Returns the description of the ASRError that body throws, or an empty string when it throws
// none. The row test compares it with "" for the cases that succeed.
std::string failure(const std::function<void()>& body) { return testsupport::thrownDescription<ASRError>(body); }

// Every chunk plays `script` over `frames` encoder frames; the encoder gives its projection and the
// batched joint reads K frames.
MultilingualStandIn speculative(std::vector<std::int64_t> script, std::int64_t frames, std::int64_t k) {
  // The script starts at a threshold no chunk misses. encoderProj makes the encoder emit its
  // projection, and the batched shape's middle dimension is the window K of frames the batched
  // joint scores in one call.
  MultilingualStandIn standIn;
  standIn.levels = {{kAlways, std::move(script)}};
  standIn.encodedFrames = frames;
  standIn.encoderProj = true;
  standIn.batchedProjShape = {1, k, 640};
  return standIn;
}

// The encoder, the batched joint, the decoder and the drain models named.
Assets batchedWith(std::initializer_list<A> drainModels) {
  // The encoder, decoder and batched joint every set starts from. Each drain model named is added
  // beside them.
  Assets assets{{A::encoder, BundleForm::compiled},
                {A::decoder, BundleForm::compiled},
                {A::jointNoEncProjBatched, BundleForm::compiled}};
  for (const A model : drainModels) assets[model] = BundleForm::compiled;
  return assets;
}

// One assortment of drain models, named for the SCOPED_TRACE of the agreement test.
struct DrainSet {
  const char* name;
  Assets assets;
};

// Index 2, the logits set, is the default of the fixture's loaded(). The projected, argmax and
// logits sets also carry a bare joint, and the pair set has only the bare joint to use with the
// decoder.
const DrainSet kDrainSets[] = {
    // Loading keeps one fused model of a folder; TheDrainTakesTheFirstModelThatAppliesAtEveryStep
    // installs the others beside the projected one.
    {"projected", batchedWith({A::decoderJointNoEncProj, A::joint})},
    {"argmax", batchedWith({A::decoderJointArgmax, A::joint})},
    {"logits", batchedWith({A::decoderJoint, A::joint})},
    {"pair", batchedWith({A::joint})},
};

// Prediction counts per model. Subtracting two readings gives the calls made in between, so each
// count must only grow between the readings.
struct Calls {
  std::uint64_t decoder = 0, joint = 0, batched = 0, projected = 0, argmax = 0, logits = 0;

  Calls operator-(const Calls& o) const {
    return {decoder - o.decoder, joint - o.joint,   batched - o.batched,
            projected - o.projected, argmax - o.argmax, logits - o.logits};
  }
  bool operator==(const Calls&) const = default;
};

void PrintTo(const Calls& c, std::ostream* os) {
  *os << "{decoder " << c.decoder << ", joint " << c.joint << ", batched " << c.batched << ", projected "
      << c.projected << ", argmax " << c.argmax << ", logits " << c.logits << "}";
}

// Reads the counters from a snapshot in the field order of Calls: batched is the batched joint,
// projected is decoderJointNoEncProj, argmax is decoderJointArgmax, and logits is decoderJoint.
Calls callsOf(const Manager& manager) {
  const auto s = manager.stateSnapshot();
  return {predictions(s.decoder),       predictions(s.joint),
          predictions(s.jointNoEncProjBatched), predictions(s.decoderJointNoEncProj),
          predictions(s.decoderJointArgmax),    predictions(s.decoderJoint)};
}

// total counts the windows the batched joint scored, allBlank those with no symbol, and hit those
// where a row gave one. The row test checks that total equals allBlank plus hit.
struct Windows {
  std::int64_t total = 0, allBlank = 0, hit = 0;
  bool operator==(const Windows&) const = default;
};

void PrintTo(const Windows& w, std::ostream* os) {
  *os << "{total " << w.total << ", allBlank " << w.allBlank << ", hit " << w.hit << "}";
}

Windows windowsOf(const Manager& manager) {
  return {manager.specWindowsTotal(), manager.specWindowsAllBlank(), manager.specWindowsHitNonBlank()};
}

std::vector<double> startsOf(const std::vector<TokenTiming>& timings) {
  std::vector<double> starts;
  for (const auto& timing : timings) starts.push_back(timing.startTime);
  return starts;
}

float meanOf(const MLMultiArray& array) {
  double sum = 0;
  for (std::int64_t i = 0; i < array.count(); ++i) sum += array[i].doubleValue();
  return static_cast<float>(sum / static_cast<double>(array.count()));
}

class MultilingualSpeculativeDecodeTest : public MultilingualStreamTest {
 protected:
  // With no assets given, the logits drain set is loaded.
  std::shared_ptr<Manager> loaded(const MultilingualStandIn& standIn, const Assets& assets = kDrainSets[2].assets) {
    return MultilingualStreamTest::loaded(standIn, assets);
  }

  // Puts `model`, loaded from a folder of its own, and its stored options beside the models of
  // `manager`.
  void install(Manager& manager, A model) {
    // Loads a second recogniser from a folder with only the encoder and the model, then copies its
    // model and stored options into manager's state. Any model other than decoderJoint goes into
    // the argmax slot.
    const auto donor = loaded(speculative({}, 1, 4), {{A::encoder, BundleForm::compiled}, {model, BundleForm::compiled}})
                           ->stateSnapshot();
    manager.updateState([&](Manager::State& s) {
      if (model == A::decoderJoint) {
        s.decoderJoint = donor.decoderJoint;
        s.decoderJointPredictionOptions = donor.decoderJointPredictionOptions;
      } else {
        s.decoderJointArgmax = donor.decoderJointArgmax;
        s.decoderJointArgmaxPredictionOptions = donor.decoderJointArgmaxPredictionOptions;
      }
    });
  }
};

// Windows are ceil(T / K) in number: 0 frames give 0 windows, 3 frames with K 8 give 1, 13 frames
// with K 8 give 2, and 3 frames with K 1 give 3. Each all-blank window costs one decoder call and
// one batched call. Nothing is emitted, the h, c and last-token state stays as it was, and the
// reusable batch keeps the shape {1, K, 640} even when no window ran.
TEST_F(MultilingualSpeculativeDecodeTest, BlankWindowsCostOneDecoderAndOneBatchedCallEach) {
  struct Case {
    const char* name;
    std::int64_t frames;
    std::int64_t k;
    std::int64_t windows;
  };
  // With T = 3 and K = 8 rows 3-7 are zero frames, which the stand-in joint scores as id 0: a
  // row examined there would emit it.
  const Case cases[] = {{"noFrames", 0, 8, 0}, {"shorterThanK", 3, 8, 1}, {"twoWindows", 13, 8, 2},
                        {"oneFrameWindows", 3, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = loaded(speculative({}, c.frames, c.k));
    const auto before = manager->stateSnapshot();
    const Calls calls = callsOf(*manager);
    manager->processChunk(tone(kChunk), std::nullopt);
    const auto after = manager->stateSnapshot();
    const auto w = static_cast<std::uint64_t>(c.windows);
    EXPECT_EQ(callsOf(*manager) - calls, (Calls{w, 0, w, 0, 0, 0}));
    EXPECT_EQ(windowsOf(*manager), (Windows{c.windows, c.windows, 0}));
    EXPECT_TRUE(after.accumulatedTokenIds.empty());
    EXPECT_EQ(after.hState, before.hState);
    EXPECT_EQ(after.cState, before.cState);
    EXPECT_EQ(after.lastToken, before.lastToken);
    ASSERT_TRUE(after.encProjBatchReusable);
    EXPECT_EQ(after.encProjBatchReusable->shape(), (std::vector<std::int64_t>{1, c.k, 640}));
  }
}

TEST_F(MultilingualSpeculativeDecodeTest, AHitEmitsAtItsFrameDrainsItAndTheNextWindowStartsAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> script;
    std::int64_t frames;
    std::int64_t k;
    Ids ids;
    std::vector<std::int64_t> idFrames;
    Windows windows;
    std::uint64_t drainCalls;  // of decoder_joint
  };
  // twoHitsOneWindow: the window over frames 0-3 stops at its hit on frame 1, whose drain takes
  // one call. The next window covers frames 2-3 and hits at 3, so both windows are hits and there
  // are two drain calls in all. tenAtOneFrame: frames 0 and 1 each get a window that hits.
  const Case cases[] = {
      // Frames 0-2 blank, the hit at 3; then windows 4-11 and 12.
      {"hitInRowThree", {-1, -1, -1, 5}, 13, 8, {5}, {3}, {3, 2, 1}, 1},
      // Two tokens in one window: only frame 1 is emitted by it, frame 3 by the next window, which
      // is also the chunk's last frame.
      {"twoHitsOneWindow", {-1, 2, -1, 4}, 4, 4, {2, 4}, {1, 3}, {2, 0, 2}, 2},
      // One symbol from the scan and nine from the drain, then the next frame.
      {"tenAtOneFrame", {kMultilingualOpenFrame, 6}, 2, 4, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 6}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {2, 0, 2}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = loaded(speculative(c.script, c.frames, c.k));
    // A frame base of 100 shows that timings add it: a hit at frame 3 starts at (100 + 3) * 0.08 =
    // 8.24.
    manager->updateState([](Manager::State& s) { s.absoluteFrameBase = 100; });
    const Calls calls = callsOf(*manager);
    manager->processChunk(tone(kChunk), std::nullopt);
    const auto after = manager->stateSnapshot();
    EXPECT_EQ(after.accumulatedTokenIds, c.ids);
    std::vector<double> starts;
    for (const auto frame : c.idFrames) starts.push_back(static_cast<double>(100 + frame) * 0.08);
    EXPECT_EQ(startsOf(after.accumulatedTokenTimings), starts);
    EXPECT_EQ(windowsOf(*manager), c.windows);
    const Calls used = callsOf(*manager) - calls;
    // Every window costs one batched and one decoder call, hit or not. The drain uses only
    // decoder_joint, the one drain model of the default set.
    EXPECT_EQ(used.batched, static_cast<std::uint64_t>(c.windows.total));
    EXPECT_EQ(used.decoder, static_cast<std::uint64_t>(c.windows.total));
    EXPECT_EQ(used.logits, c.drainCalls);
    EXPECT_EQ(after.lastToken, c.ids.back());
    // One step of the prediction network per emission, whichever model made it.
    EXPECT_EQ(meanOf(*after.hState), static_cast<float>(c.ids.size()));
  }
}

// Each case offers a different mix of drain models at one open frame, where the drain gives nine
// symbols. The count of each model shows which one served. The projected model wins over all
// others, then argmax, then logits, and the pair spends one decoder and one joint call per symbol.
TEST_F(MultilingualSpeculativeDecodeTest, TheDrainTakesTheFirstModelThatAppliesAtEveryStep) {
  struct Case {
    const char* name;
    Assets assets;
    bool bias;
    Calls drain;  // nine drained symbols at the open frame
    bool withAllFused = false;
  };
  const Case cases[] = {
      {"projectedBeforeAll", kDrainSets[0].assets, false, {0, 0, 0, 9, 0, 0}, true},
      {"argmax", kDrainSets[1].assets, false, {0, 0, 0, 0, 9, 0}},
      {"logits", kDrainSets[2].assets, false, {0, 0, 0, 0, 0, 9}},
      // Fresh default options: the pair's calls must not depend on stored ones.
      {"pair", kDrainSets[3].assets, false, {9, 9, 0, 0, 0, 0}},
      // The argmax step gives no logits to boost: with a bias the logits step serves every step.
      {"argmaxUnderBias", batchedWith({A::decoderJointArgmax, A::decoderJoint}), true, {0, 0, 0, 0, 0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = loaded(speculative({kMultilingualOpenFrame}, 1, 4), c.assets);
    // Installs the argmax and logits models beside the projected set, so all three fused models
    // are present and the projected one must still be chosen.
    if (c.withAllFused) {
      install(*manager, A::decoderJointArgmax);
      install(*manager, A::decoderJoint);
    }
    if (c.bias) manager->setCustomVocabulary({CustomVocabularyTerm("hello")});
    const Calls calls = callsOf(*manager);
    manager->processChunk(tone(kChunk), std::nullopt);
    Calls used = callsOf(*manager) - calls;
    EXPECT_EQ(used.batched, 1u);
    // The scan's own batched call and its one decoder call are taken off here, so only the drain's
    // calls are compared.
    EXPECT_GE(used.decoder, 1u);
    used.batched = 0;
    used.decoder -= 1;  // the speculative step
    EXPECT_EQ(used, c.drain);
    // One symbol from the scan plus nine from the drain.
    EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds.size(), 10u);
  }
}

// Four frames in one window of four. All four ids are kept and each advances the prediction state,
// so the hState mean is 4. Only the plain ids 4 and 0 get timings, and the first tag found, ja,
// names the language even though en follows.
TEST_F(MultilingualSpeculativeDecodeTest, LanguageTagsChangeTheStateButGetNoTimeAndTheFirstNamesTheLanguage) {
  const auto manager = loaded(speculative({kMultilingualJaTag, 4, kMultilingualEnTag, 0}, 4, 4));
  manager->processChunk(tone(kChunk), std::nullopt);
  const auto s = manager->stateSnapshot();
  EXPECT_EQ(s.accumulatedTokenIds, (Ids{kMultilingualJaTag, 4, kMultilingualEnTag, 0}));
  ASSERT_EQ(s.accumulatedTokenTimings.size(), 2u);
  EXPECT_EQ(s.accumulatedTokenTimings[0].tokenId, 4);
  EXPECT_EQ(s.accumulatedTokenTimings[1].tokenId, 0);
  EXPECT_EQ(s.firstDetectedLanguage, "ja");
  EXPECT_EQ(meanOf(*s.hState), 4.0f);
  EXPECT_EQ(s.lastToken, 0);
}

// The same audio through the speculative path and through the greedy loop (switched off by the
// environment) gives the same ids, timings, language and text.
TEST_F(MultilingualSpeculativeDecodeTest, TheSpeculativePathAndTheGreedyLoopAgree) {
  // Thirteen frames mixing a tag, blanks, plain ids and an open frame. The open frame sends the
  // drain through many symbols, so windows end early and restart mid-chunk for both K = 4 and K =
  // 8.
  const std::vector<std::int64_t> script{kMultilingualEnTag, -1, 3, -1, -1, kMultilingualOpenFrame, 5,
                                         -1, -1, -1, 7, -1, 2};
  struct Variant {
    const char* name;
    bool logitsFloat16;
    bool projectionFloat16;
  };
  const Variant variants[] = {{"float32", false, false}, {"float16Logits", true, false}, {"float16Projection", false, true}};
  for (const std::int64_t k : {4, 8}) {
    for (const DrainSet& set : kDrainSets) {
      for (const Variant& v : variants) {
        SCOPED_TRACE(std::string(set.name) + " K=" + std::to_string(k) + " " + v.name);
        MultilingualStandIn standIn = speculative(script, 13, k);
        standIn.batchedFloat16 = v.logitsFloat16;
        standIn.encoderProjFloat16 = v.projectionFloat16;
        // Indexed by greedy: slot 0 holds the speculative run and slot 1 the greedy one.
        Manager::FinishedText texts[2];
        std::optional<std::string> languages[2];
        std::int64_t windows[2] = {0, 0};
        for (const bool greedy : {false, true}) {
          std::optional<testsupport::ScopedVariable> off;
          // "False" is one of the values the switch test shows turning the path off.
          if (greedy) off.emplace(Manager::kSmartSpeculativeSwitch, "False");
          const auto manager = loaded(standIn, set.assets);
          manager->process(tone(3 * kChunk));
          languages[greedy] = manager->detectedLanguage();
          texts[greedy] = manager->finishWithTokenTimings();
          windows[greedy] = manager->specWindowsTotal();
        }
        EXPECT_EQ(texts[0].text, texts[1].text);
        ASSERT_EQ(texts[0].timings.size(), texts[1].timings.size());
        for (std::size_t i = 0; i < texts[0].timings.size(); ++i) {
          EXPECT_EQ(texts[0].timings[i].tokenId, texts[1].timings[i].tokenId);
          EXPECT_EQ(texts[0].timings[i].startTime, texts[1].timings[i].startTime);
        }
        // Three chunks of 14 timed ids each.
        EXPECT_EQ(texts[0].timings.size(), 3u * 14);
        EXPECT_EQ(languages[0], "en");
        EXPECT_EQ(languages[1], "en");
        // The speculative run scored windows and the greedy run none, so the two results really
        // come from different paths.
        EXPECT_GT(windows[0], 0);
        EXPECT_EQ(windows[1], 0);
      }
    }
  }
}

TEST_F(MultilingualSpeculativeDecodeTest, TheSwitchTurnsThePathOffOnlyForZeroFalseAndNo) {
  struct Case {
    std::optional<std::string> value;
    bool speculative;
  };
  // The path is off only for "0", "false" and "no" in any case. An unset variable, an empty one,
  // "off" and "1" leave it on.
  const Case cases[] = {{std::nullopt, true}, {"", true},     {"off", true},  {"1", true},
                        {"0", false},         {"False", false}, {"NO", false}, {"false", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const testsupport::ScopedVariable variable(Manager::kSmartSpeculativeSwitch, c.value);
    const auto manager = loaded(speculative({3}, 2, 4));
    const Calls calls = callsOf(*manager);
    manager->processChunk(tone(kChunk), std::nullopt);
    const Calls used = callsOf(*manager) - calls;
    // Frame 0 is a hit, so frame 1 gets a window of its own.
    EXPECT_EQ(used.batched, c.speculative ? 2u : 0u);
    EXPECT_EQ(manager->specWindowsTotal(), c.speculative ? 2 : 0);
    EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds, Ids{3});
  }
}

// Logits written into stored output backings of another layout: a padded row and half floats are
// searched in order and pick what the dense float32 row picks.
TEST_F(MultilingualSpeculativeDecodeTest, LogitsInAnyLayoutPickTheSameIds) {
  // Each row holds 16 logits with elementStride elements between them and five spare elements at
  // its end. For paddedFloat32, rowStride = 16 * 3 + 5 = 53, so row r, id i sits at r * 53 + 3 *
  // i.
  struct Case {
    const char* name;
    MLMultiArrayDataType type;
    std::int64_t elementStride;
  };
  const Case cases[] = {{"paddedFloat32", MLMultiArrayDataType::float32, 3},
                        {"paddedFloat16", MLMultiArrayDataType::float16, 2},
                        {"denseFloat16", MLMultiArrayDataType::float16, 1}};
  const std::vector<std::int64_t> script{-1, 3, kMultilingualOpenFrame, -1, 5};
  // Reference from the default dense output. Over five frames it gives 3, then ten symbols at the
  // open frame, then 5: twelve ids.
  std::vector<std::int64_t> expected;
  {
    const auto manager = loaded(speculative(script, 5, 4));
    manager->processChunk(tone(kChunk), std::nullopt);
    expected = manager->stateSnapshot().accumulatedTokenIds;
    ASSERT_EQ(expected.size(), 12u);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = loaded(speculative(script, 5, 4));
    const std::int64_t rowStride = 16 * c.elementStride + 5;
    auto memory = std::make_shared<std::vector<float>>(static_cast<std::size_t>(4 * rowStride), 0.0f);
    const auto backing = std::make_shared<MLMultiArray>(memory->data(), std::vector<std::int64_t>{1, 4, 1, 16}, c.type,
                                                        std::vector<std::int64_t>{4 * rowStride, rowStride, rowStride,
                                                                                  c.elementStride},
                                                        [memory](void*) {});
    manager->updateState([&](Manager::State& s) {
      platform::MLPredictionOptions options;
      // The stored backing under the batched joint's logits output makes the decode read its
      // scores through this layout.
      options.outputBackings["logits"] = backing;
      s.jointNoEncProjBatchedPredictionOptions = options;
    });
    manager->processChunk(tone(kChunk), std::nullopt);
    EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds, expected);
  }
}

TEST_F(MultilingualSpeculativeDecodeTest, AFailedChunkLeavesNoIdsButKeepsItsWindowCounts) {
  struct Case {
    const char* name;
    Assets assets;
    void (*change)(MultilingualStandIn&);
    const char* description;
    Windows windows;
  };
  // The decoder and batched failures come before any window is counted. The drain failures come
  // after the window over frames 0-1 hit at frame 1, so that window stays counted as one total and
  // one hit. The expected texts name the model that was used.
  const Case cases[] = {
      {"decoder", kDrainSets[2].assets, [](MultilingualStandIn& s) { s.decoderOutput = "state"; },
       "ASR processing failed: Speculative decoder failed", {0, 0, 0}},
      {"batched", kDrainSets[2].assets, [](MultilingualStandIn& s) { s.batchedOutput = "scores"; },
       "ASR processing failed: Speculative joint_noencproj_batched failed", {0, 0, 0}},
      {"projected", kDrainSets[0].assets, [](MultilingualStandIn& s) { s.cellOutput = false; },
       "ASR processing failed: Drain B3+B1 failed", {1, 0, 1}},
      {"argmax", kDrainSets[1].assets, [](MultilingualStandIn& s) { s.cellOutput = false; },
       "ASR processing failed: Drain B2 failed", {1, 0, 1}},
      {"logits", kDrainSets[2].assets, [](MultilingualStandIn& s) { s.cellOutput = false; },
       "ASR processing failed: Drain B1 failed", {1, 0, 1}},
      {"joint", kDrainSets[3].assets, [](MultilingualStandIn& s) { s.jointOutput = "scores"; },
       "ASR processing failed: Drain joint failed", {1, 0, 1}},
      // Loading accepts a folder with no drain model; the first frame to drain cannot go on.
      {"noDrainModel", batchedWith({}), [](MultilingualStandIn&) {}, kNoDecodePath, {1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultilingualStandIn standIn = speculative({-1, 3}, 2, 4);
    c.change(standIn);
    const auto manager = loaded(standIn, c.assets);
    const auto before = manager->stateSnapshot();
    EXPECT_EQ(failure([&] { manager->processChunk(tone(kChunk), std::nullopt); }), c.description);
    const auto after = manager->stateSnapshot();
    // The failed chunk leaves no ids, timings, cache, prediction state or processed count behind.
    // Only the window counters keep what ran.
    EXPECT_TRUE(after.accumulatedTokenIds.empty());
    EXPECT_TRUE(after.accumulatedTokenTimings.empty());
    EXPECT_EQ(after.cacheChannel, before.cacheChannel);
    EXPECT_EQ(after.hState, before.hState);
    EXPECT_EQ(after.lastToken, before.lastToken);
    EXPECT_EQ(after.processedChunks, 0);
    EXPECT_EQ(windowsOf(*manager), c.windows);
  }
}

// Direct calls with arrays the encoder could not give.
TEST_F(MultilingualSpeculativeDecodeTest, AProjectionOfAnotherWidthIsRefusedBeforeAnyModelRuns) {
  const auto manager = loaded(speculative({3}, 2, 4));
  Manager::State s = manager->stateSnapshot();
  std::mutex mutex;
  // The last dimension of encoded matches the two frames passed to the call below.
  const MLMultiArray encoded({1, 16, 2}, MLMultiArrayDataType::float32);
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
  };
  // Two frames need a projection of shape {1, 2, 640}. A width of 600 or 700, a flat array and a
  // single frame are each refused before any model runs.
  const Case cases[] = {{"narrow", {1, 2, 600}}, {"wide", {1, 2, 700}}, {"flat", {1280}}, {"fewFrames", {1, 1, 640}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MLMultiArray projection(c.shape, MLMultiArrayDataType::float32);
    std::vector<std::int64_t> ids;
    const Calls calls = callsOf(*manager);
    const std::string thrown = failure([&] {
      // The arguments are: the state, its mutex, the encoder output, the projection, the frame
      // count, the decoder, the batched joint, then h, c and the last token. ids is filled by the
      // call, and the tokenizer comes last.
      Manager::runSpeculativeBlankDecodeV2(s, mutex, encoded, projection, 2, s.decoder, s.jointNoEncProjBatched,
                                           s.hState, s.cState, s.lastToken, ids, *s.tokenizer);
    });
    EXPECT_TRUE(thrown.starts_with("ASR processing failed: Speculative decode")) << thrown;
    EXPECT_EQ(callsOf(*manager) - calls, Calls{});
    EXPECT_TRUE(ids.empty());
  }
}

// A projection with padded strides or of half floats fills the batch as a dense one does.
TEST_F(MultilingualSpeculativeDecodeTest, ProjectionsInAnyLayoutFillTheSameBatch) {
  const auto manager = loaded(speculative({}, 3, 4));
  std::mutex mutex;
  const MLMultiArray encoded({1, 16, 3}, MLMultiArrayDataType::float32);
  // Gives each frame and column its own value, so any element copied from the wrong place shows
  // up.
  const auto valueOf = [](std::int64_t f, std::int64_t j) { return j == 12 ? 50.0f : 0.001f * static_cast<float>(f * 640 + j); };
  struct Case {
    const char* name;
    MLMultiArrayDataType type;
    std::int64_t frameStride, valueStride;
  };
  const Case cases[] = {{"dense", MLMultiArrayDataType::float32, 640, 1},
                        {"padded", MLMultiArrayDataType::float32, 1300, 2},
                        {"half", MLMultiArrayDataType::float16, 640, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager::State s = manager->stateSnapshot();
    auto memory = std::make_shared<std::vector<double>>(static_cast<std::size_t>(3 * c.frameStride), 0.0);
    // The strides are {3 * frameStride, frameStride, valueStride}. In the padded case consecutive
    // values lie two elements apart and frames 1300 apart, more than the 1280 that 640 values
    // take.
    MLMultiArray projection(memory->data(), {1, 3, 640}, c.type, {3 * c.frameStride, c.frameStride, c.valueStride},
                            [memory](void*) {});
    for (std::int64_t f = 0; f < 3; ++f) {
      for (std::int64_t j = 0; j < 640; ++j) projection.set({0, f, j}, valueOf(f, j));
    }
    std::vector<std::int64_t> ids;
    Manager::runSpeculativeBlankDecodeV2(s, mutex, encoded, projection, 3, s.decoder, s.jointNoEncProjBatched, s.hState,
                                         s.cState, s.lastToken, ids, *s.tokenizer);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(s.specWindowsAllBlank, 1);
    const MLMultiArray& batch = *s.encProjBatchReusable;
    // With three frames and K = 4, batch rows 0-2 copy the frames and row 3 stays zero.
    for (std::int64_t f = 0; f < 4; ++f) {
      for (std::int64_t j = 0; j < 640; ++j) {
        const float want = f < 3 ? valueOf(f, j) : 0.0f;
        const float got = batch[{0, f, j}].floatValue();
        if (c.type == MLMultiArrayDataType::float16) {
          // Half floats round each value, so the check allows 0.01 plus a relative 1e-3.
          ASSERT_NEAR(got, want, 0.01f + want * 1e-3f) << f << "," << j;
        } else {
          ASSERT_EQ(got, want) << f << "," << j;
        }
      }
    }
  }
}

// A boosted candidate over the blank turns a blank row into a symbol; candidates past the logits
// are passed over.
TEST_F(MultilingualSpeculativeDecodeTest, ABoostOverTheBlankTurnsTheRowNonBlank) {
  MultilingualStandIn standIn = speculative({kMultilingualOpenFrame}, 1, 4);
  // The blank, less the penalty on the blank as the last token, beats every plain id by 0.5.
  standIn.openFrameBlank = 2.5f;
  // Without a bias the blank wins the open frame, and nothing is emitted.
  const auto plain = loaded(standIn);
  plain->processChunk(tone(kChunk), std::nullopt);
  EXPECT_TRUE(plain->stateSnapshot().accumulatedTokenIds.empty());

  // With a bias, a boosted candidate overtakes the blank's lead of 0.5. The row turns non-blank
  // and its window counts as a hit.
  const auto biased = loaded(standIn);
  biased->setCustomVocabulary({CustomVocabularyTerm("hello")});
  biased->processChunk(tone(kChunk), std::nullopt);
  const auto ids = biased->stateSnapshot().accumulatedTokenIds;
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(biased->specWindowsHitNonBlank(), 1);
}

// A batched joint whose logits are `table` whatever its inputs.
std::shared_ptr<const platform::MLModel> fixedLogitsJoint(const fs::path& folder, std::vector<std::int64_t> shape,
                                                          std::vector<double> table) {
  using testsupport::ElementType;
  // The logits come from the table alone. decoder enters the graph only through a sum multiplied
  // by zero, and encoder_proj feeds no node at all.
  testsupport::ModelBuilder model("fixed");
  model.input("encoder_proj", ElementType::float32, {1, 4, 640})
      .input("decoder", ElementType::float32, {1, 8, 1})
      .initializer("table", {ElementType::float32, shape, std::move(table)})
      .initializer("zero", {ElementType::float32, {1}, {0}})
      .node("ReduceSum", {"decoder"}, {"decoderSum"}, {testsupport::Attribute("keepdims", 0)})
      .node("Mul", {"decoderSum", "zero"}, {"nothing"})
      .node("Add", {"table", "nothing"}, {"logits"})
      .output("logits", ElementType::float32, shape);
  return std::make_shared<const platform::MLModel>(model.writeBundle(folder));
}

// Rows of chosen logits, read through the batched joint's own output or a padded backing, with a
// bias whose one candidate lies inside or past the logits. Frame 0 is judged; the encoder frames
// favour the blank, so a drain ends at once.
TEST_F(MultilingualSpeculativeDecodeTest, RowsAreSearchedInOrderWithTheBlankAsDefault) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::int64_t width;
    std::vector<std::pair<std::int64_t, double>> row0;  // the rest of row 0 is -1
    bool padded;
    std::optional<std::int64_t> candidate;  // boosted by 4.5
    Ids ids;
    const char* error;
  };
  // For the first five cases, width 13 covers ids 0-12. In the ties, ids 5 and 3 both score 1.0
  // and the lower id, 3, wins over the blank's 0.5. In the boost cases, candidate 2 rises from -1
  // to 3.5, above the blank's 1.0. Candidate 14 lies past the row and is skipped, so the blank
  // stays and nothing is emitted. A row of 12 scores has no place for id 12, and the read fails.
  const Case cases[] = {
      {"tieTakesTheLowestId", 13, {{5, 1.0}, {3, 1.0}, {12, 0.5}}, false, std::nullopt, {3}, ""},
      {"tieInAPaddedRow", 13, {{5, 1.0}, {3, 1.0}, {12, 0.5}}, true, std::nullopt, {3}, ""},
      // Minus infinity is a number: the lowest id of a row of them wins.
      {"allMinusInfinity", 13, {{0, -kInf}, {1, -kInf}, {2, -kInf}, {3, -kInf}, {4, -kInf}, {5, -kInf},
        {6, -kInf}, {7, -kInf}, {8, -kInf}, {9, -kInf}, {10, -kInf}, {11, -kInf}, {12, -kInf}}, true, std::nullopt, {0}, ""},
      {"boostOverTheBlank", 13, {{12, 1.0}}, false, 2, {2}, ""},
      {"boostInAPaddedRow", 13, {{12, 1.0}}, true, 2, {2}, ""},
      {"candidatePastTheLogits", 13, {{12, 1.0}}, false, 14, {}, ""},
      {"noRoomForTheBlank", 12, {}, false, std::nullopt, {},
       "ASR processing failed: Model output \"logits\" holds rows of 12 scores; the read needs 13, one per token id"},
  };
  const auto manager = loaded(speculative({}, 1, 4));
  MLMultiArray encoded({1, 16, 1}, MLMultiArrayDataType::float32);
  encoded.set({0, 12, 0}, 3.0f);
  const MLMultiArray projection({1, 1, 640}, MLMultiArrayDataType::float32);
  // Numbers the folders, so each case's joint is written to its own.
  int models = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four rows of width scores, all -1. Row 0 is the first width entries, so a row-0 id indexes
    // the table directly.
    std::vector<double> table(static_cast<std::size_t>(4 * c.width), -1.0);
    for (const auto& [id, value] : c.row0) table[static_cast<std::size_t>(id)] = value;
    const std::vector<std::int64_t> shape{1, 4, 1, c.width};
    const auto joint = fixedLogitsJoint(scratch_.path() / ("fixed" + std::to_string(models++)), shape, table);
    Manager::State s = manager->stateSnapshot();
    auto memory = std::make_shared<std::vector<float>>(static_cast<std::size_t>(4 * 3 * c.width + 4), 0.0f);
    // The stand-in's stored backing has the stand-in's shape.
    s.jointNoEncProjBatchedPredictionOptions.reset();
    if (c.padded) {
      platform::MLPredictionOptions options;
      // The padded backing has rows 3 * width + 1 apart and scores three elements apart. For width
      // 13, row r, id i sits at 40 * r + 3 * i, and the 12 * 13 + 4 = 160 floats cover all four
      // rows.
      options.outputBackings["logits"] = std::make_shared<MLMultiArray>(
          memory->data(), shape, MLMultiArrayDataType::float32,
          std::vector<std::int64_t>{12 * c.width + 4, 3 * c.width + 1, 3 * c.width + 1, 3}, [memory](void*) {});
      s.jointNoEncProjBatchedPredictionOptions = options;
    }
    if (c.candidate) {
      s.vocabularyBias = std::make_shared<NemotronVocabularyBias>(*NemotronVocabularyBias::make(
          {CustomVocabularyTerm("Tok")}, {{*c.candidate, "▁tok"}}, NemotronVocabularyBias::kDefaultBoost));
    }
    std::mutex mutex;
    std::vector<std::int64_t> ids;
    EXPECT_EQ(failure([&] {
                Manager::runSpeculativeBlankDecodeV2(s, mutex, encoded, projection, 1, s.decoder, joint, s.hState,
                                                     s.cState, s.lastToken, ids, *s.tokenizer);
              }),
              c.error);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(s.accumulatedTokenIds, c.ids);
    // The window counts stay consistent even in the case that fails.
    EXPECT_EQ(s.specWindowsTotal, s.specWindowsAllBlank + s.specWindowsHitNonBlank);
  }
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
