#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"

namespace tesselaudio {

void PrintTo(const DecodedToken& t, std::ostream* os) {
  *os << "{" << t.token << " @" << t.timestamp << " c" << t.confidence << " d" << t.duration << "}";
}

namespace {

using Tokens = std::vector<DecodedToken>;
using TokenIdSet = ChunkProcessor::TokenIdSet;
using CaseVariantMap = ChunkProcessor::CaseVariantMap;
using SeamWindows = ChunkProcessor::SeamWindows;

// A small vocabulary: words, continuations, punctuation and case variants.
enum Id : std::int64_t {
  kThe = 1,    // ▁The
  kthe = 2,    // ▁the
  kTHE = 3,    // ▁THE
  kHello = 4,  // ▁Hello
  khello = 5,  // ▁hello
  kLo = 6,     // lo
  kPeriod = 7,
  kComma = 8,
  kWorld = 9,  // ▁world
  kIng = 10,   // ing
  kUnk = 11,   // <unk>
  kGo = 12,    // ▁go
  kHel = 13,   // ▁Hel
  kRun = 14,   // ▁run
  kFast = 15,  // ▁fast
  kNow = 16,   // ▁now
};

const ChunkProcessor::Vocabulary& vocabulary() {
  static const ChunkProcessor::Vocabulary v = {
      {kThe, "\u2581The"}, {kthe, "\u2581the"},     {kTHE, "\u2581THE"}, {kHello, "\u2581Hello"},
      {khello, "\u2581hello"}, {kLo, "lo"},         {kPeriod, "."},      {kComma, ","},
      {kWorld, "\u2581world"}, {kIng, "ing"},       {kUnk, "<unk>"},     {kGo, "\u2581go"},
      {kHel, "\u2581Hel"},   {kRun, "\u2581run"},   {kFast, "\u2581fast"}, {kNow, "\u2581now"},
  };
  return v;
}

// Tokens with ids and frames; confidence tells the side (0.1 left, 0.2 right), duration is 1.
Tokens side(std::initializer_list<std::pair<std::int64_t, std::int64_t>> idsAndFrames, float confidence) {
  Tokens tokens;
  for (const auto& [id, frame] : idsAndFrames) tokens.push_back({id, frame, confidence, 1});
  return tokens;
}
Tokens L(std::initializer_list<std::pair<std::int64_t, std::int64_t>> t) { return side(t, 0.1F); }
Tokens R(std::initializer_list<std::pair<std::int64_t, std::int64_t>> t) { return side(t, 0.2F); }

// `tokens` with one token's timing changed, as a realigned seam gives it.
Tokens retimed(Tokens tokens, std::size_t index, std::int64_t frame, std::int64_t duration) {
  tokens[index].timestamp = frame;
  tokens[index].duration = duration;
  return tokens;
}

Tokens operator+(Tokens a, const Tokens& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::int64_t> ids(const Tokens& tokens) {
  std::vector<std::int64_t> out;
  for (const auto& t : tokens) out.push_back(t.token);
  return out;
}

struct MergeCase {
  std::string name;
  Tokens left;
  Tokens right;
  Tokens expected;
  std::optional<TokenIdSet> safe = std::nullopt;
  bool variants = false;
  std::optional<SeamWindows> seam = std::nullopt;
  double overlapSeconds = 2.0;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

std::vector<MergeCase> mergeCases() {
  const auto words = ChunkProcessor::spliceSafeTokenIds(vocabulary());
  // The later window decodes from frame 100; the earlier one ends at frame 111.
  const SeamWindows seam{{0, 111}, {100, 200}};
  std::vector<MergeCase> cases = {
      {"EmptyLeft", {}, R({{kGo, 10}}), R({{kGo, 10}})},
      {"EmptyRight", L({{kGo, 10}}), {}, L({{kGo, 10}})},
      // The left list's last token ends at frame 10, where the right one begins: nothing is dropped.
      {"DisjointSpansConcatenate", L({{kGo, 0}, {kRun, 5}, {kFast, 9}}), R({{kGo, 10}, {kNow, 12}}),
       L({{kGo, 0}, {kRun, 5}, {kFast, 9}}) + R({{kGo, 10}, {kNow, 12}})},
      // leftEnd 101, rightStart 99, mid 100. The same id, but one left overlap token decides nothing.
      {"OneLeftOverlapTokenCutsAtTheMidpoint", L({{kGo, 40}, {kRun, 100}}), R({{kRun, 99}, {kFast, 100}, {kNow, 110}}),
       L({{kGo, 40}}) + R({{kFast, 100}, {kNow, 110}})},
      // leftEnd 101, rightStart 100, mid 100.5; only ▁fast starts within leftEnd + 25 on the right.
      {"OneRightOverlapTokenCutsAtTheMidpoint", L({{kGo, 90}, {kRun, 95}, {kFast, 100}}), R({{kFast, 100}, {kNow, 130}}),
       L({{kGo, 90}, {kRun, 95}, {kFast, 100}}) + R({{kNow, 130}})},
      {"LeftOverlapOfThreeAcceptsARunOfOne", L({{kGo, 100}, {kRun, 101}, {kFast, 102}}),
       R({{kHello, 99}, {kRun, 101}, {kNow, 103}}), L({{kGo, 100}, {kRun, 101}}) + R({{kNow, 103}})},
      {"LeftOverlapOfEightAcceptsARunOfFour",
       L({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kNow, 103}, {kWorld, 104}, {kThe, 105}, {kIng, 106}, {kLo, 107}}),
       R({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kNow, 103}, {kHello, 104}}),
       L({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kNow, 103}}) + R({{kHello, 104}})},
      // A run of 3 is too short: the common subsequence go run fast now world is used, and the
      // left's in-between token wins the tie with the right's.
      {"LeftOverlapOfEightFallsBackToTheSubsequence",
       L({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kIng, 103}, {kNow, 104}, {kWorld, 105}, {kThe, 106}, {kLo, 107}}),
       R({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kHel, 103}, {kNow, 104}, {kWorld, 105}, {kHello, 106}}),
       L({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kIng, 103}, {kNow, 104}, {kWorld, 105}}) + R({{kHello, 106}})},
      // Matched, the cut falls at the match; else the midpoint (97.5) takes the right's token.
      {"SameIdTwelveFramesApartMatch", L({{kGo, 90}, {kFast, 95}, {kRun, 100}}),
       R({{kNow, 94}, {kRun, 112}, {kWorld, 130}}), L({{kGo, 90}, {kFast, 95}, {kRun, 100}}) + R({{kWorld, 130}})},
      {"SameIdThirteenFramesApartDoNotMatch", L({{kGo, 90}, {kFast, 95}, {kRun, 100}}),
       R({{kNow, 94}, {kRun, 113}, {kWorld, 130}}), L({{kGo, 90}, {kFast, 95}}) + R({{kRun, 113}, {kWorld, 130}})},
      {"CaseVariantsMatchThroughTheMap", L({{kGo, 90}, {kFast, 95}, {kThe, 100}}),
       R({{kNow, 94}, {kthe, 104}, {kWorld, 130}}), L({{kGo, 90}, {kFast, 95}, {kThe, 100}}) + R({{kWorld, 130}}),
       std::nullopt, true},
      {"CaseVariantsWithoutTheMapDoNotMatch", L({{kGo, 90}, {kFast, 95}, {kThe, 100}}),
       R({{kNow, 94}, {kthe, 104}, {kWorld, 130}}), L({{kGo, 90}, {kFast, 95}}) + R({{kthe, 104}, {kWorld, 130}})},
      // 3 frames after the later window's start and 10 before the earlier one's end.
      {"SeamTimingStaysEarlyInTheLaterWindow", L({{kGo, 95}, {kRun, 101}, {kFast, 108}}),
       retimed(R({{kRun, 103}, {kNow, 120}}), 0, 103, 3), L({{kGo, 95}, {kRun, 101}}) + R({{kNow, 120}}),
       std::nullopt, false, seam},
      {"SeamTimingComesFromTheLaterWindowBeyond", L({{kGo, 95}, {kRun, 101}, {kFast, 108}}),
       retimed(R({{kRun, 106}, {kNow, 120}}), 0, 106, 3),
       retimed(L({{kGo, 95}, {kRun, 101}}), 1, 106, 3) + R({{kNow, 120}}), std::nullopt, false, seam},
      {"WithoutASeamTheEarlierTimingStays", L({{kGo, 95}, {kRun, 101}, {kFast, 108}}),
       retimed(R({{kRun, 106}, {kNow, 120}}), 0, 106, 3), L({{kGo, 95}, {kRun, 101}}) + R({{kNow, 120}})},
      // The first match keeps the earlier frame 112, the second takes the later 108: the right's
      // tokens between them are held in [108, 112], not in an inverted range.
      {"InBetweenTokensStayBetweenMatchesThatRunBackwards", L({{kGo, 90}, {kRun, 112}, {kIng, 112}, {kFast, 113}}),
       R({{kRun, 103}, {kNow, 105}, {kWorld, 106}, {kFast, 108}, {kGo, 120}}),
       L({{kGo, 90}, {kRun, 112}}) + R({{kNow, 108}, {kWorld, 108}}) + L({{kFast, 108}}) + R({{kGo, 120}}),
       std::nullopt, false, SeamWindows{{0, 130}, {100, 200}}},
      {"InBetweenTokensUnchangedWithoutASeam", L({{kGo, 90}, {kRun, 112}, {kIng, 112}, {kFast, 113}}),
       R({{kRun, 103}, {kNow, 105}, {kWorld, 106}, {kFast, 108}, {kGo, 120}}),
       L({{kGo, 90}, {kRun, 112}}) + R({{kNow, 105}, {kWorld, 106}}) + L({{kFast, 113}}) + R({{kGo, 120}})},
      // The run covers go run ▁Hel; "lo" after it is no cut point, so ▁Hel lo comes whole from the right.
      {"StraddlingWordComesOnceFromTheLaterWindow", L({{kGo, 100}, {kRun, 102}, {kHel, 104}}),
       R({{kGo, 100}, {kRun, 102}, {kHel, 104}, {kLo, 105}, {kWorld, 108}}),
       L({{kGo, 100}, {kRun, 102}}) + R({{kHel, 104}, {kLo, 105}, {kWorld, 108}}), words},
      {"WithoutASpliceSafeSetTheTailFollowsTheMatch", L({{kGo, 100}, {kRun, 102}, {kHel, 104}}),
       R({{kGo, 100}, {kRun, 102}, {kHel, 104}, {kLo, 105}, {kWorld, 108}}),
       L({{kGo, 100}, {kRun, 102}, {kHel, 104}}) + R({{kLo, 105}, {kWorld, 108}})},
      // No word start on the right up to the match (ing lo): the left finishes its word, the right
      // goes on at its next word.
      {"WordWithoutStartOnTheRightIsFinishedFromTheLeft",
       L({{kGo, 98}, {kIng, 100}, {kLo, 101}, {kIng, 102}, {kWorld, 104}}),
       R({{kIng, 100}, {kLo, 101}, {kHel, 102}, {kWorld, 104}, {kRun, 110}}),
       L({{kGo, 98}, {kIng, 100}, {kLo, 101}, {kIng, 102}}) + R({{kWorld, 104}, {kRun, 110}}),
       TokenIdSet{kGo, kRun, kWorld, kPeriod}},
  };
  // leftEnd 111, rightStart 100, mid 105.5; no ids match.
  const Tokens left = L({{kGo, 100}, {kIng, 106}, {kRun, 108}, {kLo, 110}});
  const Tokens right = R({{kNow, 100}, {kThe, 104}, {kHello, 107}, {kWorld, 109}, {kFast, 115}});
  // Each side from its first token at or after mid.
  cases.push_back({"MidpointWithoutASpliceSafeSet", left, right, L({{kGo, 100}}) + R({{kHello, 107}, {kWorld, 109}, {kFast, 115}})});
  // The cuts move on to splice-safe tokens: left to ▁run, right to ▁world.
  cases.push_back({"MidpointWithSpliceSafeIds", left, right, L({{kGo, 100}, {kIng, 106}}) + R({{kWorld, 109}, {kFast, 115}}),
                   TokenIdSet{kGo, kRun, kNow, kWorld, kFast}});
  // Nothing is a cut point: the left keeps all from its cut on, the right is still cut at mid.
  cases.push_back({"MidpointWithAnEmptySpliceSafeSet", left, right,
                   left + R({{kHello, 107}, {kWorld, 109}, {kFast, 115}}), TokenIdSet{}});
  // An overlap that is no number, or negative, counts as none: nothing matches, mid 102.5.
  const std::pair<const char*, double> noOverlaps[] = {{"NaN", std::numeric_limits<double>::quiet_NaN()},
                                                      {"Infinite", std::numeric_limits<double>::infinity()},
                                                      {"Negative", -2.0},
                                                      {"Zero", 0.0}};
  for (const auto& [name, overlap] : noOverlaps) {
    cases.push_back({std::string("Overlap") + name, L({{kGo, 100}, {kRun, 102}, {kFast, 104}}),
                     R({{kGo, 100}, {kRun, 102}, {kFast, 104}, {kNow, 106}}),
                     L({{kGo, 100}, {kRun, 102}}) + R({{kFast, 104}, {kNow, 106}}), std::nullopt, false, std::nullopt,
                     overlap});
  }
  return cases;
}

class ChunkProcessorMergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(ChunkProcessorMergeTest, MergesTwoWindows) {
  const MergeCase& c = GetParam();
  const ArrayAudioSampleSource source(std::vector<float>{});
  ChunkProcessor processor(source);
  processor.overlapSeconds = c.overlapSeconds;
  const auto variants = c.variants ? ChunkProcessor::caseVariantCanonicalIds(vocabulary()) : std::nullopt;
  EXPECT_EQ(processor.mergeChunks(c.left, c.right, c.safe, variants, c.seam), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkProcessorMergeTest, testing::ValuesIn(mergeCases()),
                         [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

class ChunkProcessorSeamsTest : public testing::Test {
 protected:
  ChunkProcessorSeamsTest() : source_(std::vector<float>{}), processor_(source_) {}

  ArrayAudioSampleSource source_;
  ChunkProcessor processor_;
};

TEST_F(ChunkProcessorSeamsTest, EarlyPartOfALongLeftListIsKept) {
  // A long running list with one id per frame: the merge changes only its end.
  Tokens left;
  for (std::int64_t f = 0; f < 1000; ++f) left.push_back({1000 + f, f, 0.1F, 1});
  const Tokens right = R({{1996, 996}, {1997, 997}, {1998, 998}, {1999, 999}, {kNow, 1001}});
  EXPECT_EQ(processor_.mergeChunks(left, right, std::nullopt, std::nullopt, std::nullopt), left + R({{kNow, 1001}}));
}

TEST_F(ChunkProcessorSeamsTest, SeamCaseDuplicatesCollapseToLowerCase) {
  struct Case {
    const char* name;
    Tokens tokens;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"HelloThenHello", L({{kHello, 100}, {khello, 125}, {kWorld, 130}}), {khello, kWorld}},
      {"HelloThenHelloTooFar", L({{kHello, 100}, {khello, 126}}), {kHello, khello}},
      {"helloThenHello", L({{khello, 100}, {kHello, 110}}), {khello}},
      {"SentenceEndsBetween", L({{khello, 100}, {kPeriod, 101}, {kHello, 110}}), {khello, kPeriod, kHello}},
      {"EqualWordsStay", L({{kthe, 100}, {kthe, 105}}), {kthe, kthe}},
      {"SplitWordAgainstWhole", L({{kHel, 100}, {kLo, 101}, {kComma, 102}, {khello, 108}}), {khello}},
      {"OneDropKeepsComparing", L({{khello, 100}, {kHello, 105}, {kHello, 110}}), {khello}},
      {"ThreeCasesOfThe", L({{kTHE, 100}, {kThe, 104}, {kthe, 108}}), {kthe}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(processor_.collapseSeamWordDuplicates(c.tokens, vocabulary())), c.expected);
  }
}

TEST_F(ChunkProcessorSeamsTest, CollapseLeavesShortListsEmptyVocabulariesAndNonLetters) {
  const Tokens pair = L({{kHello, 100}, {khello, 101}});
  EXPECT_EQ(processor_.collapseSeamWordDuplicates(pair, {}), pair);
  EXPECT_EQ(processor_.collapseSeamWordDuplicates(L({{kHello, 100}}), vocabulary()), L({{kHello, 100}}));
  const ChunkProcessor::Vocabulary digits = {{1, "\u25811st"}, {2, "\u25811ST"}};
  EXPECT_EQ(processor_.collapseSeamWordDuplicates(L({{1, 100}, {2, 101}}), digits), L({{1, 100}, {2, 101}}));
  // Ids missing from the vocabulary are empty pieces joining the word before.
  EXPECT_EQ(ids(processor_.collapseSeamWordDuplicates(L({{kHello, 100}, {999, 101}, {khello, 102}}), vocabulary())),
            (std::vector<std::int64_t>{khello}));
  // An overlap that is no number allows no gap: only words at the same frame collapse.
  processor_.overlapSeconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ids(processor_.collapseSeamWordDuplicates(pair, vocabulary())), (std::vector<std::int64_t>{kHello, khello}));
  EXPECT_EQ(ids(processor_.collapseSeamWordDuplicates(L({{kHello, 100}, {khello, 100}}), vocabulary())),
            (std::vector<std::int64_t>{khello}));
}

TEST(ChunkProcessorVocabularyTablesTest, SpliceSafeIds) {
  const ChunkProcessor::Vocabulary v = {{1, "\u2581a"}, {2, "b"},       {3, "."},      {4, ""},
                                        {5, " x"},      {6, "\u20AC"},  {7, "-"},      {8, "a."},
                                        {9, "\u2581"},  {10, "\u3002"}, {11, "<unk>"}, {12, "\xFF"}};
  EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds(v), (TokenIdSet{1, 3, 5, 6, 7, 9, 10}));
  EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({}), std::nullopt);
  EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{1, "ab"}}), TokenIdSet{});
}

