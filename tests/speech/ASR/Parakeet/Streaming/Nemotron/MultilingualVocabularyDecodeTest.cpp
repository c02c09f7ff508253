// The multilingual recogniser's decode over the bare decoder and joint, and its custom vocabulary:
// calls per step, which model serves while a bias is set, failures, the rebuild of the bias with
// the logits step model it may load, and the bias at work over whole streams.

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLMultiArray.h"
#include "platform/text/Scalars.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamFixture.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio::multilingualtest {
namespace {

using testsupport::kMultilingualOpenFrame;
using A = MultilingualAsset;
using Ids = std::vector<std::int64_t>;

// Used as the only level in scripted(), paired with the script, so one script serves the whole
// chunk.
constexpr float kAlways = -1e30f;
// Ids as kVocabulary spells them: 0 is "▁to", 1 is "▁tok" and 5 is "▁new".
constexpr std::int64_t kTo = 0, kTok = 1, kNew = 5;

// The stand-ins' ids 0 to 9 as pieces the vocabulary below can spell.
constexpr const char* kVocabulary =
    R"({"0": "▁to", "1": "▁tok", "2": "▁t", "3": "y", "4": "yo", "5": "▁new", "6": "▁york", "7": "東",)"
    R"( "8": "京", "9": "東京", "10": "<en>", "11": "<ja>", "12": "<blank>"})";

// The log lines below are matched character for character against the manager's output, so any
// change to the wording there breaks these tests.
constexpr const char* kOnlyArgmaxLine =
    "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax (decoder_joint_argmax) "
    "asset is loaded. Vocabulary biasing is DISABLED. Ship the decoder_joint_noencproj or decoder_joint asset to "
    "enable it.";
constexpr const char* kLoadedForVocabularyLine =
    "Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, so biased decoding "
    "uses B1";
constexpr const char* kPreferringLine =
    "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
    "(decoder_joint_argmax) asset so emissions can be biased";
constexpr const char* kNoUsableLine = "Custom vocabulary: no usable terms after length/weight guards";

// Starts from a compiled encoder; a later entry for the same model overwrites an earlier one.
Assets withEncoder(std::initializer_list<std::pair<A, BundleForm>> models) {
  Assets assets{{A::encoder, BundleForm::compiled}};
  for (const auto& [model, form] : models) assets[model] = form;
  return assets;
}

// kFused holds only the merged decoder joint, kArgmaxAndPair holds the fused-argmax step with the
// bare decoder and joint, and kArgmaxAlone holds the argmax step alone, encoder aside.
const Assets kFused = withEncoder({{A::decoderJoint, BundleForm::compiled}});
const Assets kArgmaxAndPair = withEncoder(
    {{A::decoderJointArgmax, BundleForm::compiled}, {A::decoder, BundleForm::compiled}, {A::joint, BundleForm::compiled}});
const Assets kArgmaxAlone = withEncoder({{A::decoderJointArgmax, BundleForm::compiled}});

// Every chunk plays `script`, one encoder frame per entry.
MultilingualStandIn scripted(std::vector<std::int64_t> script) {
  MultilingualStandIn standIn;
  // One encoder frame per script entry; e.g. {kNew} gives a single frame.
  standIn.encodedFrames = static_cast<std::int64_t>(script.size());
  standIn.levels = {{kAlways, std::move(script)}};
  return standIn;
}

// One frame whose plain pick is '▁new', with '▁tok' a hair below it; after one emission the blank
// wins everything, so each chunk emits exactly one id.
MultilingualStandIn nearMiss() {
  MultilingualStandIn standIn = scripted({kNew});
  standIn.runnerUp = {{kTok, 0.9f}};
  standIn.blankPerEmission = 10;
  return standIn;
}

// "Tokyo" has the piece form "▁tokyo", which can start with "▁to" or "▁tok" and then go on with
// "y" or "yo".
std::vector<CustomVocabularyTerm> tokyo() { return {CustomVocabularyTerm("Tokyo")}; }

// Sums in double and divides by the element count; the h and c states grow evenly (see the Case
// comment below), so the mean reads back the number of kept decoder calls, e.g. 2 after two
// emissions.
float meanOf(const platform::MLMultiArray& array) {
  double sum = 0;
  for (std::int64_t i = 0; i < array.count(); ++i) sum += array[i].doubleValue();
  return static_cast<float>(sum / static_cast<double>(array.count()));
}

// Returns the description of the ASRError that body throws.
std::string failure(const std::function<void()>& body) { return testsupport::thrownDescription<ASRError>(body); }

class MultilingualVocabularyDecodeTest : public MultilingualStreamTest {
 protected:
  // A folder of the stand-ins with the vocabulary above.
  fs::path folder(const MultilingualStandIn& standIn, const Assets& assets) {
    // folders_ gives each call its own folder name, so several managers in one test never share
    // files; the tokenizer is then overwritten with kVocabulary.
    const fs::path path = writeFolder("vocabulary" + std::to_string(folders_++), assets, standIn);
    std::ofstream(path / "tokenizer.json", std::ios::trunc) << kVocabulary;
    return path;
  }

