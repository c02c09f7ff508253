// The greedy frame loop of the multilingual recogniser over the fused decoder-joint models: which
// model serves each call, symbols per frame, language tags, failures and what they leave behind,
// reusable inputs and outputs, and a whole stream from an audio file.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio::multilingualtest {
namespace {

using platform::MLMultiArray;
using ArrayPtr = std::shared_ptr<MLMultiArray>;
using testsupport::kMultilingualEnTag;
using testsupport::kMultilingualJaTag;
using testsupport::kMultilingualOpenFrame;
using A = MultilingualAsset;
using Ids = std::vector<std::int64_t>;

// Every mel the stand-in encoder sees lies above this.
constexpr float kAlways = -1e30f;
// Mean log-mel of the encoder input above which a chunk is tone rather than silence (a tone chunk
// reads about -12, a silent one after tone about -15, after silence about -17).
constexpr float kTone = -14;

// Runs `body` and returns the description of the ASRError it throws, so each failure case can be
// checked against its whole message text, prefix included.
std::string failure(const std::function<void()>& body) { return testsupport::thrownDescription<ASRError>(body); }

// Stand-ins whose encoder plays `script` for every chunk, two frames each unless `frames` says.
MultilingualStandIn scripted(std::vector<std::int64_t> script, std::optional<std::int64_t> frames = std::nullopt) {
  MultilingualStandIn standIn;
  standIn.levels = {{kAlways, std::move(script)}};
  standIn.encodedFrames = frames;
  return standIn;
}

// Builds an asset map holding the encoder plus each listed decode model, all as compiled bundles;
// listing a model twice only sets the same key again.
Assets withEncoder(std::initializer_list<A> decodeModels) {
  Assets assets{{A::encoder, BundleForm::compiled}};
  for (const A model : decodeModels) assets[model] = BundleForm::compiled;
  return assets;
}

// The default folder: the encoder and the logits-producing fused decoderJoint, used by `loaded`
// and `listening` unless a test passes other assets.
const Assets kFused = withEncoder({A::decoderJoint});

// Reads the prediction count of one model from a fresh snapshot; any asset the switch does not
// name, the encoder included, falls to the encoder's count. Tests compare counts taken before and
// after a call, so only the difference matters.
std::uint64_t callsOf(const Manager& manager, A model) {
  const auto s = manager.stateSnapshot();
  switch (model) {
    case A::decoderJoint: return predictions(s.decoderJoint);
    case A::decoderJointArgmax: return predictions(s.decoderJointArgmax);
    case A::decoderJointNoEncProj: return predictions(s.decoderJointNoEncProj);
    case A::decoder: return predictions(s.decoder);
    case A::joint: return predictions(s.joint);
    default: return predictions(s.encoder);
  }
}

float meanOf(const MLMultiArray& array) {
  double sum = 0;
  for (std::int64_t i = 0; i < array.count(); ++i) sum += array[i].doubleValue();
  return static_cast<float>(sum / static_cast<double>(array.count()));
}

// Ids of the timed tokens in order. Language tags get no timing, so comparing this list with
// accumulatedTokenIds shows which ids were tags.
std::vector<std::int64_t> timedIds(const std::vector<TokenTiming>& timings) {
  std::vector<std::int64_t> ids;
  for (const auto& timing : timings) ids.push_back(timing.tokenId);
  return ids;
}

// `published_` is shared by every manager a test builds through `listening`, so looping tests
// clear it before each case.
class MultilingualGreedyDecodeTest : public MultilingualStreamTest {
 protected:
  // Partial texts the recogniser published.
  std::vector<std::string> published_;

  // Loaded over the encoder and the logits step unless `assets` say otherwise.
  std::shared_ptr<Manager> loaded(const MultilingualStandIn& standIn, const Assets& assets = kFused) {
    return MultilingualStreamTest::loaded(standIn, assets);
  }