TEST(ChunkProcessorVocabularyTablesTest, SpliceSafePieces) {
  const struct {
    const char* piece;
    bool safe;
  } cases[] = {{".", true},      {"\u2026", true}, {"\u20AC", true}, {"+", true},  {"\u201C!", true},
               {"\u3001", true}, {"", true},       {"a", false},     {".a", false}, {" .", false},
               {"\xFF", false},  {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(ChunkProcessor::isSpliceSafePiece(c.piece), c.safe);
  }
}

TEST(ChunkProcessorVocabularyTablesTest, CaseVariantCanonicalIds) {
  struct Case {
    const char* name;
    ChunkProcessor::Vocabulary vocabulary;
    std::optional<CaseVariantMap> expected;
  };
  const Case cases[] = {
      {"LowerCaseWins", {{5, "\u2581The"}, {9, "\u2581the"}, {2, "\u2581go"}}, CaseVariantMap{{5, 9}, {9, 9}}},
      {"SmallestWithoutLowerCase", {{7, "\u2581THE"}, {4, "\u2581The"}}, CaseVariantMap{{7, 4}, {4, 4}}},
      {"DuplicateLowerCasePieces",
       {{8, "\u2581the"}, {3, "\u2581the"}, {1, "\u2581The"}},
       CaseVariantMap{{8, 3}, {3, 3}, {1, 3}}},
      {"ThreeCases",
       {{1, "\u2581The"}, {2, "\u2581the"}, {3, "\u2581THE"}, {4, "\u2581go"}},
       CaseVariantMap{{1, 2}, {2, 2}, {3, 2}}},
      {"NoVariants", {{1, "\u2581a"}, {2, "\u2581b"}}, std::nullopt},
      {"Empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds(c.vocabulary), c.expected);
  }
}

TEST(ChunkProcessorVocabularyTablesTest, ComparableWord) {
  const ChunkProcessor::Vocabulary v = {{1, "\u2581Caf\u00E9"}, {2, "s"},       {3, "!"},
                                        {4, "\u2581cafe"},      {5, "\u20AC"},  {6, "\u2581\uFF28\uFF25\uFF2C\uFF2C\uFF2F"},
                                        {7, "\u2581hello"},     {8, "\uFF76\uFF9E"}, {9, "\u30AB"},
                                        {10, "\u2581Stra\u00DFe"}, {11, "\u2581STRASSE"}};
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::string expected;
  };
  const Case cases[] = {
      {"MarkPunctuationAndSymbolsGo", {1, 2, 3, 5}, "cafes"},
      {"UnknownIdsAreNumbered", {999, 4}, "#999cafe"},
      {"FullwidthFolds", {6, 3}, "hello"},
      {"HalfwidthKatakanaFolds", {8}, "\u30AB"},
      {"Empty", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkProcessor::comparableWord(c.ids, v), c.expected);
  }
  EXPECT_EQ(ChunkProcessor::comparableWord({1}, v), ChunkProcessor::comparableWord({4}, v));
  EXPECT_EQ(ChunkProcessor::comparableWord({6}, v), ChunkProcessor::comparableWord({7}, v));
  EXPECT_EQ(ChunkProcessor::comparableWord({8}, v), ChunkProcessor::comparableWord({9}, v));
  EXPECT_EQ(ChunkProcessor::comparableWord({10}, v), ChunkProcessor::comparableWord({11}, v));
}

}  // namespace
}  // namespace tesselaudio
