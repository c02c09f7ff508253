/*
 * Tests the text helpers that VocabularyRescorer uses to compare and place vocabulary terms:
 * similarity, normalization, the normalized forms of each term, transfer of capitals, UTF-8
 * substrings and the alignment of words to byte ranges. The expectations require Unicode-aware
 * handling: lengths in characters rather than bytes, canonical equivalence, full case mapping and
 * rejection of boundaries inside a character. The forms tests also show how terms that differ only
 * in case share their aliases, both in the prepared table and for terms outside it.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerWorld.h"

namespace tesselaudio {
namespace {

using Form = VocabularyRescorer::NormalizedForm;
using Range = VocabularyRescorer::IndexRange;
using Ranges = std::vector<std::optional<Range>>;

// Both sides are lower-cased before the edit distance is taken. "STRASSE" becomes "strasse" (7
// characters) against "straße" (6), which takes two edits, so the result is 1 - 2/7. "at&t"
// against "att" takes one deletion out of 4, giving 0.75. Two empty strings count as identical.
TEST(VocabularyRescorerTextTest, SimilarityIsOneMinusDistanceOverLongerLength) {
  const struct {
    const char* name;
    std::string a, b;
    float similarity;
  } cases[] = {
      {"both empty", "", "", 1.0f},
      {"empty and not", "", "abc", 0.0f},
      {"not and empty", "abc", "", 0.0f},
      {"case only", "Kubernetes", "KUBERNETES", 1.0f},
      {"one letter changed", "word", "ward", 0.75f},
      {"half as long", "ab", "abcd", 0.5f},
      {"canonically equivalent", "caf\u00E9", "cafe\u0301", 1.0f},
      // Characters, not bytes: one of three ideographs differs.
      {"ideographs", "\u65E5\u672C\u8A9E", "\u65E5\u672C\u4EBA", 1.0f - 1.0f / 3.0f},
      {"full case mapping", "STRASSE", "stra\u00DFe", 1.0f - 2.0f / 7.0f},
      {"punctuation counts", "AT&T", "att", 0.75f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyRescorer::stringSimilarity(c.a, c.b), c.similarity);
  }
}

// Words split at ASCII spaces, tabs, line feeds and comma-space. Ideographic and no-break spaces,
// lone carriage returns, ampersands and typographic apostrophes are removed without a split.
// Hyphens, ASCII apostrophes, digits and combining marks stay, and an emoji is dropped.
TEST(VocabularyRescorerTextTest, NormalFormIsSingleSpacedLowerCaseWords) {
  const struct {
    const char* name;
    std::string text;
    std::string normalized;
  } cases[] = {
      {"blanks and comma", " Hello, World  again\t", "hello world again"},
      {"ideographic space joins", "\u6771\u4EAC\u3000\u30BF\u30EF\u30FC", "\u6771\u4EAC\u30BF\u30EF\u30FC"},
      {"hyphen kept", "Self-Driving", "self-driving"},
      {"typographic apostrophe dropped", "O\u2019Brien", "obrien"},
      {"apostrophe kept", "O'Brien", "o'brien"},
      {"ampersand joins", "rock&roll", "rockroll"},
      {"ampersand between spaces", "rock & roll", "rock roll"},
      {"carriage return joins", "one\rtwo", "onetwo"},
      {"line feed separates", "one\r\ntwo", "one two"},
      {"no-break space joins", "a\u00A0b", "ab"},
      {"emoji dropped", "x \U0001F600 y", "x y"},
      {"combining mark kept", "Cafe\u0301", "cafe\u0301"},
      {"digits kept", "Route 66", "route 66"},
      {"full lower-case mapping", "\u0130", "i\u0307"},
      {"only punctuation", "?!...", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(c.text), c.normalized);
  }
}

// The term's own form comes first with no alias, then each alias in order. An alias that
// normalizes to nothing or to a form already present is skipped, so "Kubernetes!" and "K8S" are
// dropped. The middle value is the word count, as in "kube ctl" with 2, and the last is the alias
// as written.
TEST(VocabularyRescorerTextTest, FormsOfATermDropEmptyAndRepeatedSpellings) {
  EXPECT_EQ(VocabularyRescorer::normalizedForms(
                "Kubernetes", {"kubernetes", "Kubernetes!", "k8s", "K8S", "!!!", "Kube  ctl", "k8s"}),
            (std::vector<Form>{{"kubernetes", 1, std::nullopt}, {"k8s", 1, "k8s"}, {"kube ctl", 2, "Kube  ctl"}}));
  EXPECT_EQ(VocabularyRescorer::normalizedForms("New York City", {}),
            (std::vector<Form>{{"new york city", 3, std::nullopt}}));
  // A term whose own text normalises to nothing keeps its aliases.
  EXPECT_EQ(VocabularyRescorer::normalizedForms("!!!", {"NYC"}), (std::vector<Form>{{"nyc", 1, "NYC"}}));
  EXPECT_TRUE(VocabularyRescorer::normalizedForms("", {}).empty());
}

// Three of these terms differ only in case, and two of them are the same "GitHub" with the same
// alias but different weights.
class VocabularyRescorerFormsTest : public ::testing::Test {
 protected:
  static std::vector<CustomVocabularyTerm> terms() {
    return {
        CustomVocabularyTerm("GitHub", std::nullopt, std::vector<std::string>{"git hub"}),
        CustomVocabularyTerm("github", std::nullopt, std::vector<std::string>{"gh"}),
        CustomVocabularyTerm("Docker"),
        CustomVocabularyTerm("GitHub", 5.0f, std::vector<std::string>{"git hub"}),
    };
  }

  testsupport::RescorerWorld world_;
};

// Terms that normalize to the same text pool their forms, so both keys map to github, git hub and
// gh. The key is built only from the exact text and the aliases, so the weight is not part of it.
TEST_F(VocabularyRescorerFormsTest, TermsEqualButForCaseShareTheirAliases) {
  const auto forms = VocabularyRescorer::prepareNormalizedForms(testsupport::RescorerWorld::vocabularyOf(terms()));
  const std::vector<Form> github = {{"github", 1, std::nullopt}, {"git hub", 2, "git hub"}, {"gh", 1, "gh"}};
  // The two "GitHub" terms share one key; the later replaces the earlier.
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms.at({"GitHub", {"git hub"}}), github);
  EXPECT_EQ(forms.at({"github", {"gh"}}), github);
  EXPECT_EQ(forms.at({"Docker", {}}), (std::vector<Form>{{"docker", 1, std::nullopt}}));
  EXPECT_FALSE(forms.contains({"github", {}}));
}

// A term outside the table takes the pooled forms of the table terms with the same normalized
// text, and then appends its own new aliases, such as "hub". An unrelated term gets only its own
// form.
TEST_F(VocabularyRescorerFormsTest, TermsOutsideTheTableAreComputedAlike) {
  const VocabularyRescorer rescorer = world_.rescorer(terms());
  EXPECT_EQ(rescorer.vocabularyNormalizedSet(), (std::unordered_set<std::string>{"github", "git hub", "gh", "docker"}));

  const std::vector<Form> github = {{"github", 1, std::nullopt}, {"git hub", 2, "git hub"}, {"gh", 1, "gh"}};
  EXPECT_EQ(rescorer.buildNormalizedForms(terms()[1]), github);
  EXPECT_EQ(rescorer.buildNormalizedForms(CustomVocabularyTerm("GITHUB")), github);
  EXPECT_EQ(rescorer.buildNormalizedForms(CustomVocabularyTerm("Github", std::nullopt, std::vector<std::string>{"hub"})),
            (std::vector<Form>{{"github", 1, std::nullopt}, {"git hub", 2, "git hub"}, {"gh", 1, "gh"}, {"hub", 1, "hub"}}));
  EXPECT_EQ(rescorer.buildNormalizedForms(CustomVocabularyTerm("Podman")),
            (std::vector<Form>{{"podman", 1, std::nullopt}}));
}

// Only when the first character of the original is upper-case is the first character of the
// replacement upper-cased, using the full mapping (ß becomes SS, ﬁ becomes FI). The rest is left
// as written, so "NASA" does not give all capitals.
TEST(VocabularyRescorerTextTest, CapitalisationTransfersToTheFirstCharacterOnly) {
  const struct {
    const char* name;
    std::string original, replacement, result;
  } cases[] = {
      {"capitalised", "Hello", "kubernetes", "Kubernetes"},
      {"all capitals", "NASA", "kubernetes", "Kubernetes"},
      {"one becomes two", "Hello", "\u00DFtra\u00DFe", "SStra\u00DFe"},
      {"ligature", "Hello", "\uFB01ber", "FIber"},
      {"decomposed", "E\u0301cole", "e\u0301clair", "E\u0301clair"},
      {"digit first", "Hello", "2fa", "2fa"},
      {"empty original", "", "kubernetes", "kubernetes"},
      {"empty replacement", "Hello", "", ""},
      {"lower-case original", "hello", "kubernetes", "kubernetes"},
      {"already capital", "Hello", "Kubernetes", "Kubernetes"},
      {"uncased original", "\u65E5\u672C", "kubernetes", "kubernetes"},
      {"uncased replacement", "Hello", "\u65E5\u672C", "\u65E5\u672C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization(c.original, c.replacement), c.result);
  }
}

// substring gives nullopt unless 0 <= start <= end <= size and both ends fall between characters.
TEST(VocabularyRescorerTextTest, SubstringNeedsBoundsBetweenCharacters) {
  // "café 東京": é is 2 bytes, each ideograph 3; 12 bytes in all.
  const std::string text = "caf\u00E9 \u6771\u4EAC";
  const struct {
    const char* name;
    Range range;
    std::optional<std::string> expected;
  } cases[] = {
      {"ascii", {0, 3}, "caf"},
      {"through a two-byte character", {0, 5}, "caf\u00E9"},
      {"one ideograph", {6, 9}, "\u6771"},
      {"whole", {0, 12}, text},
      {"empty at the end", {12, 12}, ""},
      {"ends inside a character", {0, 4}, std::nullopt},
      {"starts inside a character", {7, 9}, std::nullopt},
      {"negative", {-1, 3}, std::nullopt},
      {"inverted", {3, 2}, std::nullopt},
      {"past the end", {0, 13}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = VocabularyRescorer::substring(text, c.range);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected);
  }
  // A scalar boundary inside one user-perceived character is no boundary.
  EXPECT_FALSE(VocabularyRescorer::substring("e\u0301x", {0, 1}));
  EXPECT_EQ(VocabularyRescorer::substring("e\u0301x", {0, 3}), "e\u0301");
}

// Words are matched to the text in order, and each range covers the letters without the quotes,
// commas or periods around them, so "\"Kubernetes\"," maps to bytes 9..19. The guillemet takes 2
// bytes, which puts Tessel at 2..8. A word ending in ")", "!" or "?" alone gets nullopt. Leftover
// words or letters, a case mismatch or an ambiguous hyphen give nullopt for every word.
TEST(VocabularyRescorerTextTest, WordsAlignToTheBytesOfTheirLetters) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> words;
    Ranges ranges;
  } cases[] = {
      {"spaces, commas and quotes", "He said \"Kubernetes\", then left.",
       {"He", "said", "\"Kubernetes\",", "then", "left."},
       {Range{0, 2}, Range{3, 7}, Range{9, 19}, Range{22, 26}, Range{27, 31}}},
      {"bare words skip the punctuation", "He said \"Kubernetes\", then left.",
       {"He", "said", "Kubernetes", "then", "left"},
       {Range{0, 2}, Range{3, 7}, Range{9, 19}, Range{22, 26}, Range{27, 31}}},
      {"guillemets", "\u00ABTessel\u00BB", {"\u00ABTessel\u00BB"}, {Range{2, 8}}},
      {"Japanese punctuation", "\u6771\u4EAC\u3002\u5927\u962A\u3001", {"\u6771\u4EAC\u3002", "\u5927\u962A\u3001"},
       {Range{0, 6}, Range{9, 15}}},
      {"closing parenthesis", "(hi) there", {"(hi)", "there"}, {std::nullopt, Range{5, 10}}},
      {"exclamation mark", "wow! ok", {"wow!", "ok"}, {std::nullopt, Range{5, 7}}},
      {"question mark", "why? ok", {"why?", "ok"}, {std::nullopt, Range{5, 7}}},
      {"technical punctuation", "see @tessel_ai #1", {"see", "@tessel_ai", "#1"},
       {Range{0, 3}, Range{4, 14}, Range{15, 17}}},
      {"currency and math symbols", "5\u20AC x+ total", {"5\u20AC", "x+", "total"},
       {Range{0, 4}, Range{5, 7}, Range{8, 13}}},
      {"only sentence punctuation", "...", {"..."}, {std::nullopt}},
      {"only quotation marks", "\"\"", {"\"\""}, {std::nullopt}},
      {"extra word in the text", "He said left", {"He", "left"}, {std::nullopt, std::nullopt}},
      {"letters after the last word", "a b", {"a"}, {std::nullopt}},
      {"case differs", "Hello", {"hello"}, {std::nullopt}},
      {"hyphen fits either hyphen", "--a", {"-", "a"}, {std::nullopt, std::nullopt}},
      {"hyphen fits one place", "-a", {"-", "a"}, {Range{0, 1}, Range{1, 2}}},
      {"word ends inside a character", "e\u0301 x", {"e", "x"}, {std::nullopt, std::nullopt}},
      {"empty word", "a b", {"a", ""}, {std::nullopt, std::nullopt}},
      {"no words", "a b", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges(c.text, c.words), c.ranges);
  }
}

// Hyphen words that fit two places each, ahead of a last word that fits nowhere, would take 2^40
// tries without the memory of failing states.
TEST(VocabularyRescorerTextTest, AlignmentGivesUpOnManyDeadEndsWithoutTryingThemAll) {
  // Each "--a " lets "-" match either hyphen, and the final "b" cannot match "a", so the expected
  // result is 81 nullopt entries.
  std::string text;
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) {
    text += "--a ";
    words.insert(words.end(), {"-", "a"});
  }
  text += "a";
  words.push_back("b");
  EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, words), Ranges(words.size()));

  // With one hyphen per pair the placement is unique, however long.
  std::string unique;
  std::vector<std::string> uniqueWords;
  Ranges expected;
  // Each piece "-a " takes 3 bytes, so pair i puts "-" at {3i, 3i+1} and "a" at {3i+1, 3i+2}; for
  // example, i = 1 gives {3, 4} and {4, 5}.
  for (int i = 0; i < 40; ++i) {
    expected.insert(expected.end(), {Range{static_cast<std::int64_t>(unique.size()), static_cast<std::int64_t>(unique.size()) + 1},
                                     Range{static_cast<std::int64_t>(unique.size()) + 1, static_cast<std::int64_t>(unique.size()) + 2}});
    unique += "-a ";
    uniqueWords.insert(uniqueWords.end(), {"-", "a"});
  }
  EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges(unique, uniqueWords), expected);
}

}  // namespace
}  // namespace tesselaudio
