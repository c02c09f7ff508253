/*
 * Tests how ParakeetVocabulary turns JSON text into a map from token id to piece. fromJson accepts
 * a top-level array, where ids are positions, or an object, where keys are read as integers. It
 * returns nullopt for well-formed JSON of the wrong shape and throws nlohmann::json::exception for
 * text that is not JSON. fromFileContent is expected to give shared storage when the same path
 * comes back with the same content, and to read the content again when it changes. TokenVocabulary
 * copies are expected to share storage until one of them is written.
 */
#include "speech/ASR/Parakeet/ParakeetVocabulary.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesselaudio {
namespace {

using Vocabulary = std::map<int, std::string>;

TEST(ParakeetVocabularyTest, ReadsArraysAndObjectsOfStrings) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<Vocabulary> expected;
  };
  // Each case has an expected map, or nullopt where the JSON parses but has the wrong shape.
  const Case cases[] = {
      {"array", R"(["a", "b"])", Vocabulary{{0, "a"}, {1, "b"}}},
      {"escapes", R"(["\u2581the", "a\"b", "\\"])", Vocabulary{{0, "\u2581the"}, {1, "a\"b"}, {2, "\\"}}},
      {"emptyArray", "[]", Vocabulary{}},
      {"emptyObject", "{}", Vocabulary{}},
      {"objectKeys", R"({"0": "a", "x": "b", "+2": "c", "-5": "d"})", Vocabulary{{-5, "d"}, {0, "a"}, {2, "c"}}},
      {"skippedKeys", R"({"": "a", "1.5": "b", " 3": "c", "+-4": "d", "99999999999": "e", "6x": "f", "0x7": "g"})",
       Vocabulary{}},
      {"topLevelString", R"("tokens")", std::nullopt},
      {"topLevelNumber", "42", std::nullopt},
      {"topLevelNull", "null", std::nullopt},
      {"arrayWithANumber", R"(["a", 1])", std::nullopt},
      {"arrayWithAnArray", R"(["a", ["b"]])", std::nullopt},
      {"objectWithAnObject", R"({"0": "a", "1": {"x": "y"}})", std::nullopt},
      {"objectWithANumber", R"({"0": "a", "x": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParakeetVocabulary::fromJson(c.json), c.expected);
  }
}

TEST(ParakeetVocabularyTest, KeysOfOneIdKeepOnePiece) {
  // "7", "07" and "+7" all read as id 7, so the map keeps one entry. Which of the three pieces
  // survives is not checked.
  const auto vocabulary = ParakeetVocabulary::fromJson(R"({"7": "a", "07": "b", "+7": "c"})");
  ASSERT_TRUE(vocabulary);
  ASSERT_EQ(vocabulary->size(), 1u);
  EXPECT_EQ(vocabulary->begin()->first, 7);
}

TEST(ParakeetVocabularyTest, TextThatIsNoJsonThrows) {
  // Empty text, unclosed brackets, text after the value, a missing value and an invalid UTF-8 byte
  // must throw, not return nullopt.
  for (const char* json : {"", "[\"a\", ", "[1, 2", "[\"a\"] trailing", "{\"0\": }", "[\"\xff\"]"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(ParakeetVocabulary::fromJson(json), nlohmann::json::exception);
  }
}

// Pieces as vocabulary files hold them: each read inside an array and inside an object must give
// what a full JSON parse gives, and fail where it fails.
TEST(ParakeetVocabularyTest, PiecesReadAsJsonReadsThem) {
  const char* pieces[] = {
      R"("plain")",
      "\"\xe2\x96\x81the\"",
      "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\"",
      R"("\u2581a\u00e9")",
      R"("\ud83d\ude00")",
      R"("\u0000x")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83d\u0041")",
      R"("\u12")",
      R"("\uzzzz")",
      R"("\x")",
      "\"a\tb\"",
      "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xe2\x96\"",
      "\"\x80\"",
      R"("open)",
  };
  for (const char* piece : pieces) {
    SCOPED_TRACE(piece);
    // The reference is what a full nlohmann parse gives for the piece alone. It stays empty when
    // that parse throws, and then both wrapped forms must throw too.
    std::optional<std::string> expected;
    try {
      expected = nlohmann::json::parse(piece).get<std::string>();
    } catch (const nlohmann::json::exception&) {
    }
    // Each piece is read once inside a spaced array, as id 0, and once as the value of key "3".
    for (const std::string& json : {" [ " + std::string(piece) + " ] ", std::string("{\"3\":") + piece + "}"}) {
      if (!expected) {
        EXPECT_THROW(ParakeetVocabulary::fromJson(json), nlohmann::json::exception);
        continue;
      }
      const auto vocabulary = ParakeetVocabulary::fromJson(json);
      ASSERT_TRUE(vocabulary);
      ASSERT_EQ(vocabulary->size(), 1u);
      EXPECT_EQ(vocabulary->begin()->second, *expected);
    }
  }
}