  std::shared_ptr<Manager> loadedWith(const MultilingualStandIn& standIn, const Assets& assets,
                                      const std::vector<CustomVocabularyTerm>& terms = {}) {
    auto manager = std::make_shared<Manager>();
    // Terms go in before loadModels, so the bias is built during the load (see
    // TermsSetBeforeLoadingAreBiasedAfterIt).
    if (!terms.empty()) manager->setCustomVocabulary(terms);
    manager->loadModels(folder(standIn, assets));
    return manager;
  }

  static void decodeChunk(Manager& manager) { manager.processChunk(tone(kChunk), std::nullopt); }

  struct Calls {
    std::uint64_t decoder, joint, decoderJoint, argmax;
  };
  // Reads each model's prediction counter from one snapshot.
  static Calls callsOf(const Manager& manager) {
    const auto s = manager.stateSnapshot();
    return {predictions(s.decoder), predictions(s.joint), predictions(s.decoderJoint),
            predictions(s.decoderJointArgmax)};
  }
  // The calls `body` makes, model by model.
  static Calls callsDuring(const Manager& manager, const std::function<void()>& body) {
    // Counts are taken from snapshots before and after the body; the difference is what the body
    // cost, model by model.
    const Calls before = callsOf(manager);
    body();
    const Calls after = callsOf(manager);
    return {after.decoder - before.decoder, after.joint - before.joint, after.decoderJoint - before.decoderJoint,
            after.argmax - before.argmax};
  }

  static std::string tailOf(const Manager& manager) {
    const auto bias = manager.stateSnapshot().vocabularyBias;
    // "(no bias)" keeps a missing bias apart from a bias whose tail is empty.
    return bias ? platform::text::utf8(bias->tail()) : "(no bias)";
  }

