// Custom-vocabulary costs:
//   BM_BpeEncode/<merges>   encoding 1,000 terms of one to three words with a tokenizer whose merge
//                           list holds the same 8,000 merges the terms use, after merges of digits
//                           that no term forms up to <merges> in all: 8,000 or 32,000. The pair ranks
//                           are looked up in a table built at load, so the longer list should cost
//                           about what the shorter does; a search of the list would cost it four times.
//   BM_SpotTerm/7500        the keyword dynamic programme of one 6-token term over a 7,500 x 1,025
//                           log-probability matrix (10 minutes of 80 ms frames) ...
//   BM_SpotTerm_Baseline    ... beside the same programme over rows of 129 ids, each held in a
//                           block of 1,025 as the wide rows are, so that both matrices span the same
//                           pages: the programme reads a few values of each row in place, so the
//                           width of the rows should not count.
//   BM_AlignAdversarial/N   aligning N words, hyphens that fit any of three hyphens and repeated
//                           letters, to their text, ending in a word that fits nowhere: every
//                           placement fails. Twice the words should cost about twice the time, far
//                           from the 3^50 more placements a search without memory would try.
//   BM_BkSearch/5000        the terms within the rescorer's distance bound (a similarity floor of
//                           0.6, at most 3 edits) of 1,000 heard words, searched in a BK-tree of
//                           5,000 terms ...
//   BM_BkSearch_Baseline    ... beside the tree's own walk with no child left out: the distance
//                           of every word to every node, in the search's order.
//   BM_EvaluateCandidate/N  the constrained-CTC comparison of one candidate (spelling with and
//                           without the word mark, and the heard word) in the middle of a matrix of
//                           N frames of 0.08 s: 188 for 15 s, 45,000 for an hour. Only a window
//                           around the candidate is searched, so the hour should cost about the same.
//   BM_TermCentricPass/N    the default rescoring pass over a transcript of N words (0.4 s each)
//                           with 150 terms, every tenth word a term heard with one letter wrong and
//                           spoken correctly in the matrix. The text search is linear in the words
//                           and each planted term costs one comparison, so 400 words should cost
//                           about ten times 40.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/text/CaseMapping.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"
#include "speech/Shared/StringUtils.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerWorld.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TokenizerFileBuilder.h"

namespace {

using tesselaudio::BpeTokenizer;

constexpr std::size_t kMerges = 8000;
constexpr int kTerms = 1000;
const std::string kMark = "\u2581";

std::vector<std::string> wordPool() {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> length(4, 9);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::set<std::string> words;
  while (words.size() < 2000) {
    std::string word(static_cast<std::size_t>(length(random)), ' ');
    for (char& c : word) c = static_cast<char>(letter(random));
    words.insert(word);
  }
  return {words.begin(), words.end()};
}

// Each word of the pool grows from the word mark one letter at a time, as a trained merge list
// grows frequent words; the pieces of every step are in the vocabulary. Merges of digits, which no
// term holds, come first until the list has `listed` merges.
testsupport::TokenizerFileBuilder tokenizerFile(const std::vector<std::string>& words, std::size_t listed) {
  testsupport::TokenizerFileBuilder file;
  file.pieces = {"<unk>", kMark};
  for (char c = 'a'; c <= 'z'; ++c) file.pieces.emplace_back(1, c);
  std::set<std::string> known(file.pieces.begin(), file.pieces.end());
  for (const std::string& word : words) {
    std::string piece = kMark;
    for (char c : word) {
      if (file.merges.size() == kMerges) break;
      const std::string grown = piece + c;
      if (known.insert(grown).second) {
        file.merges.push_back(piece + " " + c);
        file.pieces.push_back(grown);
      }
      piece = grown;
    }
  }
  std::vector<std::string> unused;
  for (std::size_t i = 0; unused.size() + file.merges.size() < listed; ++i) {
    unused.push_back(std::to_string(i) + " " + std::to_string(i + 1));
  }
  file.merges.insert(file.merges.begin(), unused.begin(), unused.end());
  return file;
}

std::vector<std::string> terms(const std::vector<std::string>& words) {
  std::mt19937 random(13);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> wordCount(1, 3);
  std::vector<std::string> out;
  for (int i = 0; i < kTerms; ++i) {
    std::string term;
    for (int w = wordCount(random); w > 0; --w) {
      std::string word = words[pick(random)];
      word.front() = static_cast<char>(word.front() - 'a' + 'A');
      term += (term.empty() ? "" : " ") + word;
    }
    out.push_back(term);
  }
  return out;
}

struct Fixture {
  std::shared_ptr<const BpeTokenizer> tokenizer;
  std::vector<std::string> terms;
};

// One per length of the merge list.
const Fixture& fixture(std::size_t listed) {
  static std::map<std::size_t, Fixture> made;
  Fixture& f = made[listed];
  if (!f.tokenizer) {
    const auto words = wordPool();
    testsupport::TemporaryFolder folder;
    tokenizerFile(words, listed).write(folder.path());
    f = Fixture{BpeTokenizer::load(folder.path()), terms(words)};
  }
  return f;
}

// The rank of (left, right) found by walking the merge list from the top.
std::size_t scannedRank(const std::vector<BpeTokenizer::Pair>& merges, const std::string& left,
                        const std::string& right) {
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    if (merges[rank].first == left && merges[rank].second == right) return rank;
  }
  return std::string::npos;
}

