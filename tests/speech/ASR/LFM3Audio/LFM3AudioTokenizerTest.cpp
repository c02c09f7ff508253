/*
 * Checks LFM3AudioTokenizer, a byte-level BPE tokenizer read from tokenizer.json. The tests cover
 * encoding around added tokens, merge ranking, decoding of bytes and specials, the piece cache
 * limit, the pre-tokenizer pattern, which added-token entries are read, and which files are
 * refused. Most tests start from tokenizerJson() and edit one part. load writes the JSON to
 * tokenizer.json in a temporary folder and replaces the held tokenizer, and id() reads the
 * vocabulary of the tokenizer loaded last, so it must follow a load.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioTokenizer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/JsonCodingError.h"
#include "platform/text/RegularExpressionError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "tests/support/ByteLevelBpeBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using nlohmann::json;
using Ids = std::vector<std::int32_t>;
using testsupport::byteLevelCharacter;

const std::string kSpace = "\u0120";  // the stand-in of byte 32

// The cases below expect single ids for these words, with and without a leading space, such as "
// b" in "a b".
const std::vector<std::string> kWords = {
    "the", "and", "hello", "world", "speech", "audio", "model", "token", "merge", "text", "perform", "system",
    "user", "assistant", "japanese", "english", "record", "listen", "transcribe", "meeting", "voice", "memo",
    "minutes", "tasks", "summary", "language", "encoder", "decoder", "prompt", "segment", "window", "frame",
    "sample", "second", "quiet", "loud", "start", "end", "chat", "marker", "b"};

// "<unk>" 0, the byte stand-ins, a few hundred merges of the words above and three chat markers.
json tokenizerJson() {
  return testsupport::byteLevelTokenizerJson(kWords, {"<|startoftext|>", "<|im_start|>", "<|im_end|>"});
}

class LFM3AudioTokenizerTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const json& content) { return writeText(content.dump()); }

  std::filesystem::path writeText(const std::string& text) {
    const auto path = folder_ / "tokenizer.json";
    platform::writeFileAtomically(path, text);
    return path;
  }

  LFM3AudioTokenizer& load(const json& content = tokenizerJson()) {
    tokenizer_ = std::make_unique<LFM3AudioTokenizer>(write(content));
    return *tokenizer_;
  }

  // vocab().at throws for a token missing from the vocabulary, which fails the test.
  std::int32_t id(const std::string& token) const { return tokenizer_->vocab().at(token); }

  testsupport::TemporaryFolder folder_;
  std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
};

TEST_F(LFM3AudioTokenizerTest, EncodesWordsAndMarkers) {
  auto& tokenizer = load();
  const std::int32_t start = id("<|im_start|>"), end = id("<|im_end|>");
  struct Case {
    const char* text;
    Ids ids;
  };
  // Added tokens split the text before BPE, so "hel" and "lo" are encoded as separate pieces. An
  // unclosed marker and a non-word like "helloo" fall back to smaller vocabulary pieces.
  const Case cases[] = {
      {"", {}},
      {"<|im_start|>", {start}},
      {"hello world", {id("hello"), id(kSpace + "world")}},
      {"a b", {id("a"), id(kSpace + "b")}},
      {"hel<|im_end|>lo", {id("hel"), end, id("lo")}},
      {"<|im_start|><|im_end|>", {start, end}},
      {"<|im_start|>user\nhello<|im_end|>\n", {start, id("user"), id(byteLevelCharacter('\n')), id("hello"), end, id(byteLevelCharacter('\n'))}},
      {"<|im_end", {id("<"), id("|"), id("i"), id("m"), id("_"), id("end")}},
      {"helloo", {id("hello"), id("o")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenizer.encode(c.text), c.ids);
  }
}

TEST_F(LFM3AudioTokenizerTest, DecodesWhatItEncodes) {
  auto& tokenizer = load();
  // With no specials skipped, decoding restores the exact text, including CJK, emoji, tabs and CR
  // LF.
  for (const std::string text : {"<|startoftext|><|im_start|>system\nPerform ASR in 日本語.<|im_end|>\n",
                                 "  tabs\tand  spaces \r\n123456 it's", "émoji 🎙️ and ünïcode"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tokenizer.decode(tokenizer.encode(text), false), text);
  }
}

TEST_F(LFM3AudioTokenizerTest, LongerAddedTokenWinsAtOnePlace) {
  json content = tokenizerJson();
  // File order puts the shorter one first; length decides, not order.
  content["added_tokens"].push_back({{"id", 900}, {"content", "<|a|>"}});
  content["added_tokens"].push_back({{"id", 901}, {"content", "<|a|>b"}});
  content["added_tokens"].push_back({{"id", 902}, {"content", "<|b|>"}});
  auto& tokenizer = load(content);
  // In "x<|a|>by", "<|a|>b" is the longer match at that place, which leaves "y". In "<|a|><|a|>b",
  // only "<|a|>" fits at the first place.
  EXPECT_EQ(tokenizer.encode("x<|a|>by"), (Ids{id("x"), 901, id("y")}));
  EXPECT_EQ(tokenizer.encode("<|a|><|a|>b"), (Ids{900, 901}));
  // An empty added token is found nowhere (and does not stop the text from advancing).
  content["added_tokens"].push_back({{"id", 903}, {"content", ""}});
  EXPECT_EQ(load(content).encode("x<|a|>"), (Ids{id("x"), 900}));
  // Equal lengths keep file order.
  const auto& added = tokenizer_->added();
  // Three chat markers plus four added tokens, the empty one included. The list is ordered longest
  // first, so the 15-character start marker leads.
  ASSERT_EQ(added.size(), 7u);
  EXPECT_EQ(added[0].content, "<|startoftext|>");
  EXPECT_EQ(added[3].content, "<|a|>b");
  EXPECT_EQ(added[4].content, "<|a|>");
  EXPECT_EQ(added[5].content, "<|b|>");
}

TEST_F(LFM3AudioTokenizerTest, MergeListForms) {
  json pairs = tokenizerJson();
  json texts = tokenizerJson();
  json& merges = pairs["model"]["merges"];
  // Rewrites each "left right" merge as a two-element array split at its first blank, so both
  // forms can be compared on the same merges.
  for (json& merge : merges) {
    const std::string text = merge;
    const auto blank = text.find(' ');
    merge = json::array({text.substr(0, blank), text.substr(blank + 1)});
  }
  const auto pairRanks = load(pairs).ranks();
  const auto pairIds = tokenizer_->encode("hello speech world");
  EXPECT_EQ(load(texts).ranks(), pairRanks);
  EXPECT_EQ(tokenizer_->encode("hello speech world"), pairIds);
  EXPECT_GT(pairRanks.size(), 200u);

  struct Case {
    const char* name;
    json merges;
    std::unordered_map<std::string, int> ranks;
  };
  // Malformed entries are skipped but still take up their rank index, so "b c" gets 3. A repeated
  // pair keeps its last rank. A list that mixes forms, holds numbers or is not an array yields no
  // ranks at all.
  const Case cases[] = {
      {"odd entries keep their place", json::array({{"a", "b"}, {"a", "b", "c"}, json::array(), {"b", "c"}}),
       {{"a b", 0}, {"b c", 3}}},
      {"later duplicate wins", json::array({"a b", "b c", "a b"}), {{"a b", 2}, {"b c", 1}}},
      {"mixed forms give none", json::array({"a b", {"b", "c"}}), {}},
      {"numbers give none", json::array({1, 2}), {}},
      {"an object gives none", json::object({{"a", "b"}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json content = tokenizerJson();
    content["model"]["merges"] = c.merges;
    EXPECT_EQ(load(content).ranks(), c.ranks);
  }
}

TEST_F(LFM3AudioTokenizerTest, MergesByRank) {
  struct Case {
    const char* name;
    json merges;
    bool ignoreMerges;
    const char* text;
    Ids ids;
  };
  // Vocabulary: <unk> 0, a 1, b 2, c 3, ab 4, bc 5, abc 6; "d" is not in it.
  const Case cases[] = {
      {"no merges: one id per character, 0 when unknown", json::array(), false, "abcda", {1, 2, 3, 0, 1}},
      {"lowest rank first", json::array({"b c", "a b"}), false, "abcda", {1, 5, 0, 1}},
      {"other rank order", json::array({"a b", "b c"}), false, "abcda", {4, 3, 0, 1}},
      {"merging without a whole hit", json::array({"a b"}), false, "abc", {4, 3}},
      {"whole vocabulary hit skips merging", json::array({"a b"}), true, "abc", {6}},
      {"no whole hit: merging as usual", json::array({"a b"}), true, "abca", {4, 3, 1}},
  };
  // With "b c" ranked first, "abcda" becomes a, bc, d, a, and "a bc" has no merge, giving 1 5 0 1.
  // With "a b" first it becomes ab, c. "d" is unknown and maps to 0. With ignore_merges, a piece
  // found whole in the vocabulary is a single id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json content = {{"model", {{"vocab", {{"<unk>", 0}, {"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"bc", 5}, {"abc", 6}}},
                               {"merges", c.merges}, {"ignore_merges", c.ignoreMerges}}}};
    auto& tokenizer = load(content);
    EXPECT_EQ(tokenizer.ignoreMerges(), c.ignoreMerges);
    EXPECT_EQ(tokenizer.encode(c.text), c.ids);
  }
  json repeated = {{"model", {{"vocab", {{"a", 1}, {"aa", 2}}}, {"merges", {"a a"}}}}};
  // "a a" merges the leftmost pairs first, so "aaaaa" becomes aa, aa, a.
  EXPECT_EQ(load(repeated).encode("aaaaa"), (Ids{2, 2, 1}));
}

TEST_F(LFM3AudioTokenizerTest, DecodesBytesAndAddedTokens) {
  json content = tokenizerJson();
  // Marked special false, so skipSpecial keeps this token while dropping the chat markers.
  content["added_tokens"].push_back({{"id", 900}, {"content", "<|audio|>"}, {"special", false}});
  auto& tokenizer = load(content);
  const std::int32_t start = id("<|im_start|>"), end = id("<|im_end|>");
  struct Case {
    const char* name;
    Ids ids;
    bool skipSpecial;
    std::string text;
  };
  // Bytes C3 and A9 together form one UTF-8 character, and a continuation byte alone decodes to
  // U+FFFD. Ids found in no vocabulary, negative ones included, are dropped.
  const Case cases[] = {
      {"specials kept", {start, id("hello"), end}, false, "<|im_start|>hello<|im_end|>"},
      {"specials skipped, other added kept", {start, id("hello"), 900, end}, true, "hello<|audio|>"},
      {"bytes of one character", {id(byteLevelCharacter(0xC3)), id(byteLevelCharacter(0xA9))}, false, "é"},
      {"lone continuation byte", {id("a"), id(byteLevelCharacter(0xA9)), id("b")}, false, "a\uFFFDb"},
      {"unknown ids skipped", {id("a"), 99999, -5, id("b")}, false, "ab"},
      {"space stand-in", {id("hello"), id(kSpace + "world")}, false, "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer.decode(c.ids, c.skipSpecial), c.text);
  }
}

TEST_F(LFM3AudioTokenizerTest, CacheStopsGrowingAtItsLimit) {
  auto& tokenizer = load();
  // 50,010 different pieces: " w" and a base-26 number in letters.
  std::string text;
  // Writes n in base 26 as letters, least significant first, after a "w", so every n gives a
  // different piece.
  auto word = [](std::size_t n) {
    std::string letters = "w";
    do {
      letters += static_cast<char>('a' + n % 26);
      n /= 26;
    } while (n > 0);
    return letters;
  };
  for (std::size_t n = 0; n < LFM3AudioTokenizer::kCacheLimit + 10; ++n) text += " " + word(n);
  const Ids ids = tokenizer.encode(text);
  // The cache fills to kCacheLimit and then stops taking pieces, yet encoding keeps giving the
  // same ids: for the repeated text, for new text compared with a fresh tokenizer, and when
  // decoding back to the input.
  EXPECT_EQ(tokenizer.cacheCount(), LFM3AudioTokenizer::kCacheLimit);
  // The same text again, now partly from the cache, and new pieces past the limit.
  EXPECT_EQ(tokenizer.encode(text), ids);
  LFM3AudioTokenizer fresh(folder_ / "tokenizer.json");
  const std::string late = " hello world zzz";
  EXPECT_EQ(tokenizer.encode(late), fresh.encode(late));
  EXPECT_EQ(tokenizer.encode(" hello"), (Ids{id(kSpace + "hello")}));
  EXPECT_EQ(tokenizer.cacheCount(), LFM3AudioTokenizer::kCacheLimit);
  EXPECT_EQ(tokenizer.decode(ids, false), text);
}

TEST_F(LFM3AudioTokenizerTest, PreTokenizerPattern) {
  const std::string fallback(LFM3AudioTokenizer::kDefaultPattern);
  // kDefaultPattern is the pattern used when the file gives no Split pattern to read.
  EXPECT_EQ(fallback.size(), 115u);
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string pattern;
  };
  // Split entries inside "pretokenizers" with a Regex pattern count, and the last one wins. A
  // String pattern, a lowercase "split" type and a Split standing alone as the pre_tokenizer are
  // passed over.
  const Case cases[] = {
      {"no pre_tokenizer", [](json& j) { j.erase("pre_tokenizer"); }, fallback},
      {"no added_tokens", [](json& j) { j.erase("added_tokens"); }, fallback},
      {"last Split wins",
       [](json& j) {
         j["pre_tokenizer"]["pretokenizers"] = json::array(
             {{{"type", "Split"}, {"pattern", {{"Regex", "\\s+"}}}}, {{"type", "ByteLevel"}},
              {{"type", "Split"}, {"pattern", {{"Regex", "[a-z]"}}}}, {{"type", "Split"}, {"pattern", {{"String", " "}}}},
              {{"type", "split"}, {"pattern", {{"Regex", "x"}}}}});
       },
       "[a-z]"},
      {"a lone Split is not read",
       [](json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "[a-z]"}}}}; }, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json content = tokenizerJson();
    c.change(content);
    EXPECT_EQ(load(content).pattern(), c.pattern);
  }
  EXPECT_TRUE(tokenizer_->added().empty() || tokenizer_->added().size() == 3u);
  json letters = tokenizerJson();
  letters["pre_tokenizer"]["pretokenizers"] = json::array({{{"type", "Split"}, {"pattern", {{"Regex", "[a-z]"}}}}});
  // One letter per piece, so no merge applies; text between matches is dropped.
  EXPECT_EQ(load(letters).encode("he llo"), (Ids{id("h"), id("e"), id("l"), id("l"), id("o")}));
  json noAdded = tokenizerJson();
  noAdded.erase("added_tokens");
  EXPECT_TRUE(load(noAdded).added().empty());
  // Without added tokens a marker is ordinary text: "<|", "im", "_end", "|>".
  EXPECT_EQ(tokenizer_->encode("<|im_end|>"), (Ids{id("<"), id("|"), id("i"), id("m"), id("_"), id("end"), id("|"), id(">")}));
}

TEST_F(LFM3AudioTokenizerTest, AddedTokenEntries) {
  json content = tokenizerJson();
  // An entry is kept when it has text content and an integer id, so a numeric content, a missing
  // content, a bare string and a text id are all skipped. special counts when it is true, so
  // "<|ok|>", marked "yes", survives decoding with skipSpecial. Added ids also join the
  // vocabulary.
  content["added_tokens"] = json::array({{{"content", 5}, {"id", 1}},
                                         {{"id", 3}},
                                         "text",
                                         {{"content", "x"}, {"id", "7"}},
                                         {{"content", "<|ok|>"}, {"id", 700}, {"special", "yes"}},
                                         {{"content", "<|sp|>"}, {"id", 701}, {"special", true}}});
  auto& tokenizer = load(content);
  ASSERT_EQ(tokenizer.added().size(), 2u);
  EXPECT_EQ(tokenizer.specialIds(), (std::unordered_set<std::int32_t>{701}));
  EXPECT_EQ(tokenizer.vocab().at("<|ok|>"), 700);
  EXPECT_EQ(tokenizer.decode(Ids{700, 701}, true), "<|ok|>");
}

TEST_F(LFM3AudioTokenizerTest, RejectsWhatIsNoBpeTokenizer) {
  struct Case {
    const char* name;
    json content;
  };
  // Each case gives the same invalidModel message: a root that is not an object, a model or vocab
  // of the wrong type, or ids that are not integers within 32 bits, whether in the vocabulary or
  // among added tokens. The 32-bit limits themselves still load.
  const Case cases[] = {
      {"root array", json::array({1})},
      {"no model", {{"vocab", json::object()}}},
      {"model text", {{"model", "BPE"}}},
      {"vocab array", {{"model", {{"vocab", json::array({"a"})}}}}},
      {"vocab text id", {{"model", {{"vocab", {{"a", "1"}}}}}}},
      {"vocab fractional id", {{"model", {{"vocab", {{"a", 1.5}}}}}}},
      {"vocab id past 32 bits", {{"model", {{"vocab", {{"a", 2147483648LL}}}}}}},
      {"vocab id below 32 bits", {{"model", {{"vocab", {{"a", -2147483649LL}}}}}}},
      {"added id past 32 bits",
       {{"model", {{"vocab", {{"a", 1}}}}}, {"added_tokens", json::array({{{"content", "<|x|>"}, {"id", 1LL << 40}}})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>([&] { LFM3AudioTokenizer tokenizer(write(c.content)); }),
              "Invalid LFM3-Audio model: tokenizer.json is not a BPE tokenizer.json");
  }
  EXPECT_NO_THROW(LFM3AudioTokenizer(write({{"model", {{"vocab", {{"a", 2147483647}, {"b", -2147483648LL}}}}}})));
  // Malformed JSON, a missing file and a bad Split regex each pass their own error type through
  // instead of LFM3AudioError.
  EXPECT_THROW(LFM3AudioTokenizer(writeText("{\"model\": ")), platform::JsonCodingError);
  EXPECT_THROW(LFM3AudioTokenizer(folder_ / "missing.json"), platform::FileError);
  json badPattern = tokenizerJson();
  badPattern["pre_tokenizer"]["pretokenizers"] = json::array({{{"type", "Split"}, {"pattern", {{"Regex", "(["}}}}});
  EXPECT_THROW(LFM3AudioTokenizer(write(badPattern)), platform::text::RegularExpressionError);
}

}  // namespace
}  // namespace tesselaudio