  // Puts `model`, loaded from a folder of its own, and its stored options beside the models of
  // `manager`.
  void install(Manager& manager, A model, const MultilingualStandIn& standIn) {
    // A second manager is loaded with only `model` beside the encoder, and its snapshot supplies
    // the model and its stored prediction options. Any model other than decoderJoint and
    // decoderJointArgmax is treated as decoderJointNoEncProj.
    const auto donor = loaded(standIn, withEncoder({model})).get()->stateSnapshot();
    manager.updateState([&](Manager::State& s) {
      if (model == A::decoderJoint) {
        s.decoderJoint = donor.decoderJoint;
        s.decoderJointPredictionOptions = donor.decoderJointPredictionOptions;
      } else if (model == A::decoderJointArgmax) {
        s.decoderJointArgmax = donor.decoderJointArgmax;
        s.decoderJointArgmaxPredictionOptions = donor.decoderJointArgmaxPredictionOptions;
      } else {
        s.decoderJointNoEncProj = donor.decoderJointNoEncProj;
        s.decoderJointNoEncProjPredictionOptions = donor.decoderJointNoEncProjPredictionOptions;
      }
    });
  }

  // Same as `loaded`, plus a partial callback that appends every published text to `published_`.
  std::shared_ptr<Manager> listening(const MultilingualStandIn& standIn, const Assets& assets = kFused) {
    auto manager = loaded(standIn, assets);
    manager->setPartialCallback([this](const std::string& text) { published_.push_back(text); });
    return manager;
  }
};

// Loading keeps one fused model of a folder; the others are installed beside it here, as a later
// load could leave them.
TEST_F(MultilingualGreedyDecodeTest, EachCallGoesToTheFirstFusedModelThatApplies) {
  struct Case {
    const char* name;
    A loadedModel;
    std::vector<A> installed;
    bool encoderProj;
    A serving;
  };
  const Case cases[] = {
      {"projectedStepWithProjection", A::decoderJointNoEncProj, {A::decoderJointArgmax, A::decoderJoint}, true,
       A::decoderJointNoEncProj},
      {"projectedStepWithoutProjection", A::decoderJointNoEncProj, {A::decoderJoint}, false, A::decoderJoint},
      {"argmaxWhenTheProjectedStepHasNoProjection", A::decoderJointNoEncProj, {A::decoderJointArgmax}, false,
       A::decoderJointArgmax},
      {"argmaxBeforeLogitsWithoutBias", A::decoderJointArgmax, {A::decoderJoint}, true, A::decoderJointArgmax},
      {"argmaxAlone", A::decoderJointArgmax, {}, false, A::decoderJointArgmax},
      {"logitsAlone", A::decoderJoint, {}, true, A::decoderJoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultilingualStandIn standIn = scripted({0, 1});
    standIn.encoderProj = c.encoderProj;
    const auto manager = loaded(standIn, withEncoder({c.loadedModel}));
    for (const A model : c.installed) install(*manager, model, standIn);
    std::map<A, std::uint64_t> before;
    for (const A model : {A::decoderJoint, A::decoderJointArgmax, A::decoderJointNoEncProj}) {
      before[model] = callsOf(*manager, model);
    }
    // The pointer is kept, so the mean taken after processing reads the same array object the
    // manager would have written its projection step into.
    const auto projectionBuffer = manager->stateSnapshot().encoderProjStepBuf;
    const float projectionBefore = meanOf(*projectionBuffer);

    manager->process(tone(kChunk));
    EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds, (Ids{0, 1}));
    for (const auto& [model, calls] : before) {
      // Two frames: the token, then the blank on each.
      EXPECT_EQ(callsOf(*manager, model) - calls, model == c.serving ? 4u : 0u) << multilingualStem(model);
    }
    // A projection step is made only for the projected model.
    EXPECT_EQ(meanOf(*projectionBuffer) != projectionBefore, c.serving == A::decoderJointNoEncProj);
  }
}

// `calls` counts decoderJoint calls over the chunk's two frames. In "nineIdsThenTheBlank" the
// blank score starts at -0.85 and rises by 0.1 per emission, so it wins on frame 0's tenth call:
// ten calls there plus one blank call on frame 1 make 11. "oneTokenPerFrame" needs a token call
// and a blank call per frame, hence 4.
TEST_F(MultilingualGreedyDecodeTest, SymbolsEndAFrameAtTheBlankOrAtTheTenth) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> script;
    float openFrameBlank;
    float blankPerEmission;
    Ids ids;
    std::uint64_t calls;
  };
  const Case cases[] = {
      {"blankAtEveryFirstCall", {-1, -1}, -10, 0, {}, 2},
      {"oneTokenPerFrame", {3, 5}, -10, 0, {3, 5}, 4},
      // The tenth id (1) is the next frame's token: its scripted 1 then loses to the blank.
      {"tenIdsEndTheFrameWithoutABlankCall", {kMultilingualOpenFrame, 1}, -10, 0, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 11},
      {"nineIdsThenTheBlank", {kMultilingualOpenFrame, -1}, -0.85f, 0.1f, {0, 1, 0, 1, 0, 1, 0, 1, 0}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultilingualStandIn standIn = scripted(c.script);
    standIn.openFrameBlank = c.openFrameBlank;
    standIn.blankPerEmission = c.blankPerEmission;
    published_.clear();
    const auto manager = listening(standIn);
    const auto before = manager->stateSnapshot();
    const auto calls = callsOf(*manager, A::decoderJoint);

    manager->processChunk(tone(kChunk), std::nullopt);
    const auto after = manager->stateSnapshot();
    EXPECT_EQ(callsOf(*manager, A::decoderJoint) - calls, c.calls);
    EXPECT_EQ(after.accumulatedTokenIds, c.ids);
    EXPECT_EQ(after.accumulatedTokenTimings.size(), c.ids.size());
    EXPECT_EQ(after.absoluteFrameBase, 2);
    // When every call returns the blank, nothing is published and h, c and lastToken stay as they
    // were, so a blank never advances the decoder state.
    if (c.ids.empty()) {
      EXPECT_TRUE(published_.empty());
      EXPECT_EQ(after.hState, before.hState);
      EXPECT_EQ(after.cState, before.cState);
      EXPECT_EQ(after.lastToken, before.lastToken);
    } else {
      // A chunk that emits anything is published once, however many ids it adds.
      EXPECT_EQ(published_.size(), 1u);
      EXPECT_EQ(after.lastToken, c.ids.back());
      // The state of the last emission: one step per id.
      EXPECT_EQ(meanOf(*after.hState), static_cast<float>(c.ids.size()));
    }
  }
}