std::vector<std::int64_t> encodeByScanning(const BpeTokenizer& tokenizer, std::string_view text) {
  std::vector<std::string> pieces = BpeTokenizer::initialPieces(text, true);
  while (pieces.size() >= 2) {
    std::size_t best = std::string::npos;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      best = std::min(best, scannedRank(tokenizer.merges(), pieces[i], pieces[i + 1]));
    }
    if (best == std::string::npos) break;
    const auto [left, right] = tokenizer.merges()[best];
    std::vector<std::string> merged;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const bool pair = i + 1 < pieces.size() && pieces[i] == left && pieces[i + 1] == right;
      merged.push_back(pair ? pieces[i] + pieces[i + 1] : pieces[i]);
      i += pair ? 1 : 0;
    }
    pieces.swap(merged);
  }
  std::vector<std::int64_t> ids;
  for (const std::string& piece : pieces) ids.push_back(tokenizer.idOf(piece));
  return ids;
}

// The tokenizer with the merges alone encodes as a search of its list does, and the longer list
// encodes every term alike.
void checkSameIds(const Fixture& f) {
  const Fixture& plain = fixture(kMerges);
  for (std::size_t i = 0; i < plain.terms.size(); ++i) {
    const auto ids = plain.tokenizer->encode(plain.terms[i], false, true);
    if (ids != encodeByScanning(*plain.tokenizer, plain.terms[i])) std::abort();
    if (f.tokenizer->encode(f.terms[i], false, true) != ids) std::abort();
  }
}

void BM_BpeEncode(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  // Checked once per list: the check searches the list for every pair.
  static std::set<std::int64_t> checked;
  if (checked.insert(state.range(0)).second) checkSameIds(f);
  for (auto _ : state) {
    for (const std::string& term : f.terms) benchmark::DoNotOptimize(f.tokenizer->encode(term, false, true));
  }
  state.SetItemsProcessed(state.iterations() * kTerms);
}
BENCHMARK(BM_BpeEncode)->Arg(kMerges)->Arg(4 * kMerges)->Unit(benchmark::kMillisecond);

constexpr int kVocabularyWidth = 1025;
constexpr int kNarrowWidth = 129;

// Log-softmax-like rows of random values, the blank last, the term spoken twice. One per width.
// Every row is allocated as wide as the vocabulary's, so that a narrower matrix lies in memory as
// the wide one does and its reads meet the same cache and address-translation misses.
const tesselaudio::CtcLogProbMatrix& spottingMatrix(int frames, int width) {
  static std::map<std::pair<int, int>, tesselaudio::CtcLogProbMatrix> made;
  auto& rows = made[{frames, width}];
  if (!rows.empty()) return rows;
  std::mt19937 random(17);
  std::uniform_real_distribution<float> value(-40.0f, -20.0f);
  rows.resize(static_cast<std::size_t>(frames));
  for (auto& row : rows) {
    row.reserve(kVocabularyWidth);
    row.resize(static_cast<std::size_t>(width));
    for (float& v : row) v = value(random);
    row.back() = -0.1f;
  }
  for (int at : {frames / 3, 2 * frames / 3}) {
    for (int i = 0; i < 6; ++i) rows[static_cast<std::size_t>(at + i)][static_cast<std::size_t>(100 + i)] = -0.2f;
  }
  return rows;
}

