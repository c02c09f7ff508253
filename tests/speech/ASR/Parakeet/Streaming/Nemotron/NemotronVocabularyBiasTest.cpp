// The vocabulary bias of the multilingual recogniser on its own: boosts, usable surfaces, piece
// forms, the candidates at each point of a term, and the biased token choice.

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/Scalars.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using Bias = NemotronVocabularyBias;
using Candidates = std::vector<Bias::Candidate>;
using Manager = StreamingNemotronMultilingualAsrManager;
using Type = platform::MLMultiArrayDataType;

// Ids used as piece ids in kPieces; kTokUpper is an upper-case spelling of "▁tok".
constexpr std::int64_t kTo = 0, kTok = 1, kT = 2, kY = 3, kYo = 4, kNew = 5, kYork = 6, kEast = 7, kCapital = 8,
                       kTokyo = 9, kStation = 10, kEnTag = 11, kTokUpper = 12;
// The blank of the logits below: ids 0 to 12 and the blank 13.
constexpr std::int64_t kBlank = 13;

// These pieces are what Bias::make matches piece forms against; ids missing here can never be
// candidates.
const std::map<std::int64_t, std::string> kPieces{
    {kTo, "▁to"},      {kTok, "▁tok"},     {kT, "▁t"},          {kY, "y"},          {kYo, "yo"},
    {kNew, "▁new"},    {kYork, "▁york"},   {kEast, "東"},       {kCapital, "京"},   {kTokyo, "東京"},
    {kStation, "駅"},  {kEnTag, "<en>"},   {kTokUpper, "▁TOK"},
};

CustomVocabularyTerm term(std::string text, std::optional<float> weight = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
  return CustomVocabularyTerm(std::move(text), weight, std::move(aliases));
}

// Throws when make returns nothing, so a test with no usable term fails loudly instead of reading
// an empty bias.
Bias biasFor(const std::vector<CustomVocabularyTerm>& terms) {
  auto bias = Bias::make(terms, kPieces, Bias::kDefaultBoost);
  if (!bias) throw std::runtime_error("no usable term");
  return std::move(*bias);
}

std::string spelt(const std::u32string& form) { return platform::text::utf8(form); }

std::vector<std::int64_t> idsOf(const Candidates& candidates) {
  std::vector<std::int64_t> ids;
  for (const auto& candidate : candidates) ids.push_back(candidate.tokenId);
  return ids;
}

TEST(NemotronVocabularyBiasTest, ATermsBoostIsItsWeightUpToSixElseTheDefault) {
  // Boost rule traced: up to 6.0 the weight itself is the boost, so 6.0 gives 6.0 and 2.5 gives
  // 2.5; above 6, or a missing or NaN weight, gives the 4.5 default. Zero and negative weights
  // keep their value as the boost, but such a term yields no surface and no bias.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<float> weight;
    float boost;
    bool usable;
  };
  const Case cases[] = {
      {"six", 6.0f, 6.0f, true},         {"belowSix", 2.5f, 2.5f, true},   {"aboveSix", 6.5f, 4.5f, true},
      {"none", std::nullopt, 4.5f, true}, {"notANumber", nan, 4.5f, true}, {"zero", 0.0f, 0.0f, false},
      {"negative", -1.0f, -1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bias::boostOf(term("Tokyo", c.weight), 4.5f), c.boost);
    EXPECT_EQ(!Bias::usableSurfaces(term("Tokyo", c.weight), 4.5f).empty(), c.usable);
    EXPECT_EQ(Bias::make({term("Tokyo", c.weight)}, kPieces, 4.5f).has_value(), c.usable);
  }
}

