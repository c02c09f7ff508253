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

std::vector<std::int64_t> ids(const Tokens& tokens) {
  std::vector<std::int64_t> out;
  for (const auto& t : tokens) out.push_back(t.token);
  return out;
}
std::vector<std::int64_t> frames(const Tokens& tokens) {
  std::vector<std::int64_t> out;
  for (const auto& t : tokens) out.push_back(t.timestamp);
  return out;
}

class ChunkProcessorSeamsTest : public testing::Test {
 protected:
  ChunkProcessorSeamsTest() : source_(std::vector<float>{}), processor_(source_) {}

  Tokens merge(const Tokens& left, const Tokens& right, const std::optional<TokenIdSet>& safe = std::nullopt,
               const std::optional<CaseVariantMap>& variants = std::nullopt,
               const std::optional<SeamWindows>& seam = std::nullopt) const {
    return processor_.mergeChunks(left, right, safe, variants, seam);
  }

  ArrayAudioSampleSource source_;
  ChunkProcessor processor_;
};

TEST_F(ChunkProcessorSeamsTest, EmptyOrDisjointSidesAreJoinedWhole) {
  const Tokens left = L({{kGo, 0}, {kRun, 5}, {kFast, 9}});
  const Tokens right = R({{kGo, 10}, {kNow, 12}});
  EXPECT_EQ(merge({}, right), right);
  EXPECT_EQ(merge(left, {}), left);
  EXPECT_EQ(merge({}, {}), Tokens{});
  Tokens joined = left;
  joined.insert(joined.end(), right.begin(), right.end());
  // The left list's last token ends at frame 10, where the right one begins: nothing is dropped.
  EXPECT_EQ(merge(left, right), joined);
}

TEST_F(ChunkProcessorSeamsTest, OneTokenOnEitherSideCutsAtTheMidpoint) {
  // leftEnd 101, rightStart 99: mid 100. Same ids, but a single left overlap token decides nothing.
  const Tokens left = L({{kGo, 40}, {kRun, 100}});
  const Tokens right = R({{kRun, 99}, {kFast, 100}, {kNow, 110}});
  EXPECT_EQ(ids(merge(left, right)), (std::vector<std::int64_t>{kGo, kFast, kNow}));
  // A single right overlap token likewise: left 76..101, right 100 then beyond leftEnd + 25.
  const Tokens left2 = L({{kGo, 90}, {kRun, 95}, {kFast, 100}});
  const Tokens right2 = R({{kFast, 100}, {kNow, 130}});
  EXPECT_EQ(frames(merge(left2, right2)), (std::vector<std::int64_t>{90, 95, 100, 130}));
  EXPECT_EQ(merge(left2, right2)[2].confidence, 0.1F);
}

TEST_F(ChunkProcessorSeamsTest, RunLengthNeededGrowsWithTheLeftOverlap) {
  struct Case {
    const char* name;
    Tokens left;
    Tokens right;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      // Left overlap of 3: a run of 1 is enough; the rest comes from the right.
      {"ThreeAcceptOne", L({{kGo, 100}, {kRun, 101}, {kFast, 102}}), R({{kHello, 99}, {kRun, 101}, {kNow, 103}}),
       {kGo, kRun, kNow}},
      // Left overlap of 8 with a run of 4: accepted, the right side follows the run.
      {"EightAcceptFour",
       L({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kNow, 103}, {kWorld, 104}, {kThe, 105}, {kIng, 106}, {kLo, 107}}),
       R({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kNow, 103}, {kHello, 104}}),
       {kGo, kRun, kFast, kNow, kHello}},
      // Left overlap of 8 and a run of only 3: the common subsequence go run fast (x) now world
      // is used, and the left's in-between token wins the tie with the right's.
      {"EightFallBackToSubsequence",
       L({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kIng, 103}, {kNow, 104}, {kWorld, 105}, {kThe, 106}, {kLo, 107}}),
       R({{kGo, 100}, {kRun, 101}, {kFast, 102}, {kHel, 103}, {kNow, 104}, {kWorld, 105}, {kHello, 106}}),
       {kGo, kRun, kFast, kIng, kNow, kWorld, kHello}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(merge(c.left, c.right)), c.expected);
  }
}