TEST(ParakeetVocabularyTest, ByteOrderMarkAndLayoutAreAccepted) {
  const Vocabulary expected{{0, "a"}, {1, "b"}};
  // A UTF-8 byte order mark and any mix of spaces, tabs and line breaks between tokens must give
  // the same two-entry map.
  for (const char* json : {"\xef\xbb\xbf[\"a\",\"b\"]", "\n[\r\n\t\"a\" ,\n \"b\"\n]\n", "[\"a\",\"b\"]"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(ParakeetVocabulary::fromJson(json), expected);
  }
  // A trailing comma, a missing comma or colon, an extra closing bracket and mismatched brackets
  // must all throw.
  for (const char* json : {"[\"a\",]", "[\"a\" \"b\"]", "{\"0\" \"a\"}", "[\"a\"]]", "[\"a\"}"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(ParakeetVocabulary::fromJson(json), nlohmann::json::exception);
  }
}

TEST(ParakeetVocabularyTest, FileContentIsParsedOnceWhileItStaysTheSame) {
  const std::filesystem::path file = "/models/a/parakeet_vocab.json";
  const auto first = ParakeetVocabulary::fromFileContent(file, R"(["a", "b"])");
  const auto again = ParakeetVocabulary::fromFileContent(file, R"(["a", "b"])");
  const auto changed = ParakeetVocabulary::fromFileContent(file, R"(["a", "c"])");
  const auto elsewhere = ParakeetVocabulary::fromFileContent("/models/b/parakeet_vocab.json", R"(["a", "b"])");
  ASSERT_TRUE(first && again && changed && elsewhere);
  // The same path with the same content must return the same shared storage, compared as pointers,
  // not just equal maps.
  EXPECT_EQ(again->shared(), first->shared());
  EXPECT_EQ(*changed, (Vocabulary{{0, "a"}, {1, "c"}}));
  // A different path with the same content must give an equal map. Sharing between the two paths
  // is not checked.
  EXPECT_EQ(*elsewhere, *first);
  EXPECT_EQ(*first, (Vocabulary{{0, "a"}, {1, "b"}}));

  // A wrong-shaped or broken content must not disturb what the path held: after these two calls,
  // the earlier content still reads to the same map.
  EXPECT_EQ(ParakeetVocabulary::fromFileContent(file, "42"), std::nullopt);
  EXPECT_THROW(ParakeetVocabulary::fromFileContent(file, "[\"a\""), nlohmann::json::exception);
  EXPECT_EQ(ParakeetVocabulary::fromFileContent(file, R"(["a", "c"])"), *changed);
}

TEST(ParakeetVocabularyTest, FileContentFromManyThreads) {
  const std::string contents[] = {R"(["a"])", R"(["b", "c"])", R"({"4": "d"})"};
  const Vocabulary expected[] = {{{0, "a"}}, {{0, "b"}, {1, "c"}}, {{4, "d"}}};
  std::vector<std::thread> threads;
  // Each thread counts only into its own slot, so the counters need no lock.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Contents rotate with both t and i, so one path receives different contents from
        // different threads. For example, t = 1 and i = 2 give which = 0 on
        // "/models/2/vocab.json".
        const int which = (t + i) % 3;
        const auto path = "/models/" + std::to_string(i % 6) + "/vocab.json";
        if (ParakeetVocabulary::fromFileContent(path, contents[which]) != expected[which]) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(TokenVocabularyTest, CopiesShareUntilOneIsChanged) {
  const TokenVocabulary loaded(Vocabulary{{0, "a"}, {1, "b"}});
  TokenVocabulary copy = loaded;
  EXPECT_EQ(copy.shared(), loaded.shared());

  // Writing through operator[] must detach the copy from the storage it shares with loaded.
  // Writing to the absent id 5 adds it.
  copy[1] = "x";
  copy[5] = ".";

  EXPECT_EQ(loaded, (Vocabulary{{0, "a"}, {1, "b"}}));
  EXPECT_EQ(copy, (Vocabulary{{0, "a"}, {1, "x"}, {5, "."}}));
  EXPECT_NE(copy, loaded);
  EXPECT_TRUE(TokenVocabulary().empty());
  EXPECT_EQ(TokenVocabulary(), Vocabulary{});
}

}  // namespace
}  // namespace tesselaudio
