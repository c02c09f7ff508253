/*
 * Corrects a transcript with the custom vocabulary terms that a CTC spotter hears in the same
 * audio. boost first gives every term CTC ids through tokenizedVocabulary, then runs the spotter
 * and keeps the best-scoring detection of each lower-cased term. It then turns the transcript into
 * a word list and works through the terms one by one. Each term either overwrites the most similar
 * span of as many words or is inserted at the word position its start time maps to. The adapter
 * classes put the concrete spotter and BPE tokenizer behind the Spotter and Tokenizer interfaces
 * that boost calls.
 */
#include "speech/ASR/Canary/CanaryKeywordBooster.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClasses.h"
#include "platform/text/Scalars.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"

namespace tesselaudio {
namespace {

// Turns the sample count into seconds for the duration that insertionIndex divides by.
constexpr double kSampleRate = 16000;
// A floor of 1 ms keeps that divisor positive when the audio is empty.
constexpr double kShortestDuration = 0.001;

using Words = std::vector<std::string>;

// The words of `text`: the runs between ASCII spaces (never empty).
Words splitWords(std::string_view text) {
  Words words;
  std::size_t start = 0;
  // `<=` lets the run after the last space be read. Empty runs from leading, trailing or doubled
  // spaces are skipped, so " a  b" gives {"a", "b"}. When no space is left, end becomes size and
  // start size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Puts single spaces between the words; an empty range gives an empty string.
std::string joinWords(Words::const_iterator begin, Words::const_iterator end) {
  std::string joined;
  for (auto word = begin; word != end; ++word) {
    if (word != begin) joined += ' ';
    joined += *word;
  }
  return joined;
}

// Lower-cased, with every punctuation character gone.
std::string normalizedSpan(const std::string& span) {
  const std::string lower = platform::text::lowercased(span);
  // lowercased() repairs ill-formed input, so this always decodes.
  std::u32string scalars = platform::text::unicodeScalars(lower).value_or(std::u32string{});
  // Runs after lower-casing, so a span such as "Foo," compares to the lower-cased term as "foo".
  std::erase_if(scalars, [](char32_t c) { return platform::text::isPunctuation(c); });
  return platform::text::utf8(scalars);
}

// The best detection of one term.
struct Entry {
  CustomVocabularyTerm term;
  float score = 0;
  double startTime = 0;
  // The term's text split into words; its count decides the sort order and the span length that is
  // searched.
  Words words;
};

// Where a term heard at `startTime` goes among `wordCount` words.
std::size_t insertionIndex(double startTime, double duration, std::size_t wordCount) {
  // The fraction of the audio before the term, scaled to word positions. For example, 2.5 s of 10
  // s over 9 words gives 0.25 × 9 = 2.25, which rounds to index 2. A NaN start time gives ratio 0,
  // and the clamp sends negative times to the front and times past the end to the back.
  double ratio = startTime / duration;
  if (std::isnan(ratio)) ratio = 0;
  ratio = std::clamp(ratio, 0.0, 1.0);
  const double position = std::round(ratio * static_cast<double>(wordCount));
  return std::min(static_cast<std::size_t>(position), wordCount);
}

}  // namespace

std::vector<CanaryKeywordBooster::KeywordDetection> CanaryKeywordBooster::CtcSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary, float minScore,
    std::stop_token stop) const {
  // Returns only the detections from the spotter's result.
  return spotter_.spotKeywordsWithLogProbs(audioSamples, customVocabulary, minScore, std::move(stop)).detections;
}

std::vector<std::int64_t> CanaryKeywordBooster::CtcBpeTokenizer::encode(const std::string& text) const {
  return tokenizer_->bpeTokenizer()->encode(text, false, true);
}

CanaryKeywordBooster::CanaryKeywordBooster(std::shared_ptr<const Spotter> spotter,
                                           std::shared_ptr<const Tokenizer> tokenizer, float minScore,
                                           float minSimilarity, float maxSimilarity, bool insertOnMiss,
                                           float insertScoreFloor)
    : spotter(std::move(spotter)),
      tokenizer(std::move(tokenizer)),
      minScore(minScore),
      minSimilarity(minSimilarity),
      maxSimilarity(maxSimilarity),
      insertOnMiss(insertOnMiss),
      insertScoreFloor(insertScoreFloor) {}

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor, std::stop_token stop) {
  // Downloads and then loads from the returned folder, both cancellable through stop. A throw at
  // either step returns before any booster is built.
  const auto folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false, stop);
  CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m, stop);
  auto tokenizer = CtcTokenizer::load();
  // The spotter gets the loaded models and blank id 1024, and maxSimilarity is always
  // loadedMaxSimilarity here.
  return CanaryKeywordBooster(std::make_shared<const CtcSpotter>(CtcKeywordSpotter(std::move(models), ctcBlankId)),
                              std::make_shared<const CtcBpeTokenizer>(std::move(tokenizer)), minScore, minSimilarity,
                              loadedMaxSimilarity, insertOnMiss, insertScoreFloor);
}