// frameless() gives a chunk with no encoded frames: no decode model is called, yet decNanos still
// grows, the chunk counts as processed and nothing is published.
TEST_F(MultilingualGreedyDecodeTest, AChunkWithoutFramesCallsNoModelButCountsItsDecodeTime) {
  const auto manager = listening(frameless());
  const auto before = manager->stateSnapshot();
  const auto calls = callsOf(*manager, A::decoderJoint);
  manager->processChunk(tone(kChunk), std::nullopt);
  const auto after = manager->stateSnapshot();
  EXPECT_EQ(callsOf(*manager, A::decoderJoint), calls);
  EXPECT_GT(after.decNanos, before.decNanos);
  EXPECT_EQ(after.hState, before.hState);
  EXPECT_EQ(after.processedChunks, 1);
  EXPECT_TRUE(published_.empty());
}

// Four frames per chunk over two chunks give the eight ids. The later ja tag does not change the
// detected language: only the first tag names it, and reset() clears it until the next chunk's tag
// sets it again.
TEST_F(MultilingualGreedyDecodeTest, TheFirstLanguageTagNamesTheLanguageAndIsDecodedLikeAnyId) {
  const auto manager = listening(scripted({kMultilingualEnTag, 0, kMultilingualJaTag, 1}, 4));
  manager->process(tone(2 * kChunk));
  auto s = manager->stateSnapshot();
  EXPECT_EQ(s.accumulatedTokenIds, (Ids{10, 0, 11, 1, 10, 0, 11, 1}));
  EXPECT_EQ(manager->detectedLanguage(), "en");
  // Tags advance the state like words and carry no timing.
  EXPECT_EQ(meanOf(*s.hState), 8.0f);
  EXPECT_EQ(timedIds(s.accumulatedTokenTimings), (Ids{0, 1, 0, 1}));
  // Word 1 sits on frame 3 of the first chunk; the second chunk starts at frame 4, so its word 1
  // is on frame 7.
  EXPECT_NEAR(s.accumulatedTokenTimings[1].startTime, 3 * 0.08, 1e-9);
  EXPECT_NEAR(s.accumulatedTokenTimings[3].startTime, 7 * 0.08, 1e-9);
  EXPECT_EQ(published_.back(), "hello world hello world");

  manager->reset();
  EXPECT_EQ(manager->detectedLanguage(), std::nullopt);
  manager->process(tone(kChunk));
  EXPECT_EQ(manager->detectedLanguage(), "en");
}

