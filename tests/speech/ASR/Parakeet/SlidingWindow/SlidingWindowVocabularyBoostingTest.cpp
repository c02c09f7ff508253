#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CtcModelBuilder.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Window = ScriptedWindowDecoder::Window;
using Manager = SlidingWindowAsrManager;
using Ids = std::vector<int64_t>;

constexpr int64_t kCtcBlank = 40;        // the CTC stand-in's last id
constexpr int64_t kCtcFrameSamples = 1000;  // one CTC stand-in frame
constexpr double kTermAt = 2.0;          // seconds into the stream where the term is spoken

// Scripted windows rescored by a real boosting session over the CTC stand-in pair, whose vocabulary
// holds "kubernetes"; the stream's audio speaks the term (or nothing) for the spotter.
class SlidingWindowVocabularyBoostingTest : public SlidingWindowTokenFixture {
 protected:
  SlidingWindowVocabularyBoostingTest() : xdg_("XDG_DATA_HOME", data_.path().string()) {
    testsupport::writeCtcFolder(ctcFolder());
  }

  static fs::path ctcFolder() { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }

  static void boost(Manager& recogniser) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("kubernetes")};
    vocabulary.minSimilarity = 0.52f;
    vocabulary.minTermLength = 3;
    recogniser.configureVocabularyBoosting(vocabulary, CtcModels::loadDirect(ctcFolder(), CtcModelVariant::ctc110m),
                                           std::nullopt, VocabularyBoostingSession::Thresholds::default_());
  }

  // `seconds` of silence, with "kubernetes" spoken from `termAt` seconds on, through a WAV file.
  std::vector<Buffer> audio(double seconds, std::optional<double> termAt) {
    Ids frames(static_cast<size_t>(at(seconds) / kCtcFrameSamples), kCtcBlank);
    if (termAt) {
      size_t frame = static_cast<size_t>(at(*termAt) / kCtcFrameSamples);
      for (const int64_t id : CtcTokenizer::load(ctcFolder())->encode("kubernetes")) {
        frames.at(frame++) = id;
        frames.at(frame++) = id;  // held for two frames, so that a near miss costs more than one
      }
    }
    const auto path = data_.path() / fmt::format("term{}.wav", files_++);
    testsupport::writeEncoded(path, kRate, {testsupport::ctcSpokenAudio(frames)}, "pcm_s16le");
    return buffers(path);
  }

  // The decoder frame whose token timing starts at `seconds` (the core reports one frame early).
  static int64_t frameAt(double seconds) { return std::llround(seconds / 0.08) + 1; }

  // "we cuber netes home" as one window from the start of the stream, the term's words where the
  // term is spoken.
  static Window heardAsTwoWords() {
    return {{kWe, kCuber, kNetes, kHome},
            Ids{frameAt(0.4), frameAt(kTermAt), frameAt(kTermAt + 0.5), frameAt(kTermAt + 1.4)}};
  }

  testsupport::TemporaryFolder data_;
  testsupport::ScopedVariable xdg_;
  int files_ = 0;
};

TEST_F(SlidingWindowVocabularyBoostingTest, EachWindowIsRescoredAgainstItsAudio) {
  const struct {
    const char* name;
    Window window;
    bool spoken;
    std::string text;
    std::vector<std::string> detected;
    std::optional<std::vector<std::string>> applied;
    std::optional<std::string> replacedWords;
  } cases[] = {
      {"termReplacesTheWordsHeardForIt", heardAsTwoWords(), true, "we kubernetes home", {"kubernetes"},
       std::vector<std::string>{"kubernetes"}, "cuber netes"},
      {"heardTermWithNothingToReplace", {{kWe, kHome}, Ids{frameAt(0.4), frameAt(kTermAt + 1.4)}}, true, "we home",
       {"kubernetes"}, std::nullopt, std::nullopt},
      {"nothingHeard", heardAsTwoWords(), false, "we cuber netes home", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [recogniser, decoder] = scripted({c.window});
    boost(*recogniser);
    auto updates = recogniser->transcriptionUpdates();
    recogniser->startStreaming();
    stream(*recogniser, audio(5.0, c.spoken ? std::optional(kTermAt) : std::nullopt));
    // With boosting the final text is the transcript's, replacements included.
    EXPECT_EQ(recogniser->finish(), c.text);

    const auto published = drainUpdates(updates);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].text, c.text);
    EXPECT_EQ(published[0].ctcDetectedTerms, c.detected);
    EXPECT_EQ(published[0].ctcAppliedTerms, c.applied);
    EXPECT_EQ(published[0].tokenIds, c.window.tokens);  // the tokens stay as decoded
    if (c.replacedWords) {
      ASSERT_TRUE(published[0].ctcReplacements);
      ASSERT_EQ(published[0].ctcReplacements->size(), 1u);
      EXPECT_EQ(published[0].ctcReplacements->front().originalWord, *c.replacedWords);
      EXPECT_TRUE(published[0].ctcReplacements->front().shouldReplace);
    } else {
      EXPECT_EQ(published[0].ctcReplacements, std::nullopt);
    }
    EXPECT_EQ(recogniser->volatileTranscript(), c.text);
  }
}