TEST(NemotronVocabularyBiasTest, SurfacesNeedThreeCharactersOrTwoWithCjkBesidesWhiteSpace) {
  struct Case {
    const char* text;
    bool usable;
  };
  const Case cases[] = {
      {"AI", false},  {"a b", false}, {"a b c", true}, {"東京", true}, {"東", false},
      {"K東", true},  {"", false},    {" \t\n ", false}, {"e\u0301e\u0301", false}, {"e\u0301e\u0301e", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A usable surface comes back exactly as given, not in its piece form.
    EXPECT_EQ(Bias::usableSurfaces(term(c.text), 4.5f), c.usable ? std::vector<std::string>{c.text}
                                                                 : std::vector<std::string>{});
  }
  // Aliases follow the text in order, a copy of the text included; short ones drop out alone.
  EXPECT_EQ(Bias::usableSurfaces(term("Tokyo", std::nullopt, std::vector<std::string>{"Tokyo", "TK", "東京"}), 4.5f),
            (std::vector<std::string>{"Tokyo", "Tokyo", "東京"}));
}

TEST(NemotronVocabularyBiasTest, PieceFormsMarkEachWordOfTextThatDoesNotStartWithCjk) {
  const std::pair<const char*, const char*> cases[] = {
      {"New York", "▁new▁york"}, {"東京 駅", "東京駅"},       {" 東京", "▁東京"},
      {"iPhone 東京", "▁iphone▁東京"}, {"Tokyo", "▁tokyo"}, {"CAFE\u0301", "▁caf\u00e9"},
      {"STRASSE", "▁strasse"},   {"İstanbul", "▁i\u0307stanbul"},
  };
  for (const auto& [surface, form] : cases) {
    SCOPED_TRACE(surface);
    EXPECT_EQ(spelt(Bias::pieceForm(surface)), form);
  }
}

TEST(NemotronVocabularyBiasTest, NoUsableTermMakesNoBias) {
  EXPECT_FALSE(Bias::make({}, kPieces, 4.5f));
  EXPECT_FALSE(Bias::make({term("AI"), term("東"), term("Tokyo", 0.0f)}, kPieces, 4.5f));
}

TEST(NemotronVocabularyBiasTest, CandidatesFollowTheTermThroughTheOutput) {
  // Candidates come in ascending id order; "▁TOK" is proposed beside "▁tok" because pieces are
  // compared in lower case.
  Bias bias = biasFor({term("Tokyo")});
  const Candidates fresh{{kTo, 4.5f}, {kTok, 4.5f}, {kTokUpper, 4.5f}};
  // '▁t' is a one-letter word: never a start. '▁TOK' shares the key of '▁tok'.
  EXPECT_EQ(bias.candidates(), fresh);

  bias.observe(kTok);
  // After "▁tok", the continuations "y" and "yo" join the fresh starts, which stay on offer in
  // case a new word begins.
  EXPECT_EQ(bias.candidates(), (Candidates{{kTo, 4.5f}, {kTok, 4.5f}, {kY, 4.5f}, {kYo, 4.5f}, {kTokUpper, 4.5f}}));

  bias.observe(kYo);
  EXPECT_EQ(spelt(bias.tail()), "▁tokyo");
  // A completed "▁tokyo" leaves nothing to continue, so only the fresh starts remain.
  EXPECT_EQ(bias.candidates(), fresh);

  bias.resetMatchState();
  EXPECT_EQ(bias.tail(), U"");
  EXPECT_EQ(bias.candidates(), fresh);
}

TEST(NemotronVocabularyBiasTest, TagsAndIdsWithoutAPieceChangeNothingNotEvenTheCache) {
  Bias bias = biasFor({term("Tokyo")});
  bias.observe(kTok);
  const Candidates first = bias.candidates();
  const auto computed = bias.candidateComputations();
  // The blank, the tag, -1 and 999 have no piece in kPieces, so the tail and the candidate cache
  // stay as they were.
  for (const std::int64_t id : {kEnTag, kBlank, std::int64_t{-1}, std::int64_t{999}}) {
    SCOPED_TRACE(id);
    bias.observe(id);
    EXPECT_EQ(spelt(bias.tail()), "▁tok");
    EXPECT_EQ(bias.candidates(), first);
  }
  EXPECT_EQ(bias.candidates(), first);
  EXPECT_EQ(bias.candidateComputations(), computed);
  bias.observe(kY);
  bias.candidates();
  // A real piece changes the tail, so the next call recomputes the candidates once.
  EXPECT_EQ(bias.candidateComputations(), computed + 1);
}

TEST(NemotronVocabularyBiasTest, TheTailKeepsOnlyTheNewestScalarsOfTheLongestForm) {
  Bias bias = biasFor({term("Tokyo"), term("東京駅")});
  // The cap is the longest piece form in scalars: "▁tokyo" has 6, "東京駅" has 3.
  ASSERT_EQ(bias.tailCap(), 6u);  // '▁tokyo'
  for (const std::int64_t id : {kNew, kYork, kTok}) bias.observe(id);
  // "▁new▁york▁tok" keeps its last 6 scalars, "rk▁tok"; adding "y" and cutting again gives
  // "k▁toky".
  EXPECT_EQ(spelt(bias.tail()), "rk▁tok");
  // The term is matched from inside the cut tail.
  EXPECT_EQ(idsOf(bias.candidates()), (std::vector<std::int64_t>{kTo, kTok, kY, kYo, kEast, kTokyo, kTokUpper}));
  bias.observe(kY);
  EXPECT_EQ(spelt(bias.tail()), "k▁toky");
}

TEST(NemotronVocabularyBiasTest, CjkTermsStartOnAnyPieceAndMatchAnywhereInTheTail) {
  Bias bias = biasFor({term("東京駅")});
  // A CJK term needs no word start: any piece that is a prefix of "東京駅" can begin it.
  EXPECT_EQ(idsOf(bias.candidates()), (std::vector<std::int64_t>{kEast, kTokyo}));
  bias.observe(kNew);
  bias.observe(kTokyo);
  // The tail ends in "東京", so "駅" can finish the term.
  EXPECT_EQ(idsOf(bias.candidates()), (std::vector<std::int64_t>{kEast, kTokyo, kStation}));
  bias.observe(kEast);
  // After "東", "京" continues "東京駅", and the starts "東" and "東京" remain.
  EXPECT_EQ(idsOf(bias.candidates()), (std::vector<std::int64_t>{kEast, kCapital, kTokyo}));
}

TEST(NemotronVocabularyBiasTest, SpecialPiecesAreNeverProposed) {
  // The term's own text contains "<en>", yet tag pieces are kept out of the candidates.
  Bias bias = biasFor({term("東<en>")});
  bias.observe(kEast);
  for (const auto& candidate : bias.candidates()) EXPECT_NE(candidate.tokenId, kEnTag);
}

TEST(NemotronVocabularyBiasTest, ATokenProposedByTwoTermsTakesTheLargerBoost) {
  Bias bias = biasFor({term("Tokyo", 2.0f), term("Toki", 5.0f), term("Tokamak", 3.0f)});
  // All three terms start with "▁to" and "▁tok"; each candidate takes the largest boost, 5.0 from
  // "Toki".
  EXPECT_EQ(bias.candidates(), (Candidates{{kTo, 5.0f}, {kTok, 5.0f}, {kTokUpper, 5.0f}}));
}

// '京' starts '京駅' and continues '東京駅' once '東' is out: whichever boost is larger stands.
TEST(NemotronVocabularyBiasTest, ATokenThatStartsOneTermAndContinuesAnotherTakesTheLargerBoost) {
  struct Case {
    float station, capitalStation;
    Candidates expected;
  };
  // After "東", "京" both continues "東京駅" and starts "京駅", so it takes the larger of the two
  // weights; "東" and "東京" only start "東京駅" and keep its weight.
  for (const Case& c : {Case{5.0f, 2.0f, {{kEast, 5.0f}, {kCapital, 5.0f}, {kTokyo, 5.0f}}},
                        Case{2.0f, 5.0f, {{kEast, 2.0f}, {kCapital, 5.0f}, {kTokyo, 2.0f}}}}) {
    SCOPED_TRACE(c.station);
    Bias bias = biasFor({term("東京駅", c.station), term("京駅", c.capitalStation)});
    bias.observe(kEast);
    EXPECT_EQ(bias.candidates(), c.expected);
  }
}

TEST(NemotronVocabularyBiasTest, ARestoredTailBringsBackItsCandidates) {
  Bias bias = biasFor({term("Tokyo")});
  bias.observe(kTok);
  const auto tail = bias.tail();
  const Candidates expected = bias.candidates();
  bias.observe(kYo);
  // Restoring the earlier tail brings back exactly its candidates, undoing the later "yo".
  bias.restoreMatchState(tail);
  EXPECT_EQ(bias.candidates(), expected);
}

// Selection over a recogniser state built here: thirteen ids and the blank.
class BiasedSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names only the ids the flip-line test needs; the others have no name in this tokenizer.
    std::ofstream(folder_ / "tokenizer.json") << R"({"0": "▁to", "1": "▁tok", "5": "▁new", "13": "<blank>"})";
    state_.config.blankIdx = kBlank;
    // vocabSize 13 leaves the blank as the 14th logit, at index 13.
    state_.config.vocabSize = kBlank;
    state_.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder_ / "tokenizer.json",
                                                                             std::set<std::int64_t>{});
  }

  void bias(const std::vector<CustomVocabularyTerm>& terms, const std::map<std::int64_t, std::string>& pieces = kPieces) {
    // Dereferences make's result, so callers must pass at least one usable term.
    state_.vocabularyBias = std::make_shared<Bias>(*Bias::make(terms, pieces, Bias::kDefaultBoost));
  }

  static std::vector<double> logits(std::map<std::int64_t, double> values, std::int64_t count = kBlank + 1) {
    // Ids not listed score 0.0; the default length of 14 covers ids 0 to 12 and the blank.
    std::vector<double> out(static_cast<std::size_t>(count), 0.0);
    for (const auto& [id, value] : values) out[static_cast<std::size_t>(id)] = value;
    return out;
  }

  std::int64_t select(const std::vector<double>& values) {
    // Shape [1, 1, 1, N], with the logits along the last axis.
    return Manager::selectToken(state_, *testsupport::makeArray({1, 1, 1, static_cast<std::int64_t>(values.size())},
                                                                values));
  }

  testsupport::TemporaryFolder folder_;
  Manager::State state_;
};