TEST_F(ChunkProcessorSeamsTest, MatchesNeedCloseStartsAndEqualOrCaseVariantIds) {
  const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary());
  struct Case {
    const char* name;
    std::int64_t rightId;
    std::int64_t rightFrame;  // of the shared word; the left has it at frame 100
    bool withVariants;
    bool matched;
  };
  const Case cases[] = {
      {"SameIdTwelveFramesApart", kRun, 112, false, true},
      {"SameIdThirteenFramesApart", kRun, 113, false, false},  // 1.04 s ≥ 1.0 s
      {"CaseVariantThroughTheMap", kthe, 104, true, true},
      {"CaseVariantWithoutTheMap", kthe, 104, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t leftId = c.rightId == kthe ? kThe : kRun;
    const Tokens left = L({{kGo, 90}, {kFast, 95}, {leftId, 100}});
    const Tokens right = R({{kNow, 94}, {c.rightId, c.rightFrame}, {kWorld, 130}});
    const Tokens merged = merge(left, right, std::nullopt, c.withVariants ? variants : std::nullopt);
    // Matched: cut at the match, keeping the left's token. Else the midpoint (97.5) takes the right's.
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[0].token, kGo);
    EXPECT_EQ(merged[1].token, kFast);
    EXPECT_EQ(merged[2].token, c.matched ? leftId : c.rightId);
    EXPECT_EQ(merged[2].confidence, c.matched ? 0.1F : 0.2F);
    EXPECT_EQ(merged[3].token, kWorld);
  }
}

TEST_F(ChunkProcessorSeamsTest, SeamTimingComesFromTheLaterWindowAwayFromItsStart) {
  // The later window decodes from frame 100; the earlier one ends at frame 111, 10 frames after
  // the shared token.
  const SeamWindows seam{{0, 111}, {100, 200}};
  struct Case {
    const char* name;
    std::int64_t rightFrame;
    std::int64_t expectedFrame;
    std::int64_t expectedDuration;
  };
  const Case cases[] = {
      {"ThreeFramesInKeepsTheEarlierTiming", 103, 101, 1},
      {"SixFramesInTakesTheLaterTiming", 106, 106, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokens left = L({{kGo, 95}, {kRun, 101}, {kFast, 108}});
    Tokens right = R({{kRun, c.rightFrame}, {kNow, 120}});
    right[0].duration = 3;
    const Tokens merged = merge(left, right, std::nullopt, std::nullopt, seam);
    ASSERT_EQ(ids(merged), (std::vector<std::int64_t>{kGo, kRun, kNow}));
    EXPECT_EQ(merged[1].timestamp, c.expectedFrame);
    EXPECT_EQ(merged[1].duration, c.expectedDuration);
    EXPECT_EQ(merged[1].confidence, 0.1F);  // id and confidence stay the earlier window's
    // Without a seam the earlier timing always stays.
    EXPECT_EQ(merge(left, right)[1].timestamp, 101);
  }
}

TEST_F(ChunkProcessorSeamsTest, InBetweenTokensStayBetweenMatchesWhoseTimesRunBackwards) {
  // The first match keeps the earlier window's frame 112; the second takes the later window's 108.
  // The later window's two tokens between them are held in [108, 112], not in an inverted range.
  const Tokens left = L({{kGo, 90}, {kRun, 112}, {kIng, 112}, {kFast, 113}});
  const Tokens right = R({{kRun, 103}, {kNow, 105}, {kWorld, 106}, {kFast, 108}, {kGo, 120}});
  const SeamWindows seam{{0, 130}, {100, 200}};
  const Tokens merged = merge(left, right, std::nullopt, std::nullopt, seam);
  EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{kGo, kRun, kNow, kWorld, kFast, kGo}));
  EXPECT_EQ(frames(merged), (std::vector<std::int64_t>{90, 112, 108, 108, 108, 120}));
  EXPECT_EQ(frames(merge(left, right)), (std::vector<std::int64_t>{90, 112, 105, 106, 113, 120}));
}

