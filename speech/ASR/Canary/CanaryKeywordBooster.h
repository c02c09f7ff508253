#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"

namespace tesselaudio {

class CtcTokenizer;

// Corrects a finished Canary transcript with a custom vocabulary: a CTC keyword spotter listens to
// the same audio, and each heard term the transcript lacks either replaces the most similar span
// of transcript words or, when no span is similar enough, may be inserted at the word position
// that matches its time in the audio. Works on text and audio only; the Canary models are not needed.
//
// An immutable value: any number of boost() calls may run at once from any thread; the spotter and
// the tokenizer are shared read-only.
//
//   auto booster = CanaryKeywordBooster::load(-8.0f, 0.6f, true, -5.0f);
//   auto corrected = booster.boost(canary->transcribe(samples), samples, vocabulary);
//   use(corrected.text, corrected.applied);
struct CanaryKeywordBooster {
  using KeywordDetection = CtcKeywordSpotter::KeywordDetection;

  // Finds vocabulary terms in 16 kHz mono audio. Implementations are safe from any thread.
  class Spotter {
   public:
    virtual ~Spotter() = default;
    // The detections of the terms of `customVocabulary`, in any order.
    // Throws what running the models throws; platform::CancellationError at `stop`.
    virtual std::vector<KeywordDetection> spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                                   const CustomVocabularyContext& customVocabulary,
                                                                   float minScore, std::stop_token stop) const = 0;
  };

  // Gives a term's text the ids of the spotter's vocabulary. Implementations are safe from any
  // thread.
  class Tokenizer {
   public:
    virtual ~Tokenizer() = default;
    // The ids of `text` with a leading word boundary. Never throws.
    virtual std::vector<std::int64_t> encode(const std::string& text) const = 0;
  };

  // The CTC keyword spotter as a Spotter.
  class CtcSpotter final : public Spotter {
   public:
    explicit CtcSpotter(CtcKeywordSpotter spotter) : spotter_(std::move(spotter)) {}
    const CtcKeywordSpotter& spotter() const { return spotter_; }
    std::vector<KeywordDetection> spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                           const CustomVocabularyContext& customVocabulary,
                                                           float minScore, std::stop_token stop) const override;

   private:
    CtcKeywordSpotter spotter_;
  };

  // The BPE tokenizer of a CTC tokenizer as a Tokenizer: no special tokens, a leading word
  // boundary.
  class CtcBpeTokenizer final : public Tokenizer {
   public:
    // REQUIRES: tokenizer is not null.
    explicit CtcBpeTokenizer(std::shared_ptr<const CtcTokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
    const std::shared_ptr<const CtcTokenizer>& tokenizer() const { return tokenizer_; }
    std::vector<std::int64_t> encode(const std::string& text) const override;

   private:
    std::shared_ptr<const CtcTokenizer> tokenizer_;
  };

  struct Result {
    // The corrected transcript.
    std::string text;
    // The text of every distinct term heard at or above minScore, sorted ascending by bytes.
    std::vector<std::string> detected;
    // The text of every term put into the transcript, in the order they went in.
    std::vector<std::string> applied;

    bool operator==(const Result&) const = default;
  };

  // The blank id of the 110M CTC model's head, which load() gives its spotter.
  static constexpr int ctcBlankId = 1024;
  // The maxSimilarity load() sets.
  static constexpr float loadedMaxSimilarity = 0.97f;

  std::shared_ptr<const Spotter> spotter;
  std::shared_ptr<const Tokenizer> tokenizer;
  // Lowest spotter score for a detection to count.
  float minScore = 0;
  // Lowest similarity of a transcript span for a replacement.
  float minSimilarity = 0;
  // A span at least this similar is left alone (the term is then at most inserted).
  float maxSimilarity = 0;
  // Whether a heard term without a similar span is inserted.
  bool insertOnMiss = false;
  // Lowest spotter score for such an insertion.
  float insertScoreFloor = 0;

  // REQUIRES: spotter and tokenizer are not null.
  CanaryKeywordBooster(std::shared_ptr<const Spotter> spotter, std::shared_ptr<const Tokenizer> tokenizer,
                       float minScore, float minSimilarity, float maxSimilarity, bool insertOnMiss,
                       float insertScoreFloor);

  // A booster over the 110M CTC models (CtcModels::download into the default folder, then
  // CtcModels::load from it) with a spotter of blank id 1024, the tokenizer of
  // CtcTokenizer::load(), the four settings as given and maxSimilarity 0.97.
  // Throws the errors of the download, the model load and the tokenizer load unchanged
  // (platform::CancellationError at `stop`); nothing is kept then.
  static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor,
                                   std::stop_token stop = {});

  // `vocabulary` with every term that lacks CTC ids (absent or empty) replaced by a new term of the
  // same text, weight, aliases and token ids, the tokenizer's ids and no minSimilarity of its own.
  // Terms with ids and the thresholds are kept.
  CustomVocabularyContext tokenizedVocabulary(const CustomVocabularyContext& vocabulary) const;

  // `transcript` corrected with the terms the spotter hears in `audioSamples` (16 kHz mono, the
  // audio the transcript was made from). Words are the runs between ASCII spaces; once anything
  // was heard at or above minScore the text is rebuilt from them with single spaces. Terms with
  // more words go first, then higher scores. A term already in the transcript (as a lower-cased
  // substring) is left alone; otherwise it replaces the first most similar span of as many words
  // when minSimilarity <= similarity < maxSimilarity, or else, with insertOnMiss, a score at least
  // insertScoreFloor and at least one word, goes in at the word position of its start time.
  // Detections with a NaN score count as below minScore; a NaN start time as 0.
  // Throws the spotter's errors unchanged (platform::CancellationError at `stop`).
  Result boost(const std::string& transcript, std::span<const float> audioSamples,
               const CustomVocabularyContext& vocabulary, std::stop_token stop = {}) const;
};

}  // namespace tesselaudio