 private:
  int folders_ = 0;
};

TEST_F(MultilingualVocabularyDecodeTest, TheBarePairCostsOneDecoderAndOneJointCallPerStep) {
  // The open frame emits while the blank is held down; with a lift of 1 per emission and a start
  // of -1.5, the blank wins after two ids.
  MultilingualStandIn twoThenBlank = scripted({kMultilingualOpenFrame, -1});
  twoThenBlank.openFrameBlank = -1.5f;  // beats the tokens once two emissions lift it
  twoThenBlank.blankPerEmission = 1;
  struct Case {
    const char* name;
    MultilingualStandIn standIn;
    Ids ids;
    std::uint64_t pairs;
    float h;  // the stand-in decoder adds 1 to h and 2 to c per call whose states are kept
  };
  // Worked counts. Two blank frames cost one pair each, 2 in total, and keep no state, so h stays
  // 0. Ids 0 and 1, then the blank, make 3 pairs, plus 1 for the blank frame, 4 in total, with h
  // equal to 2. Ten emissions end the open frame without a further call: 10 pairs plus 1 for the
  // blank frame is 11, with h equal to 10.
  const Case cases[] = {
      {"blankFramesKeepTheState", scripted({-1, -1}), {}, 2, 0},
      {"twoTokensThenTheBlank", twoThenBlank, {0, 1}, 4, 2},
      {"tenPicksEndTheFrame", scripted({kMultilingualOpenFrame, -1}), {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 11, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = loadedWith(c.standIn, kBarePair);
    const Calls calls = callsDuring(*manager, [&] { decodeChunk(*manager); });
    EXPECT_EQ(calls.decoder, c.pairs);
    EXPECT_EQ(calls.joint, c.pairs);
    const auto s = manager->stateSnapshot();
    EXPECT_EQ(s.accumulatedTokenIds, c.ids);
    // When nothing is emitted, lastToken stays the blank.
    EXPECT_EQ(s.lastToken, c.ids.empty() ? kBlank : c.ids.back());
    EXPECT_EQ(meanOf(*s.hState), c.h);
    EXPECT_EQ(meanOf(*s.cState), 2 * c.h);

    // The merged step model decodes the same frames to the same ids and states.
    const auto merged = loadedWith(c.standIn, kFused);
    decodeChunk(*merged);
    EXPECT_EQ(merged->stateSnapshot().accumulatedTokenIds, c.ids);
    EXPECT_EQ(meanOf(*merged->stateSnapshot().hState), c.h);

    // Default options in place of the stored ones change no id.
    const auto unoptioned = loadedWith(c.standIn, kBarePair);
    // Drops the stored prediction options, so the steps run with defaults.
    unoptioned->updateState([](Manager::State& state) {
      state.decoderPredictionOptions.reset();
      state.jointPredictionOptions.reset();
    });
    decodeChunk(*unoptioned);
    EXPECT_EQ(unoptioned->stateSnapshot().accumulatedTokenIds, c.ids);
  }
}

TEST_F(MultilingualVocabularyDecodeTest, ABiasMovesDecodingOffTheArgmaxStepToOneWithLogits) {
  // No bias: the argmax step serves although the pair is loaded.
  const auto plain = loadedWith(nearMiss(), kArgmaxAndPair);
  Calls calls = callsDuring(*plain, [&] { decodeChunk(*plain); });
  EXPECT_EQ(calls.decoder + calls.joint, 0u);
  EXPECT_GT(calls.argmax, 0u);
  EXPECT_EQ(plain->stateSnapshot().accumulatedTokenIds, (Ids{kNew}));

  // A bias with the argmax step and the pair: the pair serves and its pick is biased.
  const auto biased = loadedWith(nearMiss(), kArgmaxAndPair, tokyo());
  // With a bias the pair serves instead: one step picks the boosted "▁tok" and a second step meets
  // the lifted blank, so each model is called twice and the argmax step never.
  calls = callsDuring(*biased, [&] { decodeChunk(*biased); });
  EXPECT_EQ(calls.argmax, 0u);
  EXPECT_EQ(calls.decoder, 2u);
  EXPECT_EQ(calls.joint, 2u);
  EXPECT_EQ(biased->stateSnapshot().accumulatedTokenIds, (Ids{kTok}));
  EXPECT_EQ(tailOf(*biased), "▁tok");

  // The merged step model beside them takes over.
  const auto donor = loadedWith(nearMiss(), kFused)->stateSnapshot();
  // Putting a merged step into the state makes it the model that serves the next chunk, ahead of
  // the pair.
  biased->updateState([&](Manager::State& s) { s.decoderJoint = donor.decoderJoint; });
  calls = callsDuring(*biased, [&] { decodeChunk(*biased); });
  EXPECT_EQ(calls.decoder + calls.joint + calls.argmax, 0u);
  EXPECT_EQ(calls.decoderJoint, 1u);  // the blank is lifted past every boost by the first emission
}

TEST_F(MultilingualVocabularyDecodeTest, WithOnlyTheArgmaxStepABiasStillFollowsTheOutput) {
  const auto manager = loadedWith(nearMiss(), kArgmaxAlone);
  // The bias is installed directly, since setCustomVocabulary builds none with only the argmax
  // step loaded (see WithoutAMergedStepToLoadBiasingStaysOff).
  auto bias = NemotronVocabularyBias::make(tokyo(), {{kTok, "▁tok"}, {kNew, "▁new"}}, 4.5f);
  manager->updateState([&](Manager::State& s) { s.vocabularyBias = std::make_shared<NemotronVocabularyBias>(*bias); });
  const Calls calls = callsDuring(*manager, [&] { decodeChunk(*manager); });
  // The argmax output cannot be biased, so the plain pick "▁new" stands, but the bias still
  // observes it and its tail follows the output.
  EXPECT_GT(calls.argmax, 0u);
  EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds, (Ids{kNew}));
  EXPECT_EQ(tailOf(*manager), "▁new");
}

TEST_F(MultilingualVocabularyDecodeTest, AFailingStepLeavesNothingOfItsChunk) {
  struct Case {
    const char* name;
    std::function<void(MultilingualStandIn&)> breakIt;
    const char* error;
  };
  // Each case swaps in models whose output names do not match what the manager reads, so the
  // decoder or the joint step fails partway through the chunk.
  const Case cases[] = {
      {"decoderOutputsNamedOtherwise", [](MultilingualStandIn& s) { s.decoderOutput = "prediction"; },
       "ASR processing failed: Decoder failed"},
      {"jointWithoutLogits", [](MultilingualStandIn& s) { s.jointOutput = "scores"; },
       "ASR processing failed: Joint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = loadedWith(nearMiss(), kBarePair, tokyo());
    decodeChunk(*manager);
    const auto before = manager->stateSnapshot();
    // The first chunk must succeed with the healthy models, so "before" records a real emission
    // and tail to compare against.
    ASSERT_EQ(before.accumulatedTokenIds, (Ids{kTok}));

    MultilingualStandIn broken = nearMiss();
    c.breakIt(broken);
    // The broken models come from another manager loaded on the broken folder, with their
    // prediction options, and replace the healthy ones in place.
    const auto donor = loadedWith(broken, kBarePair)->stateSnapshot();
    manager->updateState([&](Manager::State& s) {
      s.decoder = donor.decoder;
      s.joint = donor.joint;
      s.decoderPredictionOptions = donor.decoderPredictionOptions;
      s.jointPredictionOptions = donor.jointPredictionOptions;
    });
    EXPECT_EQ(failure([&] { decodeChunk(*manager); }), c.error);
    const auto after = manager->stateSnapshot();
    // After the failure, ids, timings, last token, chunk count and the bias tail all equal their
    // values before the chunk.
    EXPECT_EQ(after.accumulatedTokenIds, before.accumulatedTokenIds);
    EXPECT_EQ(after.accumulatedTokenTimings.size(), before.accumulatedTokenTimings.size());
    EXPECT_EQ(after.lastToken, before.lastToken);
    EXPECT_EQ(after.processedChunks, before.processedChunks);
    EXPECT_EQ(tailOf(*manager), "▁tok");
  }
}

TEST_F(MultilingualVocabularyDecodeTest, IdsAChunkEmittedBeforeItFailedLeaveTheMatchStateToo) {
  // An open frame emits '▁to', '▁tok', ...; the merged step fails on its third call.
  MultilingualStandIn failing = scripted({kMultilingualOpenFrame});
  // "Kyoto" makes the early emissions "▁to" and "▁tok" advance the match state, so the test can
  // see that the rollback covers the tail too.
  failing.failFromEmission = 2;
  const auto manager = loadedWith(failing, kFused, {CustomVocabularyTerm("Kyoto")});
  EXPECT_THROW(decodeChunk(*manager), std::exception);
  // Ids emitted before the failing call are dropped, and the tail returns to empty.
  EXPECT_TRUE(manager->stateSnapshot().accumulatedTokenIds.empty());
  EXPECT_EQ(tailOf(*manager), "");
}

TEST_F(MultilingualVocabularyDecodeTest, WithoutAJointOrMergedStepThereIsNoDecodePath) {
  const auto manager = loadedWith(scripted({kNew}), kBarePair);
  // Without the joint, only the decoder remains, so no step path exists.
  manager->updateState([](Manager::State& s) { s.joint.reset(); });
  EXPECT_EQ(failure([&] { decodeChunk(*manager); }),
            "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");

  // With no encoder frames no step is needed, so the missing path raises nothing: the check
  // happens only when a frame is decoded.
  const auto frameless = loadedWith(scripted({}), kBarePair);
  frameless->updateState([](Manager::State& s) { s.joint.reset(); });
  EXPECT_NO_THROW(decodeChunk(*frameless));
}

TEST_F(MultilingualVocabularyDecodeTest, ARebuildWithOnlyTheArgmaxStepLoadsTheMergedOneFromTheFolder) {
  // The merged step exists only as a package, and the load prefers the compiled argmax step, so
  // decoderJoint is still empty after loadModels.
  const Assets assets = withEncoder(
      {{A::decoderJointArgmax, BundleForm::compiled}, {A::decoderJoint, BundleForm::package}});
  const auto manager = std::make_shared<Manager>();
  const fs::path path = folder(nearMiss(), assets);
  manager->loadModels(path);
  ASSERT_FALSE(manager->stateSnapshot().decoderJoint);
  forgetLog();

  // Building the bias loads the merged step from the loaded folder, compiling the package into a
  // decoder_joint.mlmodelc beside it first.
  manager->setCustomVocabulary(tokyo());
  const auto s = manager->stateSnapshot();
  ASSERT_TRUE(s.decoderJoint);
  EXPECT_TRUE(s.vocabularyBias);
  EXPECT_TRUE(fs::exists(path / "decoder_joint.mlmodelc"));
  EXPECT_TRUE(logged(kLoadedForVocabularyLine));
  EXPECT_TRUE(logged(kPreferringLine));
  EXPECT_EQ(countLogged("Compiling decoder_joint.mlpackage to .mlmodelc (first run only)..."), 1u);

  // Once loaded it serves every later rebuild without a second load or compile.
  manager->setCustomVocabulary({CustomVocabularyTerm("New York")});
  // Further rebuilds find the merged step already in the state: the load line and the compile line
  // each stay at one.
  manager->setCustomVocabulary(tokyo());
  EXPECT_EQ(countLogged(kLoadedForVocabularyLine), 1u);
  EXPECT_EQ(countLogged("Compiling decoder_joint.mlpackage to .mlmodelc (first run only)..."), 1u);
  // Decoding now runs on the merged step, and the bias turns the near miss into "▁tok".
  const Calls calls = callsDuring(*manager, [&] { decodeChunk(*manager); });
  EXPECT_EQ(calls.argmax, 0u);
  EXPECT_GT(calls.decoderJoint, 0u);
  EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds, (Ids{kTok}));
}

TEST_F(MultilingualVocabularyDecodeTest, WithoutAMergedStepToLoadBiasingStaysOff) {
  struct Case {
    const char* name;
    bool brokenMergedStep;
  };
  for (const Case c : {Case{"noneInTheFolder", false}, Case{"oneThatFailsToLoad", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder(nearMiss(), kArgmaxAlone);
    // An empty .mlmodelc folder fails to load, so only this case logs the load failure; both cases
    // log the argmax-only line.
    if (c.brokenMergedStep) fs::create_directory(path / "decoder_joint.mlmodelc");
    const auto manager = std::make_shared<Manager>();
    manager->loadModels(path);
    forgetLog();
    manager->setCustomVocabulary(tokyo());
    EXPECT_FALSE(manager->stateSnapshot().vocabularyBias);
    EXPECT_FALSE(manager->stateSnapshot().decoderJoint);
    EXPECT_TRUE(logged(kOnlyArgmaxLine));
    EXPECT_EQ(loggedStartingWith("Custom vocabulary: failed to load decoder_joint from " + path.string() + ": "),
              c.brokenMergedStep);
    // Decoding goes on, unbiased.
    decodeChunk(*manager);
    // Without a bias the chunk still decodes, to the plain pick "▁new".
    EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds, (Ids{kNew}));
  }
}

TEST_F(MultilingualVocabularyDecodeTest, ASharedModelSetBorrowsNoMergedStepFromAnEarlierFolder) {
  const Assets withMergedPackage = withEncoder(
      {{A::decoderJointArgmax, BundleForm::compiled}, {A::decoderJoint, BundleForm::package}});
  const auto manager = std::make_shared<Manager>();
  // The first folder has a merged package, but loadFromShared replaces the models with a set from
  // an argmax-only folder.
  manager->loadModels(folder(nearMiss(), withMergedPackage));
  manager->loadFromShared(Manager::preloadShared(folder(nearMiss(), kArgmaxAlone)));
  forgetLog();
  // The rebuild looks for a merged step only where the shared set came from, finds none, and
  // leaves biasing off.
  manager->setCustomVocabulary(tokyo());
  EXPECT_FALSE(manager->stateSnapshot().decoderJoint);
  EXPECT_FALSE(manager->stateSnapshot().vocabularyBias);
  EXPECT_TRUE(logged(kOnlyArgmaxLine));
}

TEST_F(MultilingualVocabularyDecodeTest, TheRebuildReportsTermsItCannotUseAsGiven) {
  const auto manager = loadedWith(nearMiss(), kFused);
  forgetLog();
  // "AI" has only two characters and "東" is a single CJK character, so neither passes the length
  // guard and no bias is built.
  manager->setCustomVocabulary({CustomVocabularyTerm("AI"), CustomVocabularyTerm("東")});
  EXPECT_FALSE(manager->stateSnapshot().vocabularyBias);
  EXPECT_TRUE(logged(kNoUsableLine));

  forgetLog();
  // 6.5 and 9.0 exceed 6.0 and fall back to the 4.5 default; 6.0 itself is kept, so the warning
  // counts 2 terms.
  manager->setCustomVocabulary({CustomVocabularyTerm("Tokyo", 6.5f), CustomVocabularyTerm("New York", 9.0f),
                                CustomVocabularyTerm("Kyoto", 6.0f)});
  EXPECT_TRUE(manager->stateSnapshot().vocabularyBias);
  EXPECT_EQ(messagesAt(kWarning),
            std::vector<std::string>{"Custom vocabulary: 2 term(s) with weight > 6.0 use the 4.5 default instead (a "
                                     "weight that large is a CTC rescoring value, not a per-token logit bonus)"});
  // The merged step alone needs no preference over the argmax one.
  EXPECT_FALSE(logged(kPreferringLine));
}

TEST_F(MultilingualVocabularyDecodeTest, TheTermTurnsANearMissIntoItsTokenUntilTheVocabularyIsEmptied) {
  const auto manager = loadedWith(nearMiss(), kFused);
  decodeChunk(*manager);
  // finish() returns text without the leading word marker: "▁new" reads "new".
  EXPECT_EQ(manager->finish(), "new");

  // The bias only applies from the next decode; reset() clears the earlier output so finish()
  // returns this chunk alone.
  manager->setCustomVocabulary(tokyo());
  manager->reset();
  decodeChunk(*manager);
  EXPECT_EQ(manager->finish(), "tok");

  // An empty vocabulary removes the bias, and the plain pick returns.
  manager->setCustomVocabulary({});
  EXPECT_FALSE(manager->stateSnapshot().vocabularyBias);
  manager->reset();
  decodeChunk(*manager);
  EXPECT_EQ(manager->finish(), "new");
}

TEST_F(MultilingualVocabularyDecodeTest, TermsSetBeforeLoadingAreBiasedAfterIt) {
  const auto manager = loadedWith(nearMiss(), kFused, tokyo());
  ASSERT_TRUE(manager->stateSnapshot().vocabularyBias);
  decodeChunk(*manager);
  EXPECT_EQ(manager->stateSnapshot().accumulatedTokenIds, (Ids{kTok}));
}

TEST_F(MultilingualVocabularyDecodeTest, ResetAndFinishClearOnlyTheMatchState) {
  // Both calls clear only the match tail: the same bias object and the same terms stay in the
  // state.
  for (const bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "finish" : "reset");
    const auto manager = loadedWith(nearMiss(), kFused, tokyo());
    decodeChunk(*manager);
    const auto bias = manager->stateSnapshot().vocabularyBias;
    ASSERT_EQ(tailOf(*manager), "▁tok");
    if (finishing) {
      manager->finish();
    } else {
      manager->reset();
    }
    const auto s = manager->stateSnapshot();
    EXPECT_EQ(s.vocabularyBias, bias);
    EXPECT_EQ(s.vocabularyTerms, tokyo());
    EXPECT_EQ(tailOf(*manager), "");
  }
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