TEST_F(BiasedSelectionTest, ABoostedCandidateMustBeatThePlainPickStrictly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bias({term("Tokyo")});
  struct Case {
    const char* name;
    std::vector<double> values;
    std::int64_t id;
  };
  // Boost 4.5 in every case. Equal: "▁tok" 0.5 + 4.5 = 5.0 ties "▁new" 5.0, so the plain pick
  // stays. 0.6 + 4.5 = 5.1 flips it. Blank 3.0 loses to "▁to" at 0 + 4.5. A tie between "▁to" and
  // "▁tok" at 5.0 goes to the lower id. "▁tok" picked at 2.0 scores 6.5 against 6.4 for "▁to".
  const Case cases[] = {
      {"equalScoreKeepsThePlainPick", logits({{kNew, 5.0}, {kTok, 0.5}}), kNew},
      {"greaterScoreFlips", logits({{kNew, 5.0}, {kTok, 0.6}}), kTok},
      {"overturnsTheBlank", logits({{kBlank, 3.0}}), kTo},
      {"firstOfEqualCandidatesWins", logits({{kNew, 1.0}, {kTo, 0.5}, {kTok, 0.5}}), kTo},
      // The plain pick is a candidate: its boosted score is the one to beat.
      {"boostedPlainPickHolds", logits({{kTok, 2.0}, {kTo, 1.9}}), kTok},
      {"notANumberIsPassedOver", logits({{kNew, 1.0}, {kTo, nan}, {kTok, nan}, {kTokUpper, nan}}), kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select(c.values), c.id);
  }
}

