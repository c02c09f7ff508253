/*
 * Checks three stages of VocabularyRescorer's replacement path: recording evidence for each
 * candidate that reached the CTC comparison, arbitrating pending replacements that compete for
 * words or audio, and finalizing the winners into the word list and output text. The helpers build
 * word-centric candidates, comparison results that pass or fail with fixed scores and reasons, and
 * pending replacements with optional frame ranges. `accepted` runs the arbitration and keeps only
 * (term, first index) pairs. The fixture owns the words, replaced indices, replacement list and
 * evidence collector that finalizeReplacements updates in place, so each test fills words_ before
 * calling finalize and inspects the members afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerWorld.h"
#include "tests/support/SystemLogCapture.h"

namespace tesselaudio {
namespace {

using Range = VocabularyRescorer::IndexRange;
using Candidate = VocabularyRescorer::CTCMatchCandidate;
using Result = VocabularyRescorer::CTCMatchResult;
using Pending = VocabularyRescorer::PendingReplacement;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
using Collector = VocabularyRescorer::CandidateEvidenceCollector;
using World = testsupport::RescorerWorld;

// Negative infinity of this value marks an original score that could not be computed, as a result
// without a tokenizer carries it.
constexpr float kFinalizationInf = std::numeric_limits<float>::infinity();

Candidate candidate(const std::string& heard, const std::string& term, std::vector<std::int64_t> indices,
                    float similarity = 0.9f) {
  Candidate c;
  c.origin = VocabularyRescorer::CandidateOrigin::wordCentric;
  c.originalPhrase = heard;
  c.vocabTerm = term;
  c.similarity = similarity;
  // spanLength is read from indices before they are moved into spanIndices, since the moved-from
  // vector's size is unspecified afterwards.
  c.spanLength = static_cast<std::int64_t>(indices.size());
  c.spanIndices = std::move(indices);
  // A fixed token range and fixed 1.0-1.5 s times let the evidence tests state them literally.
  c.tokenRange = Range{3, 5};
  c.spanStartTime = 1.0;
  c.spanEndTime = 1.5;
  return c;
}

// A passing result has a boosted vocabulary score of 1.0, above the original -3.0, and a failing
// one has -4.0, below it. The reasons restate that comparison, and finalization copies -3.0 and
// 1.0 into its RescoringResult.
Result compared(bool passed, const std::string& replacement = "Tessel") {
  Result r;
  r.shouldReplace = passed;
  r.comparisonWasPerformed = true;
  r.originalScore = -3.0f;
  r.boostedVocabScore = passed ? 1.0f : -4.0f;
  r.rawVocabularyCTCScore = passed ? -1.5f : -6.5f;
  r.rawOriginalCTCScore = -3.0f;
  r.effectiveBoost = 2.5f;
  r.replacement = replacement;
  r.reason = passed ? "CTC-vs-CTC: 'x'=1.00 > 'y'=-3.00" : "CTC-vs-CTC: 'x'=-4.00 <= 'y'=-3.00";
  return r;
}

// A pending replacement of `term` over `indices`, its spelling heard at `acoustic` and the heard
// words at `source`.
Pending pending(const std::string& term, std::vector<std::int64_t> indices, float similarity,
                std::optional<Range> acoustic = std::nullopt, std::optional<Range> source = std::nullopt,
                std::optional<std::int64_t> id = std::nullopt) {
  Pending p;
  p.candidateID = id;
  p.candidate = candidate("heard", term, std::move(indices), similarity);
  // The result always passes and names the term as its replacement; the frame ranges are set on it
  // afterwards.
  p.result = compared(true, term);
  p.result.acousticFrameRange = acoustic;
  p.result.sourceFrameRange = source;
  // The similarity is set on both the candidate and the pending replacement so the two agree.
  p.similarity = similarity;
  return p;
}

// (term, first index) of each accepted replacement, in acceptance order.
std::vector<std::pair<std::string, std::int64_t>> accepted(const std::vector<Pending>& replacements,
                                                           std::unordered_set<std::int64_t> occupied = {}) {
  std::vector<std::pair<std::string, std::int64_t>> result;
  // front() needs at least one span index, which every arbitration case here supplies.
  for (const Pending& p : VocabularyRescorer::arbitratePendingReplacements(replacements, occupied).accepted) {
    result.emplace_back(p.candidate.vocabTerm, p.candidate.spanIndices.front());
  }
  return result;
}

using Accepted = std::vector<std::pair<std::string, std::int64_t>>;

TEST(VocabularyRescorerEvidenceTest, RecordsCarryTheCandidateTheComparisonAndTheirPosition) {
  std::optional<Collector> none;
  // Without a collector, recording returns no ID and leaves the optional empty; with one, IDs
  // count up from 0 in call order.
  EXPECT_FALSE(VocabularyRescorer::recordCandidateEvidence(candidate("tesla", "Tessel", {2}), compared(true), none));
  EXPECT_FALSE(none);

  // Curly quotes take three UTF-8 bytes each: "We use " fills bytes 0-7, the opening quote 7-10
  // and tesla 10-15, so the expected byte range skips the quote.
  const std::string text = "We use \u201Ctesla\u201D, daily";
  const std::vector<std::string> words{"We", "use", "\u201Ctesla\u201D,", "daily"};
  std::optional<Collector> collector =
      Collector{text, words, VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, words), {}};
  EXPECT_EQ(VocabularyRescorer::recordCandidateEvidence(candidate("\u201Ctesla\u201D,", "Tessel", {2}), compared(true),
                                                        collector),
            0);
  EXPECT_EQ(
      VocabularyRescorer::recordCandidateEvidence(candidate("use tesla", "Tessel", {1, 2}), compared(false), collector),
      1);
  ASSERT_EQ(collector->candidates.size(), 2u);

  VocabularyRescorer::CandidateEvidence first;
  first.candidateID = 0;
  first.origin = VocabularyRescorer::CandidateOrigin::wordCentric;
  first.basePhrase = "\u201Ctesla\u201D,";
  first.canonicalTerm = "Tessel";
  first.similarity = 0.9f;
  first.rawVocabularyCTCScore = -1.5f;
  first.rawOriginalCTCScore = -3.0f;
  first.effectiveBoost = 2.5f;
  first.wordRange = Range{2, 3};
  first.tokenRange = Range{3, 5};
  // The letters of tesla, inside the quotation marks.
  first.baseTextUTF8Range = Range{10, 15};
  first.startTime = 1.0;
  first.endTime = 1.5;
  first.comparisonPassed = true;
  // A passed comparison starts out as applied; a failed one, as the second record shows, starts
  // out as rejectedByComparison.
  first.legacyOutcome = Outcome::applied;
  first.reason = "CTC-vs-CTC: 'x'=1.00 > 'y'=-3.00";
  EXPECT_EQ(collector->candidates[0], first);

  const auto& second = collector->candidates[1];
  // Word ranges are half-open: indices 1 and 2 give [1, 3).
  EXPECT_EQ(second.wordRange, (Range{1, 3}));
  // "use \u201Ctesla" reads as "use tesla".
  EXPECT_EQ(second.baseTextUTF8Range, (Range{3, 15}));
  EXPECT_FALSE(second.comparisonPassed);
  EXPECT_EQ(second.legacyOutcome, Outcome::rejectedByComparison);
}

TEST(VocabularyRescorerEvidenceTest, WordRangesAndByteRangesNeedAConsecutiveRun) {
  // A word range needs ascending consecutive indices, otherwise it stays {0, 0}. A byte range also
  // needs the heard phrase to be the transcript's own words and every index to lie inside them, so
  // the tessel case and the past-the-end case keep their word range but get no bytes.
  const std::string text = "we use tesla daily";
  const std::vector<std::string> words{"we", "use", "tesla", "daily"};
  const struct {
    const char* name;
    std::vector<std::int64_t> indices;
    const char* heard;
    Range wordRange;
    std::optional<Range> bytes;
  } cases[] = {
      {"run", {1, 2}, "use tesla", {1, 3}, Range{3, 12}},
      {"gap", {1, 3}, "use daily", {0, 0}, std::nullopt},
      {"descending", {2, 1}, "tesla use", {0, 0}, std::nullopt},
      {"none", {}, "", {0, 0}, std::nullopt},
      {"other words", {2}, "tessel", {2, 3}, std::nullopt},
      {"beyond the words", {3, 4}, "daily x", {3, 5}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collector per case makes that case's record candidates[0].
    std::optional<Collector> collector =
        Collector{text, words, VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, words), {}};
    VocabularyRescorer::recordCandidateEvidence(candidate(c.heard, "Tessel", c.indices), compared(true), collector);
    EXPECT_EQ(collector->candidates[0].wordRange, c.wordRange);
    EXPECT_EQ(collector->candidates[0].baseTextUTF8Range, c.bytes);
  }
}

TEST(VocabularyRescorerEvidenceTest, MissingScoresRewriteTheReason) {
  // A collector without text or words is enough, because these records' ranges are not checked.
  std::optional<Collector> collector = Collector{};
  Result passedWithoutHeardScore = compared(true);
  passedWithoutHeardScore.rawOriginalCTCScore.reset();
  Result noTokenizer;
  noTokenizer.originalScore = -kFinalizationInf;
  noTokenizer.reason = "No tokenizer available";
  Result noFrames = compared(false);
  noFrames.rawVocabularyCTCScore.reset();
  noFrames.comparisonWasPerformed = false;
  Candidate unbounded = candidate("tesla", "Tessel", {2});
  unbounded.spanStartTime = std::numeric_limits<double>::quiet_NaN();
  unbounded.spanEndTime = std::numeric_limits<double>::infinity();

  // A passed comparison missing a raw score keeps its applied outcome but gets a generic reason.
  // The no-tokenizer reason is kept as given and counts as unavailable evidence. A result that was
  // never compared and lacks a vocabulary score gets the unavailable reason.
  VocabularyRescorer::recordCandidateEvidence(candidate("tesla", "Tessel", {2}), passedWithoutHeardScore, collector);
  VocabularyRescorer::recordCandidateEvidence(candidate("tesla", "Tessel", {2}), noTokenizer, collector);
  VocabularyRescorer::recordCandidateEvidence(unbounded, noFrames, collector);
  const auto& records = collector->candidates;
  EXPECT_EQ(records[0].reason, "CTC comparison passed: one or more finite diagnostic scores were unavailable");
  EXPECT_EQ(records[0].legacyOutcome, Outcome::applied);
  EXPECT_EQ(records[1].reason, "No tokenizer available");
  EXPECT_FALSE(records[1].comparisonPassed);
  EXPECT_EQ(records[1].legacyOutcome, Outcome::unavailableEvidence);
  EXPECT_EQ(records[2].reason, "CTC comparison unavailable: required finite score evidence was missing");
  // NaN and infinite span times are recorded as absent times.
  EXPECT_FALSE(records[2].startTime);
  EXPECT_FALSE(records[2].endTime);
}

// Arbitration sorts by similarity bucket (similarity × 20, rounded), highest first, then by fewer
// span words, then by higher similarity, then by input order. It accepts each replacement whose
// words are still free. For example, 0.92 × 20 = 18.4 and 0.91 × 20 = 18.2 both round to 18.
TEST(VocabularyRescorerArbitrationTest, SimilarityBucketsThenShorterSpansGoFirst) {
  // 0.93 is bucket 19, 0.91 bucket 18.
  EXPECT_EQ(accepted({pending("B", {1}, 0.91f), pending("A", {1}, 0.93f)}), (Accepted{{"A", 1}}));
  // 0.91 and 0.92 share bucket 18: the one-word span goes first...
  EXPECT_EQ(accepted({pending("Two", {0, 1}, 0.92f), pending("One", {1}, 0.91f)}), (Accepted{{"One", 1}}));
  // ... and of two one-word spans the more similar.
  EXPECT_EQ(accepted({pending("B", {1}, 0.91f), pending("A", {1}, 0.92f)}), (Accepted{{"A", 1}}));
  // Equal keys keep the given order.
  EXPECT_EQ(accepted({pending("B", {1}, 0.9f), pending("A", {1}, 0.9f)}), (Accepted{{"B", 1}}));
  // Half a bucket rounds away from zero: 0.025 is bucket 1, ahead of the shorter span at 0.
  EXPECT_EQ(accepted({pending("Short", {1}, 0.0f), pending("Long", {1, 2}, 0.025f)}), (Accepted{{"Long", 1}}));
  // A similarity that is not a number sorts last.
  EXPECT_EQ(accepted({pending("Odd", {1}, std::nanf("")), pending("A", {1}, 0.1f)}), (Accepted{{"A", 1}}));
  // Words occupied beforehand stay as they are.
  EXPECT_EQ(accepted({pending("A", {1}, 0.9f), pending("B", {2}, 0.8f)}, {1}), (Accepted{{"B", 2}}));
  // Non-overlapping replacements are all accepted, in order.
  EXPECT_EQ(accepted({pending("B", {2}, 0.8f), pending("A", {1}, 0.9f)}), (Accepted{{"A", 1}, {"B", 2}}));
}

// Two replacements of the same term, compared without regard to case, conflict when their acoustic
// frame ranges overlap, even over different words. These tests call a replacement anchored when
// its acoustic range lies within its source range, and displaced when it lies elsewhere.
TEST(VocabularyRescorerArbitrationTest, TheSameAudioProducesATermOnce) {
  // An anchored Tessel over word 5 (frames 50-60), accepted first.
  const Pending anchored = pending("Tessel", {5}, 0.95f, Range{50, 60}, Range{50, 60});
  // A displaced Tessel over word 2 whose spelling was heard in the same frames.
  const Pending displaced = pending("tessel", {2}, 0.9f, Range{52, 58}, Range{20, 30});
  EXPECT_EQ(accepted({anchored, displaced}), (Accepted{{"Tessel", 5}}));
  // Another term, or audio elsewhere, does not conflict.
  EXPECT_EQ(accepted({anchored, pending("Other", {2}, 0.9f, Range{52, 58}, Range{20, 30})}),
            (Accepted{{"Tessel", 5}, {"Other", 2}}));
  // Same term, but frames 20-30 against 50-60 share no audio, so both stand.
  EXPECT_EQ(accepted({anchored, pending("Tessel", {2}, 0.9f, Range{20, 30}, Range{10, 20})}),
            (Accepted{{"Tessel", 5}, {"Tessel", 2}}));
  // A later anchored replacement turns down an accepted displaced one over the same audio.
  const Pending early = pending("Tessel", {2}, 0.95f, Range{50, 60}, Range{20, 30});
  const Pending late = pending("Tessel", {5, 6}, 0.9f, Range{50, 60}, Range{50, 70});
  // early sorts first at 0.95 and is accepted. Then late, anchored over the same frames, removes
  // it and takes words 5 and 6.
  EXPECT_EQ(accepted({early, late}), (Accepted{{"Tessel", 5}}));
  // ... unless they share a word.
  EXPECT_EQ(accepted({early, pending("Tessel", {2, 3}, 0.9f, Range{50, 60}, Range{20, 70})}),
            (Accepted{{"Tessel", 2}}));
}

// Runs finalizeReplacements with a rescorer for the single term New York, passing the fixture's
// members, which the call updates.
class VocabularyRescorerFinalizationTest : public ::testing::Test {
 protected:
  static std::vector<VocabularyRescorer::ModifiedWord> modified(const std::vector<std::string>& texts) {
    std::vector<VocabularyRescorer::ModifiedWord> words;
    // Word i spans 0.5·i to 0.5·(i+1) seconds.
    for (std::size_t i = 0; i < texts.size(); ++i) words.push_back({texts[i], 0.5 * i, 0.5 * (i + 1)});
    return words;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const auto& word : words_) result.push_back(word.word);
    return result;
  }

  VocabularyRescorer::RescoreOutput finalize(const std::vector<Pending>& pendingReplacements, bool debugMode = false) {
    const VocabularyRescorer rescorer = world_.rescorer(World::termsOf({"New York"}), {}, debugMode);
    return rescorer.finalizeReplacements(pendingReplacements, words_, replaced_, replacements_, evidence_);
  }

  World world_;
  std::vector<VocabularyRescorer::ModifiedWord> words_;
  std::unordered_set<std::int64_t> replaced_;
  std::vector<RescoringResult> replacements_;
  std::optional<Collector> evidence_;
};

TEST_F(VocabularyRescorerFinalizationTest, AReplacementTakesTheFirstWordAndItsPunctuation) {
  testsupport::SystemLogCapture log;
  words_ = modified({"we", "visited", "new", "york,", "today"});
  Pending p;
  p.candidate = candidate("new york,", "New York", {2, 3});
  p.result = compared(true, "New York");
  const auto output = finalize({p}, true);

  // The replacement, with the last span word's trailing comma, goes into the first span word, and
  // the other span words become empty; the join then drops empty words. With debug mode on, the
  // final text, the replacement count and a 43-character rule are logged.
  EXPECT_EQ(texts(), (std::vector<std::string>{"we", "visited", "New York,", "", "today"}));
  EXPECT_EQ(output.text, "we visited New York, today");
  EXPECT_TRUE(output.wasModified);
  EXPECT_TRUE(output.detectedTerms.empty());
  // These are the heard phrase, the -3.0 original score, the replacement, the 1.0 boosted score,
  // true and the reason, all taken from compared().
  const RescoringResult expected{"new york,", -3.0f, "New York", 1.0f, true, "CTC-vs-CTC: 'x'=1.00 > 'y'=-3.00"};
  EXPECT_EQ(output.replacements, (std::vector<RescoringResult>{expected}));
  EXPECT_EQ(replacements_, output.replacements);
  // Every word of the span counts as replaced, not only the one that now holds the text.
  EXPECT_EQ(replaced_, (std::unordered_set<std::int64_t>{2, 3}));
  EXPECT_EQ(log.messages("VocabularyRescorer"),
            (std::vector<std::string>{"Final: we visited New York, today", "Replacements: 1", std::string(43, '=')}));
}

TEST_F(VocabularyRescorerFinalizationTest, WithoutReplacementsTheWordsAreJoinedAgain) {
  testsupport::SystemLogCapture log;
  // The empty second word is skipped when joining, so no double space appears; with debug mode
  // off, nothing is logged.
  words_ = modified({"we", "", "use", "tesla"});
  const auto output = finalize({});
  EXPECT_EQ(output.text, "we use tesla");
  EXPECT_FALSE(output.wasModified);
  EXPECT_TRUE(output.replacements.empty());
  EXPECT_TRUE(log.messages("VocabularyRescorer").empty());
}

TEST_F(VocabularyRescorerFinalizationTest, EvidenceEndsAppliedSupersededOrAsCompared) {
  words_ = modified({"we", "use", "tesla", "daily"});
  evidence_ = Collector{};
  std::vector<Pending> pendingReplacements;
  const auto record = [&](const Candidate& c, const Result& r) {
    const auto id = VocabularyRescorer::recordCandidateEvidence(c, r, evidence_);
    // Only passing results are queued, each with its evidence ID so finalization can set that
    // record's final outcome.
    if (r.shouldReplace) pendingReplacements.push_back(Pending{id, c, r, c.similarity});
  };
  record(candidate("tesla", "Tessel", {2}, 0.95f), compared(true, "Tessel"));
  // Teslo covers the same word as Tessel at lower similarity, so it ends as supersededByOverlap.
  record(candidate("tesla", "Teslo", {2}, 0.9f), compared(true, "Teslo"));
  record(candidate("use", "Uso", {1}, 0.9f), compared(false, "Uso"));
  Result unavailable;
  unavailable.reason = "No tokenizer available";
  // A default result that was never compared ends as unavailableEvidence.
  record(candidate("daily", "Daley", {3}, 0.9f), unavailable);
  // A replacement without words still counts as applied.
  record(candidate("", "Nowhere", {}, 0.5f), compared(true, "Nowhere"));

  const auto output = finalize(pendingReplacements);
  EXPECT_EQ(output.text, "we use Tessel daily");
  std::vector<Outcome> outcomes;
  for (const auto& evidence : evidence_->candidates) outcomes.push_back(evidence.legacyOutcome);
  EXPECT_EQ(outcomes,
            (std::vector<Outcome>{Outcome::applied, Outcome::supersededByOverlap, Outcome::rejectedByComparison,
                                  Outcome::unavailableEvidence, Outcome::applied}));
  // Only Tessel appears in the replacements; the wordless Nowhere is marked applied in the
  // evidence without changing any text.
  EXPECT_EQ(output.replacements.size(), 1u);
}

TEST_F(VocabularyRescorerFinalizationTest, AnAnchoredReplacementGivesADisplacedOnesWordBack) {
  words_ = modified({"we", "saw", "tesla", "and", "then", "tess", "ell"});
  const Pending displaced = pending("Tessel", {2}, 0.95f, Range{50, 60}, Range{20, 30});
  const Pending anchored = pending("Tessel", {5, 6}, 0.9f, Range{50, 60}, Range{50, 70});
  // The displaced Tessel at 0.95 is accepted first over word 2. Then the anchored one over words 5
  // and 6, with the same audio, removes it, so word 2 keeps tesla and only 5 and 6 are marked
  // replaced.
  const auto output = finalize({displaced, anchored});
  EXPECT_EQ(texts(), (std::vector<std::string>{"we", "saw", "tesla", "and", "then", "Tessel", ""}));
  EXPECT_EQ(output.text, "we saw tesla and then Tessel");
  EXPECT_EQ(replaced_, (std::unordered_set<std::int64_t>{5, 6}));
}

}  // namespace
}  // namespace tesselaudio