// With the ja tag preset as lastToken, frame 0 still yields exactly ten ids before the limit ends
// it, and frame 1 plays the blank.
TEST_F(MultilingualGreedyDecodeTest, ATagFillsTheFrameLimitLikeAWord) {
  // Open frames alternate 0 and 1 after the tag fed back as the first token.
  MultilingualStandIn standIn = scripted({kMultilingualOpenFrame, -1});
  const auto manager = loaded(standIn);
  manager->updateState([](Manager::State& s) { s.lastToken = static_cast<std::int32_t>(kMultilingualJaTag); });
  manager->process(tone(kChunk));
  EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds.size(), 10u);

  // Frame 0 emits the tag and then meets the blank of the script's missing entry; frame 1 is an
  // open frame giving ten ids, so there are eleven, the tag first.
  MultilingualStandIn tagged = scripted({kMultilingualJaTag, kMultilingualOpenFrame}, 2);
  const auto second = loaded(tagged);
  second->process(tone(kChunk));
  const auto ids = second->stateSnapshot().accumulatedTokenIds;
  ASSERT_EQ(ids.size(), 11u);
  EXPECT_EQ(ids[0], kMultilingualJaTag);
  EXPECT_EQ(second->detectedLanguage(), "ja");
}

TEST_F(MultilingualGreedyDecodeTest, AModelMissingAnOutputFailsTheChunkWithItsText) {
  struct Case {
    const char* name;
    Assets assets;
    bool encoderProj;
    const char* description;
  };
  const Case cases[] = {
      {"projectedStep", withEncoder({A::decoderJointNoEncProj}), true,
       "ASR processing failed: B3+B1 fused decoder_joint_noencproj failed"},
      {"argmaxStep", withEncoder({A::decoderJointArgmax}), false,
       "ASR processing failed: Triple-fused decoder_joint_argmax failed"},
      {"logitsStep", kFused, false, "ASR processing failed: Fused decoder_joint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultilingualStandIn standIn = scripted({0, 1});
    standIn.encoderProj = c.encoderProj;
    standIn.cellOutput = false;
    const auto manager = listening(standIn, c.assets);
    const auto before = manager->stateSnapshot();
    EXPECT_EQ(failure([&] { manager->process(tone(2 * kChunk)); }), c.description);
    const auto after = manager->stateSnapshot();
    EXPECT_EQ(pending(*manager), 2 * kChunk);
    EXPECT_TRUE(after.accumulatedTokenIds.empty());
    EXPECT_EQ(after.hState, before.hState);
    EXPECT_EQ(after.decNanos, before.decNanos);
    EXPECT_TRUE(published_.empty());
  }
}

// The callback throws on its first call, after the first chunk has already been decoded and
// committed. Only the second chunk stays pending, and no failed chunk is marked as consumed.
TEST_F(MultilingualGreedyDecodeTest, ACallbackThatThrowsKeepsItsDecodedChunk) {
  const auto manager = loaded(scripted({3, 5}));
  int calls = 0;
  manager->setPartialCallback([&](const std::string&) {
    if (++calls == 1) throw std::runtime_error("listener gone");
  });
  EXPECT_THROW(manager->process(tone(2 * kChunk)), std::runtime_error);
  auto s = manager->stateSnapshot();
  // Decoded and committed: the chunk is not offered again, and its tokens stay with the state.
  EXPECT_EQ(pending(*manager), kChunk);
  EXPECT_EQ(s.accumulatedTokenIds, (Ids{3, 5}));
  EXPECT_EQ(s.lastToken, 5);
  EXPECT_EQ(s.processedChunks, 1);
  EXPECT_EQ(s.absoluteFrameBase, 2);
  EXPECT_FALSE(s.failedChunkConsumed);

  // Empty input still decodes the chunk left pending, and the callback's second call returns
  // normally.
  manager->process(std::vector<float>{});
  s = manager->stateSnapshot();
  EXPECT_EQ(s.accumulatedTokenIds, (Ids{3, 5, 3, 5}));
  EXPECT_EQ(s.accumulatedTokenTimings.size(), 4u);
  EXPECT_EQ(calls, 2);
}

// A bare decoder without a joint gives no decode path: the chunk fails before the decoder is ever
// called and is not counted as processed.
TEST_F(MultilingualGreedyDecodeTest, WithoutAFusedModelTheFirstStepFindsNoDecodePath) {
  const auto manager = loaded(scripted({0, 1}), withEncoder({A::decoder}));
  const auto calls = callsOf(*manager, A::decoder);
  EXPECT_EQ(failure([&] { manager->processChunk(tone(kChunk), std::nullopt); }),
            "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
  EXPECT_EQ(callsOf(*manager, A::decoder), calls);
  EXPECT_EQ(manager->stateSnapshot().processedChunks, 0);
}

TEST_F(MultilingualGreedyDecodeTest, LogitsWithoutRoomForTheBlankAreRefused) {
  const auto manager = loaded(scripted({0, 1}));
  manager->updateState([](Manager::State& s) { s.config.blankIdx = 40; });
  EXPECT_EQ(failure([&] { manager->process(tone(kChunk)); }),
            "ASR processing failed: Model output \"logits\" is float32 [1, 1, 1, 16]; the read needs float32 or "
            "float16 or float64 or int32 of at least [41]");
  EXPECT_TRUE(manager->stateSnapshot().accumulatedTokenIds.empty());
}

// Ids 4 and 9 tie at 2.5 and the lower one, 4, must win in every layout. A row of 12 values fails
// because the blank at index 12 needs at least 13.
TEST_F(MultilingualGreedyDecodeTest, SelectTokenPicksTheLowestOfTheLargestLogitsInAnyLayout) {
  using Type = platform::MLMultiArrayDataType;
  // Thirteen values: ids 0 to 11 and the blank 12.
  std::vector<double> values(13, 0.0);
  values[4] = 2.5;
  values[9] = 2.5;
  std::vector<double> longer = values;
  longer.resize(16, 0.0);
  std::vector<double> blankBest(13, -1.0);
  blankBest[kBlank] = 0.0;
  struct Case {
    const char* name;
    ArrayPtr logits;
    std::int64_t id;
  };
  const Case cases[] = {
      {"denseFloat32", testsupport::makeArray({1, 1, 1, 13}, values), 4},
      {"float16", testsupport::makeArray({1, 1, 1, 13}, values, Type::float16), 4},
      {"float64", testsupport::makeArray({13}, values, Type::float64), 4},
      // Strided: the padding between elements is larger than every value and must not be read.
      {"strided", testsupport::makeStridedArray({1, 1, 1, 13}, values, {26, 26, 26, 2}), 4},
      {"blank", testsupport::makeArray({1, 1, 1, 13}, blankBest), kBlank},
      {"longerThanTheVocabulary", testsupport::makeArray({1, 1, 1, 16}, longer), 4},
      // The row is the one axis not of extent 1, wherever it lies.
      {"rowBeforeAnAxisOfOne", testsupport::makeArray({1, 1, 13, 1}, values), 4},
  };
  const auto manager = loaded(scripted({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager->selectToken(*c.logits), c.id);
  }
  EXPECT_EQ(failure([&] { manager->selectToken(*testsupport::makeArray({1, 1, 1, 12}, std::vector<double>(12, 0.0))); }),
            "ASR processing failed: Model output \"logits\" is float32 [1, 1, 1, 12]; the read needs float32 or "
            "float16 or float64 or int32 of at least [13]");
}

// Six ids are emitted before the failure: four by the first two chunks, then the third chunk's tag
// and its 2.
TEST_F(MultilingualGreedyDecodeTest, AFailureInsideAChunkLeavesTheStreamAsBeforeItForTheRetry) {
  // Silence plays 0 1; tone plays the Japanese tag, then 2. The model fails on the second frame of
  // the third chunk (tone), after its tag and its 2 were emitted.
  MultilingualStandIn standIn;
  standIn.levels = {{kAlways, {0, 1}}, {kTone, {kMultilingualJaTag, 2}}};
  MultilingualStandIn failing = standIn;
  failing.failFromEmission = 6;
  std::vector<float> audio = tone(kChunk);
  const std::vector<float> quiet(kChunk, 0.0f);
  audio.insert(audio.end(), quiet.begin(), quiet.end());
  const std::vector<float> loud = tone(2 * kChunk);
  audio.insert(audio.end(), loud.begin(), loud.end());
  // tone, silence, tone, tone

  const auto undisturbed = loaded(standIn);
  // The undisturbed run over all four chunks gives the state the retried stream must end up
  // matching.
  undisturbed->process(audio);
  const auto expected = undisturbed->stateSnapshot();
  ASSERT_EQ(expected.processedChunks, 4);

  const auto manager = loaded(failing);
  const auto good = loaded(standIn);
  // The first chunk's tag set the language; forget it so that the failing chunk sets it anew.
  manager->process(std::vector<float>(audio.begin(), audio.begin() + 2 * kChunk));
  manager->updateState([](Manager::State& s) { s.firstDetectedLanguage.reset(); });
  const auto before = manager->stateSnapshot();
  ASSERT_EQ(before.accumulatedTokenIds, (Ids{11, 2, 0, 1}));

  // The model's own error, passed on unchanged.
  EXPECT_THROW(manager->processChunk(std::vector<float>(audio.begin() + 2 * kChunk, audio.begin() + 3 * kChunk),
                                     std::vector<float>(audio.begin() + 3 * kChunk, audio.end())),
               platform::MLModelError);
  // The tag and the 2 already emitted by the failing chunk are gone again, and every cache and
  // decoder state is back to its value from before that chunk.
  const auto after = manager->stateSnapshot();
  EXPECT_EQ(after.accumulatedTokenIds, before.accumulatedTokenIds);
  EXPECT_EQ(after.accumulatedTokenTimings, before.accumulatedTokenTimings);
  EXPECT_EQ(after.firstDetectedLanguage, std::nullopt);
  EXPECT_EQ(after.lastToken, before.lastToken);
  EXPECT_EQ(after.hState, before.hState);
  EXPECT_EQ(after.cState, before.cState);
  EXPECT_EQ(after.cacheChannel, before.cacheChannel);
  EXPECT_EQ(after.cacheTime, before.cacheTime);
  EXPECT_EQ(after.cacheLen, before.cacheLen);
  EXPECT_EQ(after.melCache, before.melCache);
  // The next chunk's encoding, started before the failure, is dropped with it.
  EXPECT_FALSE(after.prefetchedEncoded);
  EXPECT_EQ(after.decNanos, before.decNanos);
  EXPECT_EQ(after.absoluteFrameBase, before.absoluteFrameBase);

  // A working model retries the chunk from where the stream stood.
  const auto working = good->stateSnapshot();
  // Swapping in a working model and its options from a good manager retries the failed chunk and
  // the one after it from the restored state.
  manager->updateState([&](Manager::State& s) {
    s.decoderJoint = working.decoderJoint;
    s.decoderJointPredictionOptions = working.decoderJointPredictionOptions;
  });
  manager->process(std::vector<float>(audio.begin() + 2 * kChunk, audio.end()));
  const auto retried = manager->stateSnapshot();
  EXPECT_EQ(retried.accumulatedTokenIds, expected.accumulatedTokenIds);
  EXPECT_EQ(retried.accumulatedTokenTimings, expected.accumulatedTokenTimings);
  EXPECT_EQ(retried.lastToken, expected.lastToken);
  EXPECT_EQ(retried.absoluteFrameBase, expected.absoluteFrameBase);
  // The language cleared before the failure is set anew by the retried chunk's ja tag.
  EXPECT_EQ(retried.firstDetectedLanguage, "ja");
}

// An unset variable keeps the token input buffer reused. Any value, even "0" or an empty one,
// turns reuse off, so the 99 written beforehand is never overwritten.
TEST_F(MultilingualGreedyDecodeTest, TokenReuseOnOrOffDecodesAlike) {
  struct Case {
    const char* name;
    std::optional<std::string> disable;
    bool reused;
  };
  const Case cases[] = {
      {"unset", std::nullopt, true},
      {"zero", "0", false},
      {"empty", "", false},
      {"one", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ScopedVariable sets or clears the variable for this case only, before the manager is loaded.
    testsupport::ScopedVariable disable(Manager::kDisableTokenPreallocSwitch, c.disable);
    const auto manager = loaded(scripted({3, 5}));
    const auto s = manager->stateSnapshot();
    s.tokenInputBuf->set(0, 99);
    manager->process(tone(2 * kChunk));
    EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds, (Ids{3, 5, 3, 5}));
    // The last call of the chunk was fed the 5 it had just emitted.
    EXPECT_EQ((*s.tokenInputBuf)[0].intValue(), c.reused ? 5 : 99);
    EXPECT_EQ((*s.tokenLenBuf)[0].intValue(), 1);
  }
}

TEST_F(MultilingualGreedyDecodeTest, StoredOutputBackingsTakeTheLogitsButNeverTheState) {
  // Stored options back only the logits output, so each call writes its logits into that one
  // array, while h and c come back as new arrays.
  const auto manager = loaded(scripted({3, 5}));
  const auto s = manager->stateSnapshot();
  ASSERT_TRUE(s.decoderJointPredictionOptions);
  const auto& backings = s.decoderJointPredictionOptions->outputBackings;
  ASSERT_TRUE(backings.contains("logits"));
  EXPECT_FALSE(backings.contains("h_out") || backings.contains("c_out"));
  const ArrayPtr logits = backings.at("logits");

  manager->process(tone(kChunk));
  const auto first = manager->stateSnapshot();
  // The last call scored frame 1 after the 5: the 5 penalised, the blank winning.
  EXPECT_EQ((*logits)[5].floatValue(), -1.0f);
  EXPECT_EQ((*logits)[kBlank].floatValue(), 0.5f);
  manager->process(tone(kChunk));
  const auto second = manager->stateSnapshot();
  // Shared pointers compare by address: each chunk leaves state arrays of its own, none of them
  // the logits backing.
  EXPECT_NE(second.hState, first.hState);
  EXPECT_NE(second.cState, first.cState);
  EXPECT_NE(second.hState, logits);

  // Without stored options every call gets its own, with the same result.
  const auto fresh = loaded(scripted({3, 5}));
  // With the stored options dropped, decoding still gives the same ids.
  fresh->updateState([](Manager::State& state) { state.decoderJointPredictionOptions.reset(); });
  fresh->process(tone(2 * kChunk));
  EXPECT_EQ(fresh->stateSnapshot().accumulatedTokenIds, second.accumulatedTokenIds);
}

// Buffers of another width are neither resized nor written (their means stay 7), and the decode
// still emits 3 and 5.
TEST_F(MultilingualGreedyDecodeTest, StepBuffersOfAnotherWidthAreLeftAloneAndDecodingGoesOn) {
  MultilingualStandIn standIn = scripted({3, 5});
  standIn.encoderProj = true;
  const auto manager = loaded(standIn, withEncoder({A::decoderJointNoEncProj}));
  const auto narrowStep = testsupport::makeArray({1, 4, 1}, std::vector<double>(4, 7.0));
  const auto narrowProjection = testsupport::makeArray({1, 1, 320}, std::vector<double>(320, 7.0));
  manager->updateState([&](Manager::State& s) {
    s.encoderStepBuf = narrowStep;
    s.encoderProjStepBuf = narrowProjection;
  });
  manager->process(tone(kChunk));
  EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds, (Ids{3, 5}));
  EXPECT_EQ(meanOf(*narrowStep), 7.0f);
  EXPECT_EQ(meanOf(*narrowProjection), 7.0f);
}

// 5 s of tone and silence, written with FFmpeg and read back, through the B1 folder.
TEST_F(MultilingualGreedyDecodeTest, AStreamFromAnAudioFileGrowsItsTextChunkByChunk) {
  struct Case {
    const char* name;
    std::int64_t tag;
    std::int64_t word;
    const char* language;
    const char* word_text;
    const char* mark;
  };
  const Case cases[] = {
      {"english", kMultilingualEnTag, 0, "en", "hello", "."},
      {"japanese", kMultilingualJaTag, 4, "ja", "こんにちは", "。"},
  };
  // Tone from 0 s, silence from 1.2 s, tone from 2.4 s, silence from 3.6 s to 5 s.
  std::vector<float> source;
  // 19200 samples are 1.2 s at 16 kHz; the last stretch of silence is 22400 samples, 1.4 s, so the
  // source has 80000 samples, 5 s.
  for (int stretch = 0; stretch < 4; ++stretch) {
    const std::vector<float> samples =
        stretch % 2 == 0 ? tone(19200) : std::vector<float>(stretch == 3 ? 22400 : 19200, 0.0f);
    source.insert(source.end(), samples.begin(), samples.end());
  }
  // The samples are written as 16-bit PCM and read back, so the test decodes what the file gives
  // rather than the float source.
  const auto file = scratch_.path() / "keyed.wav";
  testsupport::writeEncoded(file, 16000, {source}, "pcm_s16le");
  const auto audio = testsupport::readAudioFile(file).channels.at(0);
  ASSERT_EQ(audio.size(), 80000u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultilingualStandIn standIn;
    standIn.levels = {{kTone, {c.tag, c.word}}};
    published_.clear();
    const auto manager = listening(standIn);
    manager->setAppendTerminalPunctuation(true);

    int emittingChunks = 0;
    std::size_t ids = 0;
    // The audio is fed one kChunk slice at a time, the last slice possibly shorter. A chunk counts
    // as emitting when the accumulated id count grew.
    for (std::size_t at = 0; at < audio.size(); at += kChunk) {
      const auto end = std::min(audio.size(), at + static_cast<std::size_t>(kChunk));
      manager->process(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                          audio.begin() + static_cast<std::ptrdiff_t>(end)));
      const std::size_t now = manager->stateSnapshot().accumulatedTokenIds.size();
      if (now > ids) ++emittingChunks;
      ids = now;
    }
    ASSERT_GT(emittingChunks, 10);
    EXPECT_EQ(published_.size(), static_cast<std::size_t>(emittingChunks));
    // Each publication must extend the one before it, as a strictly longer text with the earlier
    // text as its prefix.
    for (std::size_t i = 1; i < published_.size(); ++i) {
      EXPECT_TRUE(published_[i].starts_with(published_[i - 1]) && published_[i].size() > published_[i - 1].size());
    }
    const auto tokens = manager->stateSnapshot().accumulatedTokenIds;
    // Tags are counted so the finished timings can be checked as one per word, tags excluded.
    const auto tags = static_cast<std::size_t>(std::count(tokens.begin(), tokens.end(), c.tag));

    // The finished text ends with the last word and the language's terminal mark, and tidying the
    // last partial for that language gives the same text.
    const auto finished = manager->finishWithTokenTimings();
    EXPECT_EQ(manager->lastDecodeStats().detectedLanguage, c.language);
    EXPECT_EQ(manager->lastDecodeStats().tokenCount, static_cast<std::int64_t>(tokens.size()));
    EXPECT_EQ(finished.timings.size(), tokens.size() - tags);
    EXPECT_TRUE(finished.text.ends_with(std::string(c.word_text) + c.mark)) << finished.text;
    EXPECT_EQ(Manager::tidyTerminalPunctuation(published_.back(), c.language), finished.text);
  }
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