void spotTerm(benchmark::State& state, int width) {
  const auto& matrix = spottingMatrix(static_cast<int>(state.range(0)), width);
  const std::vector<std::int64_t> term = {100, 101, 102, 103, 104, 105};
  if (tesselaudio::CtcDPAlgorithm::ctcWordSpotMultiple(matrix, term, -15, true, width - 1).size() != 2) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tesselaudio::CtcDPAlgorithm::ctcWordSpotMultiple(matrix, term, -15, true, width - 1));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SpotTerm(benchmark::State& state) { spotTerm(state, kVocabularyWidth); }
BENCHMARK(BM_SpotTerm)->Arg(7500)->Unit(benchmark::kMicrosecond);

void BM_SpotTerm_Baseline(benchmark::State& state) { spotTerm(state, kNarrowWidth); }
BENCHMARK(BM_SpotTerm_Baseline)->Arg(7500)->Unit(benchmark::kMicrosecond);

struct Alignment {
  std::string text;
  std::vector<std::string> words;
};

Alignment adversarialAlignment(std::int64_t wordCount) {
  Alignment alignment;
  for (std::int64_t i = 0; i + 1 < wordCount; i += 2) {
    alignment.text += "---aa ";
    alignment.words.insert(alignment.words.end(), {"-", "aa"});
  }
  alignment.words.resize(static_cast<std::size_t>(wordCount), "-");
  alignment.words.back() = "ab";
  return alignment;
}

void BM_AlignAdversarial(benchmark::State& state) {
  const Alignment alignment = adversarialAlignment(state.range(0));
  const auto ranges = tesselaudio::VocabularyRescorer::alignBaseWordsToUTF8Ranges(alignment.text, alignment.words);
  if (std::any_of(ranges.begin(), ranges.end(), [](const auto& range) { return range.has_value(); })) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tesselaudio::VocabularyRescorer::alignBaseWordsToUTF8Ranges(alignment.text, alignment.words));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AlignAdversarial)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

// Both sides pay per heard word: 200 keep the ratio and the baseline's scan to about 2 s a pass.
constexpr int kHeardWords = 200;

// Pronounceable words of 4 to 12 letters: consonants and vowels in turn, as names and jargon are.
std::string syllableWord(std::mt19937& random) {
  static const std::string consonants = "bcdfghklmnprstvz";
  static const std::string vowels = "aeiou";
  std::uniform_int_distribution<int> length(4, 12);
  std::string word;
  for (int n = length(random); n > 0; --n) {
    const std::string& letters = word.size() % 2 == 0 ? consonants : vowels;
    word += letters[std::uniform_int_distribution<std::size_t>(0, letters.size() - 1)(random)];
  }
  return word;
}

struct SearchFixture {
  std::vector<tesselaudio::CustomVocabularyTerm> terms;
  tesselaudio::BKTree tree;
  // Each term's characters, as the tree's nodes keep them.
  std::vector<std::vector<std::string>> termCharacters;
  // Half misheard terms (one or two letters changed), half other words.
  std::vector<std::string> heard;
};

const SearchFixture& searchFixture(std::int64_t termCount) {
  static const SearchFixture f = [termCount] {
    std::mt19937 random(23);
    SearchFixture made;
    for (std::int64_t i = 0; i < termCount; ++i) made.terms.emplace_back(syllableWord(random));
    made.tree = tesselaudio::BKTree(made.terms);
    for (const auto& term : made.terms) made.termCharacters.push_back(tesselaudio::StringUtils::characters(term.textLowercased));
    std::uniform_int_distribution<std::size_t> pick(0, made.terms.size() - 1);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (int i = 0; i < kHeardWords; ++i) {
      std::string word = i % 2 == 0 ? made.terms[pick(random)].textLowercased : syllableWord(random);
      for (int edits = 1 + i % 3 / 2; edits > 0 && i % 2 == 0; --edits) {
        word[std::uniform_int_distribution<std::size_t>(0, word.size() - 1)(random)] = static_cast<char>(letter(random));
      }
      made.heard.push_back(word);
    }
    return made;
  }();
  return f;
}

// The rescorer's bound at a floor of 0.6: 40 % of the word's length, at least 3 letters counted,
// at most 3 edits.
std::int64_t searchBound(const std::string& word) {
  return std::min<std::int64_t>(3, static_cast<std::int64_t>(0.4f * static_cast<float>(std::max<std::size_t>(word.size(), 3))));
}

// The distance of the word to every term, on the characters kept as the tree keeps them.
std::vector<std::string> scan(const SearchFixture& f, const std::string& word) {
  std::vector<std::string> found;
  const std::int64_t bound = searchBound(word);
  const auto query = tesselaudio::StringUtils::characters(platform::text::lowercased(word));
  for (std::size_t i = 0; i < f.terms.size(); ++i) {
    if (static_cast<std::int64_t>(tesselaudio::StringUtils::levenshteinDistance(query, f.termCharacters[i])) <= bound) {
      found.push_back(f.terms[i].textLowercased);
    }
  }
  return found;
}