TEST_F(ChunkProcessorSeamsTest, WordAcrossTheSeamComesOnceFromTheLaterWindow) {
  const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary());
  // Both see "go run"; the left then has "▁Hel" cut short, the right "▁Hel lo ▁world".
  const Tokens left = L({{kGo, 100}, {kRun, 102}, {kHel, 104}});
  const Tokens right = R({{kGo, 100}, {kRun, 102}, {kHel, 104}, {kLo, 105}, {kWorld, 108}});
  // The run covers go run ▁Hel; the next right token "lo" is no cut point, so the word ▁Hel lo is
  // taken whole from the right.
  const Tokens merged = merge(left, right, safe);
  EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{kGo, kRun, kHel, kLo, kWorld}));
  EXPECT_EQ(merged[2].confidence, 0.2F);
  EXPECT_EQ(merged[3].confidence, 0.2F);
  // Without a splice-safe set the tail simply follows the last match.
  const Tokens plain = merge(left, right);
  EXPECT_EQ(ids(plain), (std::vector<std::int64_t>{kGo, kRun, kHel, kLo, kWorld}));
  EXPECT_EQ(plain[2].confidence, 0.1F);
}

TEST_F(ChunkProcessorSeamsTest, WordWithoutStartInTheLaterWindowIsFinishedFromTheEarlier) {
  // The later window starts inside a word: "ing" then "lo" follow the last match, no splice-safe
  // token before it on the right, so the earlier window's word end is kept.
  const TokenIdSet safe = {kGo, kRun, kWorld, kPeriod};
  const Tokens left = L({{kGo, 98}, {kIng, 100}, {kLo, 101}, {kIng, 102}, {kWorld, 104}});
  const Tokens right = R({{kIng, 100}, {kLo, 101}, {kHel, 102}, {kWorld, 104}, {kRun, 110}});
  // Runs: ing lo (2) over a left overlap of 5 (needs 2).
  EXPECT_EQ(ids(merge(left, right, safe)), (std::vector<std::int64_t>{kGo, kIng, kLo, kIng, kWorld, kRun}));
}

TEST_F(ChunkProcessorSeamsTest, MidpointCutWithoutWithAndWithEmptySpliceSafeSet) {
  // leftEnd 111, rightStart 100: mid 105.5. No ids match.
  const Tokens left = L({{kGo, 100}, {kIng, 106}, {kRun, 108}, {kLo, 110}});
  const Tokens right = R({{kNow, 100}, {kThe, 104}, {kHello, 107}, {kWorld, 109}, {kFast, 115}});
  struct Case {
    const char* name;
    std::optional<TokenIdSet> safe;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      // Each side from its first token at or after mid: left before 106, right from 107.
      {"NoSet", std::nullopt, {kGo, kHello, kWorld, kFast}},
      // Cuts move forward to splice-safe tokens: left to ▁run, right to ▁world.
      {"Words", TokenIdSet{kGo, kRun, kNow, kWorld, kFast}, {kGo, kIng, kWorld, kFast}},
      // Nothing is a cut point: the left keeps all, the right is still cut at mid.
      {"EmptySet", TokenIdSet{}, {kGo, kIng, kRun, kLo, kHello, kWorld, kFast}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(merge(left, right, c.safe)), c.expected);
  }
}

TEST_F(ChunkProcessorSeamsTest, OverlapThatIsNoNumberMergesAtTheMidpoint) {
  const Tokens left = L({{kGo, 100}, {kRun, 102}, {kFast, 104}});
  const Tokens right = R({{kGo, 100}, {kRun, 102}, {kFast, 104}, {kNow, 106}});
  for (const double overlap : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -2.0, 0.0}) {
    SCOPED_TRACE(overlap);
    processor_.overlapSeconds = overlap;
    // No overlap: nothing matches, mid 102.5 cuts the left after ▁run and the right at ▁fast.
    EXPECT_EQ(ids(merge(left, right)), (std::vector<std::int64_t>{kGo, kRun, kFast, kNow}));
    EXPECT_EQ(merge(left, right)[2].confidence, 0.2F);
  }
}

TEST_F(ChunkProcessorSeamsTest, EarlyPartOfALongLeftListIsKept) {
  // A long running list with one id per frame: the merge changes only its end.
  Tokens left;
  for (std::int64_t f = 0; f < 1000; ++f) left.push_back({1000 + f, f, 0.1F, 1});
  const Tokens right = R({{1996, 996}, {1997, 997}, {1998, 998}, {1999, 999}, {kNow, 1001}});
  const Tokens merged = merge(left, right);
  ASSERT_EQ(merged.size(), 1001u);
  EXPECT_EQ(Tokens(merged.begin(), merged.begin() + 1000), left);
  EXPECT_EQ(merged.back(), right.back());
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