CustomVocabularyContext CanaryKeywordBooster::tokenizedVocabulary(const CustomVocabularyContext& vocabulary) const {
  CustomVocabularyContext tokenized = vocabulary;
  for (CustomVocabularyTerm& term : tokenized.terms) {
    // Non-empty CTC ids are kept as given; only absent or empty ones are filled from the
    // tokenizer.
    if (term.ctcTokenIds && !term.ctcTokenIds->empty()) continue;
    term = CustomVocabularyTerm(term.text, term.weight, term.aliases, term.tokenIds, tokenizer->encode(term.text),
                                std::nullopt);
  }
  return tokenized;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary,
                                                         std::stop_token stop) const {
  // The spotter receives the tokenized copy, so terms without CTC ids of their own can still be
  // matched.
  const auto detections =
      spotter->spotKeywordsWithLogProbs(audioSamples, tokenizedVocabulary(vocabulary), minScore, std::move(stop));

  // Entries stay in the order their term was first heard, so equal word counts and scores keep it.
  std::vector<Entry> entries;
  std::map<std::string, std::size_t> entryOfKey;
  for (const KeywordDetection& detection : detections) {
    // Written as a negated `>=` so that NaN scores, which compare false, are dropped as well.
    if (!(detection.score >= minScore)) continue;
    // Keyed by lower-cased text, so "Foo" and "foo" share one entry. The index stored for a new
    // key is entries.size() before the push, which is the slot it is about to fill.
    const auto [at, isNew] = entryOfKey.try_emplace(detection.term.textLowercased, entries.size());
    if (isNew) {
      entries.push_back({detection.term, detection.score, detection.startTime, splitWords(detection.term.text)});
    } else if (detection.score > entries[at->second].score) {
      Entry& kept = entries[at->second];
      kept = {detection.term, detection.score, detection.startTime, splitWords(detection.term.text)};
    }
  }

  Result result;
  for (const Entry& entry : entries) result.detected.push_back(entry.term.text);
  std::sort(result.detected.begin(), result.detected.end());
  // With nothing heard, the transcript comes back unchanged, without being re-spaced.
  if (entries.empty()) {
    result.text = transcript;
    return result;
  }

  // Longer terms are placed before shorter ones change the word list. stable_sort keeps
  // first-heard order among entries with equal word counts and scores.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.words.size() != b.words.size()) return a.words.size() > b.words.size();
    return a.score > b.score;
  });

  Words words = splitWords(transcript);
  // The duration in seconds; for example, 160,000 samples give 10 s.
  const double duration = std::max(static_cast<double>(audioSamples.size()) / kSampleRate, kShortestDuration);

  for (const Entry& entry : entries) {
    const std::string& lowerTerm = entry.term.textLowercased;
    // The check rejoins the current words, so a term placed by an earlier entry counts as present
    // for later entries.
    if (platform::text::lowercased(joinWords(words.begin(), words.end())).find(lowerTerm) != std::string::npos) {
      continue;
    }
    // A text of spaces only has no words to put in.
    if (entry.words.empty()) continue;
    const std::size_t n = entry.words.size();

    std::optional<std::size_t> bestStart;
    float bestSimilarity = 0;
    // Slides a window of n words across the transcript. Strict `>` keeps the earliest of equally
    // similar spans, and a similarity of 0 everywhere leaves bestStart empty. With fewer than n
    // words the loop never runs.
    for (std::size_t i = 0; i + n <= words.size(); ++i) {
      const auto begin = words.begin() + static_cast<std::ptrdiff_t>(i);
      const float similarity = VocabularyRescorer::stringSimilarity(
          normalizedSpan(joinWords(begin, begin + static_cast<std::ptrdiff_t>(n))), lowerTerm);
      if (similarity > bestSimilarity) {
        bestSimilarity = similarity;
        bestStart = i;
      }
    }

    if (bestStart && bestSimilarity >= minSimilarity && bestSimilarity < maxSimilarity) {
      // Overwrites exactly n words in place, so the word count does not change.
      std::copy(entry.words.begin(), entry.words.end(), words.begin() + static_cast<std::ptrdiff_t>(*bestStart));
      result.applied.push_back(entry.term.text);
    } else if (insertOnMiss && entry.score >= insertScoreFloor && !words.empty()) {
      const std::size_t at = insertionIndex(entry.startTime, duration, words.size());
      // The inserted words lengthen the list, so later entries search spans over them and map
      // their times against the new word count.
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), entry.words.begin(), entry.words.end());
      result.applied.push_back(entry.term.text);
    }
  }

  // Rebuilds the text with single spaces, whatever spacing the transcript had.
  result.text = joinWords(words.begin(), words.end());
  return result;
}

}  // namespace tesselaudio