TEST_F(SlidingWindowVocabularyBoostingTest, ConfiguringLogsTheSizeAndAFailureKeepsTheEarlierVocabulary) {
  const CtcModels models = CtcModels::loadDirect(ctcFolder(), CtcModelVariant::ctc110m);
  const auto vocabulary = [](size_t count) {
    CustomVocabularyContext terms;
    for (size_t i = 0; i < count; ++i) terms.terms.push_back(CustomVocabularyTerm(fmt::format("term{}", i)));
    return terms;
  };
  testsupport::SystemLogCapture log;
  const auto recogniser = Manager::make();
  EXPECT_EQ(recogniser->vocabularyBoosting(), nullptr);
  for (const size_t count : {10, 11}) {
    recogniser->configureVocabularyBoosting(vocabulary(count), models, std::nullopt,
                                            VocabularyBoostingSession::Thresholds::default_());
  }
  const auto lines = log.messages("SlidingWindowASR");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"Vocabulary boosting configured with 10 terms (isLargeVocab: false)",
                                      "Vocabulary boosting configured with 11 terms (isLargeVocab: true)"}));

  const auto earlier = recogniser->vocabularyBoosting();
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(earlier->vocabulary().terms.size(), 11u);
  fs::remove(ctcFolder() / "tokenizer.json");
  EXPECT_THROW(recogniser->configureVocabularyBoosting(vocabulary(1), models, std::nullopt,
                                                       VocabularyBoostingSession::Thresholds::default_()),
               CtcTokenizer::Error);
  EXPECT_EQ(recogniser->vocabularyBoosting(), earlier);
}

// The stream's second window starts 1 s in (14 s of audio: the regular window, then the last one
// reaching back); its timings are moved onto its own audio before rescoring.
TEST_F(SlidingWindowVocabularyBoostingTest, LaterWindowsSeeTheReplacedWord) {
  constexpr int64_t kSecondWindowFrames = 16000 / 1280;  // the offset the recogniser adds
  const auto local = [&](double seconds) { return frameAt(seconds) - kSecondWindowFrames; };
  const Window replacedFirst{{kWe, kCuber, kNetes},
                             Ids{frameAt(0.4), frameAt(kTermAt), frameAt(kTermAt + 0.5)}};
  const struct {
    const char* name;
    std::vector<Window> windows;
    std::string firstText, confirmedText, volatileText;
  } cases[] = {
      // The taken-back words are not in the transcript as decoded; the replacement is, and goes.
      {"takeBackRemovesTheReplacement",
       {replacedFirst, {{kCuber, kNetes, kHome}, Ids{local(kTermAt), local(kTermAt + 0.5), local(kTermAt + 1.4)},
                        std::nullopt, 2}},
       "we kubernetes", "we", "kubernetes home"},
      // The previous word was replaced, so only the comma is glued onto it.
      {"continuationGluesOnlyTheComma",
       {replacedFirst, {{kIng, kCommaId, kHome}, Ids{local(4.0), local(4.1), local(4.3)}}},
       "we kubernetes", "we kubernetes,", "home"},
      // The window starts inside "walk", but rescoring rewrote its first word: nothing is glued.
      {"rescoredFirstWordIsNotJoined",
       {{{kWe, kWalk}, Ids{frameAt(0.4), frameAt(1.0)}},
        {{kUbernetes, kHome}, Ids{local(kTermAt), local(kTermAt + 1.4)}}},
       "we walk", "we walk", "kubernetes home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [recogniser, decoder] = scripted(c.windows);
    boost(*recogniser);
    auto updates = recogniser->transcriptionUpdates();
    recogniser->startStreaming();
    stream(*recogniser, audio(14.0, kTermAt));
    recogniser->finish();
    const auto published = drainUpdates(updates);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].text, c.firstText);
    ASSERT_EQ(decoder->calls().size(), 2u);
    EXPECT_EQ(decoder->calls()[1].globalFrameOffset, kSecondWindowFrames);
    // 14 s received: the second window confirms and promotes the first's text.
    EXPECT_EQ(recogniser->confirmedTranscript(), c.confirmedText);
    EXPECT_EQ(recogniser->volatileTranscript(), c.volatileText);
  }
}

// The second regular window starts 9 s in; had its timings stayed on the stream's clock, the
// spotter would look 9 s past where its audio speaks the term.
TEST_F(SlidingWindowVocabularyBoostingTest, TimingsAreMovedOntoTheWindowsOwnAudio) {
  constexpr double kLaterTerm = 15.0;
  constexpr int64_t kSecondWindowFrames = 144000 / 1280;
  const auto local = [&](double seconds) { return frameAt(seconds) - kSecondWindowFrames; };
  const auto [recogniser, decoder] = scripted(
      {{{kWe}, Ids{frameAt(0.4)}},
       {{kCuber, kNetes, kHome}, Ids{local(kLaterTerm), local(kLaterTerm + 0.5), local(kLaterTerm + 1.4)}}});
  boost(*recogniser);
  auto updates = recogniser->transcriptionUpdates();
  recogniser->startStreaming();
  stream(*recogniser, audio(24.0, kLaterTerm));
  recogniser->finish();

  const auto published = drainUpdates(updates);
  ASSERT_GE(published.size(), 2u);
  ASSERT_EQ(decoder->calls()[1].globalFrameOffset, kSecondWindowFrames);
  EXPECT_EQ(published[1].text, "kubernetes home");
  EXPECT_EQ(published[1].ctcAppliedTerms, std::vector<std::string>{"kubernetes"});
  // The update's timings stay on the stream's clock.
  ASSERT_FALSE(published[1].tokenTimings.empty());
  EXPECT_NEAR(published[1].tokenTimings[0].startTime, kLaterTerm, 0.05);
}

}  // namespace
}  // namespace tesselaudio