TEST_F(BiasedSelectionTest, CandidatesBeyondTheLogitsAreIgnored) {
  // '▁tokyo' only at id 20: the logits end at 13.
  bias({term("Tokyo")}, {{20, "▁tokyo"}, {kNew, "▁new"}});
  EXPECT_EQ(select(logits({{kNew, 1.0}})), kNew);
}

TEST_F(BiasedSelectionTest, WithoutABiasTheFirstMaximumInAnyLayout) {
  const auto values = logits({{4, 2.5}, {9, 2.5}});
  // Without a bias any layout is accepted, even float16, and ties go to the lowest index.
  EXPECT_EQ(select(values), 4);
  EXPECT_EQ(Manager::selectToken(state_, *testsupport::makeArray({1, 1, 1, 14}, values, Type::float16)), 4);
}

TEST_F(BiasedSelectionTest, ABiasTakesOnlyContiguousFloat32Logits) {
  bias({term("Tokyo")});
  const auto values = logits({{kNew, 1.0}});
  // Refused while a bias is set: float16, float64, and float32 with a stride of 2, which is not
  // one contiguous run.
  const std::shared_ptr<platform::MLMultiArray> refused[] = {
      testsupport::makeArray({1, 1, 1, 14}, values, Type::float16),
      testsupport::makeArray({14}, values, Type::float64),
      testsupport::makeStridedArray({1, 1, 1, 14}, values, {28, 28, 28, 2}),
  };
  for (const auto& array : refused) {
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { Manager::selectToken(state_, *array); }),
              "ASR processing failed: Biased token choice needs float32 logits in one contiguous run");
  }
}

TEST_F(BiasedSelectionTest, TheFlipLineNamesTheBlankAndWritesShortestLogits) {
  // Ids the tokenizer names print their pieces, the blank included; unknown ids and a missing
  // tokenizer print '?'. Logits use the shortest form that keeps one decimal place, e.g. 12.5,
  // -2.0 and 1e+20.
  EXPECT_EQ(Manager::biasFlipLine(state_, kBlank, kTok, 1.0f, 0.5f), "bias-flip: '<blank>'(1.0) -> '▁tok'(0.5)\n");
  EXPECT_EQ(Manager::biasFlipLine(state_, kNew, kTo, 12.5f, -3.25f), "bias-flip: '▁new'(12.5) -> '▁to'(-3.25)\n");
  EXPECT_EQ(Manager::biasFlipLine(state_, 7, 8, 0.1f, -2.0f), "bias-flip: '?'(0.1) -> '?'(-2.0)\n");
  state_.tokenizer.reset();
  EXPECT_EQ(Manager::biasFlipLine(state_, kNew, kTo, 1.0f, 1e20f), "bias-flip: '?'(1.0) -> '?'(1e+20)\n");
}

}  // namespace
}  // namespace tesselaudio