std::vector<std::string> searched(const SearchFixture& f, const std::string& word) {
  std::vector<std::string> found;
  for (const auto& hit : f.tree.search(word, searchBound(word))) found.push_back(hit.normalizedText);
  return found;
}

void checkSameHits(const SearchFixture& f) {
  std::size_t total = 0;
  for (const std::string& word : f.heard) {
    auto fromTree = searched(f, word);
    auto fromScan = scan(f, word);
    std::sort(fromTree.begin(), fromTree.end());
    std::sort(fromScan.begin(), fromScan.end());
    if (fromTree != fromScan) std::abort();
    total += fromScan.size();
  }
  // Most misheard terms are found again.
  if (total < f.heard.size() / 4) std::abort();
}

void BM_BkSearch(benchmark::State& state) {
  const SearchFixture& f = searchFixture(state.range(0));
  // Checked once per process: the check runs the baseline's scan too.
  static const bool checked = (checkSameHits(f), true);
  benchmark::DoNotOptimize(checked);
  for (auto _ : state) {
    for (const std::string& word : f.heard) benchmark::DoNotOptimize(searched(f, word));
  }
  state.SetItemsProcessed(state.iterations() * kHeardWords);
  std::size_t visits = 0;
  for (const std::string& word : f.heard) {
    visits += tesselaudio::detail::textsVisitedBySearch(f.tree, word, searchBound(word)).size();
  }
  // The share of the tree's nodes a search computes the distance of.
  state.counters["visited"] = static_cast<double>(visits) / static_cast<double>(f.heard.size() * f.terms.size());
}
BENCHMARK(BM_BkSearch)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_BkSearch_Baseline(benchmark::State& state) {
  const SearchFixture& f = searchFixture(state.range(0));
  // No child lies beyond this bound of its parent's distance, so the walk visits every node.
  constexpr std::int64_t kEveryChild = 1 << 20;
  for (auto _ : state) {
    for (const std::string& word : f.heard) {
      benchmark::DoNotOptimize(tesselaudio::detail::textsVisitedBySearch(f.tree, word, kEveryChild));
    }
  }
  state.SetItemsProcessed(state.iterations() * kHeardWords);
}
BENCHMARK(BM_BkSearch_Baseline)->Arg(5000)->Unit(benchmark::kMillisecond);

constexpr double kCtcFrameSeconds = 0.08;

// Random log-probabilities over the stand-in tokenizer's 41 ids, "tessel" spoken at `at` seconds.
tesselaudio::CtcLogProbMatrix candidateMatrix(int frames, const std::vector<std::int64_t>& spoken, double at) {
  std::mt19937 random(23);
  std::uniform_real_distribution<float> value(-12.0f, -6.0f);
  tesselaudio::CtcLogProbMatrix rows(static_cast<std::size_t>(frames),
                                     std::vector<float>(testsupport::RescorerWorld::kBlank + 1));
  for (auto& row : rows) {
    for (float& v : row) v = value(random);
    row[testsupport::RescorerWorld::kBlank] = -0.1f;
  }
  const auto first = static_cast<std::size_t>(at / kCtcFrameSeconds);
  for (std::size_t i = 0; i < spoken.size(); ++i) rows[first + i][static_cast<std::size_t>(spoken[i])] = -0.05f;
  return rows;
}

void BM_EvaluateCandidate(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const testsupport::RescorerWorld world;
  const auto rescorer = world.rescorer(testsupport::RescorerWorld::termsOf({"tessel"}), {}, false);
  const double at = frames * kCtcFrameSeconds / 2;
  const auto words = testsupport::RescorerWorld::wordTimings({{"we", at - 1.0, at - 0.5}, {"tesla", at, at + 0.5}});
  tesselaudio::VocabularyRescorer::CTCMatchCandidate candidate;
  candidate.originalPhrase = "tesla";
  candidate.vocabTerm = "tessel";
  candidate.vocabTokens = rescorer.ctcTokenizer()->encode("tessel");
  candidate.similarity = 0.5f;
  candidate.spanLength = 1;
  candidate.spanIndices = {1};
  candidate.spanStartTime = at;
  candidate.spanEndTime = at + 0.5;
  const auto matrix = candidateMatrix(frames, candidate.vocabTokens, at);
  const auto spans = tesselaudio::VocabularyRescorer::recognizedVocabularySpans(words, rescorer.vocabulary().terms);
  const auto evaluate = [&] {
    return rescorer.evaluateCTCMatch(candidate, words, spans, matrix, kCtcFrameSeconds, 3.0f, 0.5);
  };
  if (!evaluate().shouldReplace) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(evaluate());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateCandidate)->Arg(188)->Arg(45000)->Unit(benchmark::kMicrosecond);

