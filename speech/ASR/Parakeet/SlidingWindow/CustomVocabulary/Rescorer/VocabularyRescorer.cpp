/*
 * Construction of the vocabulary rescorer and the pieces around it: hashing of its form keys,
 * mapping of two enums to and from raw names, and grouping of token timings into word timings. The
 * constructor derives every term's normalized forms, a set of all normalized texts and, when
 * asked, a BKTree over the terms. create checks for cancellation and loads the CTC tokenizer
 * before building. buildWordTimings feeds tokens to a WordCollector, which starts, extends and
 * emits words and tracks whether each word's tokens form one unbroken run.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

#include <cmath>
#include <utility>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/WordBoundary.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"

namespace tesselaudio {
namespace {

// Mixes value into seed with the usual golden-ratio constant and shifts, so the order in which
// values are combined changes the result.
void combineHash(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// One table serves both directions, so an enumerator missing here gets an empty name and can't be
// parsed back.
constexpr std::pair<VocabularyRescorer::CandidateOrigin, std::string_view> kOrigins[] = {
    {VocabularyRescorer::CandidateOrigin::wordCentric, "wordCentric"},
    {VocabularyRescorer::CandidateOrigin::termCentricSingleWord, "termCentricSingleWord"},
    {VocabularyRescorer::CandidateOrigin::termCentricMultiWord, "termCentricMultiWord"},
    {VocabularyRescorer::CandidateOrigin::spotterRescue, "spotterRescue"},
};

constexpr std::pair<VocabularyRescorer::LegacyApplicationOutcome, std::string_view> kOutcomes[] = {
    {VocabularyRescorer::LegacyApplicationOutcome::applied, "applied"},
    {VocabularyRescorer::LegacyApplicationOutcome::rejectedByComparison, "rejectedByComparison"},
    {VocabularyRescorer::LegacyApplicationOutcome::unavailableEvidence, "unavailableEvidence"},
    {VocabularyRescorer::LegacyApplicationOutcome::supersededByOverlap, "supersededByOverlap"},
};

template <class Enum, std::size_t N>
std::string_view nameOf(const std::pair<Enum, std::string_view> (&names)[N], Enum value) {
  for (const auto& [candidate, name] : names) {
    if (candidate == value) return name;
  }
  // A value not in the table gives an empty view.
  return {};
}

template <class Enum, std::size_t N>
std::optional<Enum> valueNamed(const std::pair<Enum, std::string_view> (&names)[N], std::string_view raw) {
  for (const auto& [value, name] : names) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

// These tokens never start or extend a word; they only break the contiguity of the one in
// progress.
bool isSkippedToken(std::string_view text) { return text.empty() || text == "<blank>" || text == "<pad>"; }

std::string trimSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text that is empty or only spaces and tabs gives the empty string, which finish then drops.
  if (first == std::string_view::npos) return {};
  // Only spaces and tabs are stripped; other whitespace stays in the word.
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// The word being collected by buildWordTimings.
class WordCollector {
 public:
  explicit WordCollector(std::vector<VocabularyRescorer::WordTiming>& words) : words_(words) {}

  bool hasText() const { return !text_.empty(); }

  void skip() {
    // A skip before any word has started is ignored; inside a word it is remembered until the next
    // appended token.
    if (started_) skippedSinceLastToken_ = true;
  }

  void start(const TokenTiming& token, std::size_t index) {
    // Finishing first emits the previous word, so a new start always closes it.
    finish();
    started_ = true;
    // Only the first token of a word has its boundary prefix removed; later tokens are appended
    // unchanged.
    text_ = isWordBoundary(token.token) ? stripWordBoundaryPrefix(token.token) : token.token;
    startTime_ = token.startTime;
    endTime_ = token.endTime;
    firstIndex_ = lastIndex_ = index;
    smallestConfidence_ = token.confidence;
    contiguous_ = true;
    skippedSinceLastToken_ = false;
  }

  void append(const TokenTiming& token, std::size_t index) {
    // A skipped token between two pieces of one word means its tokens are not a single run, so
    // finish reports no token range.
    if (skippedSinceLastToken_) contiguous_ = false;
    skippedSinceLastToken_ = false;
    text_ += token.token;
    endTime_ = token.endTime;
    lastIndex_ = index;
    // Once unknown, the smallest confidence stays unknown.
    if (!std::isnan(smallestConfidence_) && !(token.confidence >= smallestConfidence_)) {
      smallestConfidence_ = token.confidence;
    }
  }

  void finish() {
    // Runs both from start and at the end of buildWordTimings; with no word in progress it does
    // nothing.
    if (!started_) return;
    started_ = false;
    std::string word = trimSpacesAndTabs(text_);
    // A word of only spaces and tabs is dropped along with its timing.
    if (word.empty()) return;
    VocabularyRescorer::WordTiming timing{std::move(word), startTime_, endTime_, std::nullopt, std::nullopt};
    if (contiguous_) {
      // The range is half-open: tokens 4 to 6 give [4, 7).
      timing.tokenRange = VocabularyRescorer::IndexRange{static_cast<std::int64_t>(firstIndex_),
                                                         static_cast<std::int64_t>(lastIndex_) + 1};
    }
    // A NaN or infinite minimum leaves minConfidence empty.
    if (std::isfinite(smallestConfidence_)) timing.minConfidence = smallestConfidence_;
    words_.push_back(std::move(timing));
  }

 private:
  std::vector<VocabularyRescorer::WordTiming>& words_;
  bool started_ = false;
  std::string text_;
  double startTime_ = 0;
  double endTime_ = 0;
  std::size_t firstIndex_ = 0;
  std::size_t lastIndex_ = 0;
  float smallestConfidence_ = 0;
  bool contiguous_ = true;
  bool skippedSinceLastToken_ = false;
};

}  // namespace

std::size_t VocabularyRescorer::TermFormKeyHash::operator()(const TermFormKey& key) const {
  // The alias count is mixed in before the aliases, and the aliases in their list order, so order
  // and count both change the hash.
  std::size_t seed = std::hash<std::string>{}(key.text);
  combineHash(seed, key.aliases.size());
  for (const std::string& alias : key.aliases) combineHash(seed, std::hash<std::string>{}(alias));
  return seed;
}

std::size_t VocabularyRescorer::NormalizedFormHash::operator()(const NormalizedForm& form) const {
  std::size_t seed = std::hash<std::string>{}(form.normalized);
  combineHash(seed, std::hash<std::int64_t>{}(form.wordCount));
  // The +1 keeps a present alias whose string hashes to 0 apart from having no alias.
  combineHash(seed, form.matchedAlias ? std::hash<std::string>{}(*form.matchedAlias) + 1 : 0);
  return seed;
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool useBKTree,
                                       bool debugMode)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      debugMode_(debugMode),
      normalizedTermForms_(prepareNormalizedForms(vocabulary_)),
      useBKTree_(useBKTree),
      bkTreeMaxDistance_(ContextBiasingConstants::bkTreeMaxDistance),
      config_(std::move(config)) {
  for (const auto& [key, forms] : normalizedTermForms_) {
    // Forms of every term land in one set, so a normalized text shared by two terms appears once.
    for (const NormalizedForm& form : forms) vocabularyNormalizedSet_.insert(form.normalized);
  }
  // Without useBKTree the tree stays default-constructed and empty.
  if (useBKTree_) bkTree_ = BKTree(vocabulary_.terms);
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory,
                                              std::stop_token stop) {
  // A stop already requested ends here, before the tokenizer is loaded.
  platform::CancellationError::throwIfRequested(stop);
  // Without a model directory, the tokenizer comes from the argument-less load.
  auto tokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
  // Debug mode is always off here; makeVocabularyRescorer lets both it and the tree switch be
  // chosen.
  return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(config), std::move(tokenizer),
                            ContextBiasingConstants::useBkTree, false);
}

namespace detail {

VocabularyRescorer makeVocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                          VocabularyRescorerConfig config,
                                          std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool useBKTree,
                                          bool debugMode) {
  return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(config), std::move(ctcTokenizer),
                            useBKTree, debugMode);
}

}  // namespace detail

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokens) {
  std::vector<WordTiming> words;
  WordCollector word(words);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenTiming& token = tokens[i];
    // A special token only marks a skip. A boundary token, or any text token before a word has
    // text, starts a word; any other token extends it. Boundary, plain, "<blank>", boundary, plain
    // gives two words over tokens [0, 2) and [3, 5). A "<blank>" between the two plain tokens of
    // one word would leave that word with no range.
    if (isSkippedToken(token.token)) {
      word.skip();
    } else if (isWordBoundary(token.token) || !word.hasText()) {
      word.start(token, i);
    } else {
      word.append(token, i);
    }
  }
  // Emits the last word, which no later boundary token closes.
  word.finish();
  return words;
}

std::string_view VocabularyRescorer::rawValue(CandidateOrigin origin) { return nameOf(kOrigins, origin); }

std::string_view VocabularyRescorer::rawValue(LegacyApplicationOutcome outcome) { return nameOf(kOutcomes, outcome); }

// The match is exact and case-sensitive; any other text gives no value.
std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::candidateOriginFromRawValue(
    std::string_view raw) {
  return valueNamed(kOrigins, raw);
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::legacyApplicationOutcomeFromRawValue(
    std::string_view raw) {
  return valueNamed(kOutcomes, raw);
}

}  // namespace tesselaudio