constexpr int kRescoreTerms = 150;
constexpr int kFramesPerHeardWord = 5;  // 0.4 s words

// Random lower-case words of 5 to 9 letters.
std::vector<std::string> randomWords(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(5, 9);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> words;
  while (words.size() < count) {
    std::string word(static_cast<std::size_t>(length(random)), ' ');
    for (char& c : word) c = static_cast<char>(letter(random));
    words.push_back(word);
  }
  return words;
}

// A transcript of `wordCount` random words in which every tenth word is a vocabulary term heard
// with one letter wrong, and the matrix of its audio, where the term's tokens are spoken instead.
struct HeardTranscript {
  std::string text;
  std::vector<tesselaudio::TokenTiming> tokens;
  tesselaudio::CtcLogProbMatrix matrix;
};

HeardTranscript heardTranscript(const testsupport::RescorerWorld& world, const std::vector<std::string>& terms,
                                std::size_t wordCount) {
  std::vector<std::string> words = randomWords(wordCount, 29);
  std::vector<std::pair<int, std::int64_t>> spoken;
  for (std::size_t i = 5; i < wordCount; i += 10) {
    const std::string& term = terms[(i / 10) % terms.size()];
    words[i] = term;
    words[i][1] = words[i][1] == 'x' ? 'y' : 'x';
    const auto ids = world.encode(term);
    for (std::size_t t = 0; t < ids.size(); ++t) {
      spoken.emplace_back(static_cast<int>(i) * kFramesPerHeardWord + static_cast<int>(t), ids[t]);
    }
  }
  HeardTranscript heard;
  for (const std::string& word : words) heard.text += (heard.text.empty() ? "" : " ") + word;
  heard.tokens = testsupport::RescorerWorld::tokenTimings(words, kFramesPerHeardWord * kCtcFrameSeconds);
  heard.matrix = testsupport::RescorerWorld::spokenMatrix(
      spoken, static_cast<int>(wordCount) * kFramesPerHeardWord + kFramesPerHeardWord);
  return heard;
}

// A rescorer over kRescoreTerms terms and a heard transcript of `wordCount` words, made once per
// word count: a benchmark's function runs once per trial and per repetition, and the set-up and
// its check cost more than the timed passes.
struct TermCentricCase {
  explicit TermCentricCase(std::size_t wordCount)
      : terms(tokenized(world, texts)),
        rescorer(world.rescorer(terms, tesselaudio::VocabularyRescorer::Config::default_(), false)),
        heard(heardTranscript(world, texts, wordCount)) {
    // Every planted term must be found, or the case measures nothing.
    if (rescore().replacements.size() < wordCount / 10) std::abort();
  }

  static std::vector<tesselaudio::CustomVocabularyTerm> tokenized(const testsupport::RescorerWorld& world,
                                                                  const std::vector<std::string>& texts) {
    std::vector<tesselaudio::CustomVocabularyTerm> made;
    for (const std::string& text : texts) made.push_back(world.tokenizedTerm(text));
    return made;
  }

  tesselaudio::VocabularyRescorer::RescoreOutput rescore() const {
    return rescorer.ctcTokenRescore(heard.text, heard.tokens, heard.matrix, kCtcFrameSeconds, 4.5f, 0.5, 0.6f);
  }

  const testsupport::RescorerWorld world;
  const std::vector<std::string> texts = randomWords(kRescoreTerms, 31);
  const std::vector<tesselaudio::CustomVocabularyTerm> terms;
  const tesselaudio::VocabularyRescorer rescorer;
  const HeardTranscript heard;
};

void BM_TermCentricPass(benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<TermCentricCase>> cases;
  auto& made = cases[state.range(0)];
  if (!made) made = std::make_unique<TermCentricCase>(static_cast<std::size_t>(state.range(0)));
  const TermCentricCase& c = *made;
  for (auto _ : state) benchmark::DoNotOptimize(c.rescore());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TermCentricPass)->Arg(40)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace
