/*
 * Checks how CtcTokenizer loads a tokenizer folder and encodes words. Each test writes a small BPE
 * tokenizer into a temporary folder with TokenizerFileBuilder and loads it from there. It then
 * compares encode, encodeWithoutBoundary and encodeVariants with ids looked up through the
 * builder. The other tests check load's failures: each must come back as a CtcTokenizer::Error
 * with the right case, description and wrapped cause. The default load resolves its folder from
 * XDG_DATA_HOME, so that test points the variable at its own folder before calling load().
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/FileError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TokenizerFileBuilder.h"

namespace tesselaudio {
namespace {

using Ids = std::vector<std::int64_t>;

// Word-start mark: pieces that begin a word carry it, and only encode is expected to put it before
// the first letter.
const std::string kCtcTokenizerMark = "\u2581";

testsupport::TokenizerFileBuilder spotterTokenizer() {
  testsupport::TokenizerFileBuilder file;
  file.pieces = {"<unk>", kCtcTokenizerMark};
  // One piece per lowercase letter, so every letter of a test word has a piece before any merge
  // applies.
  for (char c = 'a'; c <= 'z'; ++c) file.pieces.emplace_back(1, c);
  // Longer pieces, each reachable only through a merge listed below.
  for (const char* piece : {"\u2581t", "es", "\u2581tes", "se", "ss", "el"}) file.pieces.emplace_back(piece);
  // "▁ ?" makes a piece that is not in the vocabulary, so "?" reads as unknown either way.
  file.merges = {kCtcTokenizerMark + " t", "e s", kCtcTokenizerMark + "t es", "s e", "s s", "e l", kCtcTokenizerMark + " ?"};
  return file;
}

// Reads XDG_DATA_HOME when called, so it must follow the setenv in the default-load test to name
// the folder that load() searches.
std::filesystem::path defaultFolder() {
  return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "TesselAudio" / "Models" /
         "parakeet-ctc-110m-coreml";
}

// Returns the error load throws; if load succeeds, the runtime_error fails the calling test
// instead.
CtcTokenizer::Error loadError(const std::filesystem::path& folder) {
  try {
    CtcTokenizer::load(folder);
  } catch (const CtcTokenizer::Error& error) {
    return error;
  }
  throw std::runtime_error("loaded");
}

TEST(CtcTokenizerTest, EncodesWithAndWithoutTheWordMark) {
  testsupport::TemporaryFolder folder;
  const auto file = spotterTokenizer();
  file.write(folder.path());
  const auto tokenizer = CtcTokenizer::load(folder.path());

  // With the mark, ▁ t e s s e l becomes ▁t es s e l, then ▁tes s e l, then ▁tes se l; the "e l"
  // merge finds no pair left.
  EXPECT_EQ(tokenizer->encode("Tessel"), (Ids{file.idOf("\u2581tes"), file.idOf("se"), file.idOf("l")}));
  // Without the mark, t e s s e l becomes t es s e l, then t es se l.
  EXPECT_EQ(tokenizer->encodeWithoutBoundary("Tessel"),
            (Ids{file.idOf("t"), file.idOf("es"), file.idOf("se"), file.idOf("l")}));
  EXPECT_EQ(tokenizer->encodeVariants("Tessel"),
            (std::vector<Ids>{tokenizer->encode("Tessel"), tokenizer->encodeWithoutBoundary("Tessel")}));
  // "?" gives <unk> both with and without the mark, so the two identical variants collapse into
  // one.
  EXPECT_EQ(tokenizer->encodeVariants("?"), (std::vector<Ids>{Ids{file.idOf("<unk>")}}));
  // The wrapped BpeTokenizer, called with these flags, gives the same ids as encode.
  EXPECT_EQ(tokenizer->bpeTokenizer()->encode("Tessel", false, true), tokenizer->encode("Tessel"));
}

TEST(CtcTokenizerTest, FolderWithoutTokenizerIsNotFound) {
  testsupport::TemporaryFolder folder;
  const auto error = loadError(folder.path());
  EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
  // The description names the folder that was searched, not the file inside it.
  EXPECT_EQ(error.description(), "tokenizer.json not found at " + folder.path().string());
}

// Three unrelated causes (a rejected model type, text that is not JSON, and a path that cannot be
// read) all surface as initializationFailed, with the original kept as the cause.
TEST(CtcTokenizerTest, EveryLoaderErrorIsWrapped) {
  testsupport::TemporaryFolder folder;

  testsupport::writeTokenizerText(folder.path(), R"({"model": {"type": "bpe"}})");
  auto error = loadError(folder.path());
  EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
  EXPECT_EQ(error.description(),
            "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: bpe. Only 'BPE' is supported.");
  ASSERT_NE(error.underlying(), nullptr);
  // The wrapped error's code is the integer value of its BpeTokenizer case.
  EXPECT_EQ(error.underlying()->code(), static_cast<int>(BpeTokenizer::Error::Case::unsupportedTokenizerType));

  testsupport::writeTokenizerText(folder.path(), "not json");
  error = loadError(folder.path());
  EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
  EXPECT_TRUE(error.description().starts_with("Failed to initialize HuggingFace tokenizer: [json.exception.parse_error"))
      << error.description();
  // The cause is kept as an exception_ptr, so rethrowing it restores the original exception type.
  EXPECT_THROW(std::rethrow_exception(error.underlyingException()), nlohmann::json::parse_error);

  // A folder in place of the file exists but cannot be read.
  std::filesystem::remove(folder / "tokenizer.json");
  std::filesystem::create_directory(folder / "tokenizer.json");
  error = loadError(folder.path());
  EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
  EXPECT_THROW(std::rethrow_exception(error.underlyingException()), platform::FileError);
}

TEST(CtcTokenizerTest, ErrorCasesDescribeThemselves) {
  const std::filesystem::path folder = "/models/ctc";
  const struct {
    const char* name;
    CtcTokenizer::Error error;
    CtcTokenizer::Error::Case errorCase;
    std::string description;
  } cases[] = {
      {"not found", CtcTokenizer::Error::tokenizerNotFound(folder), CtcTokenizer::Error::Case::tokenizerNotFound,
       "tokenizer.json not found at /models/ctc"},
      {"missing file", CtcTokenizer::Error::missingFile("vocab.json", folder),
       CtcTokenizer::Error::Case::missingFile, "Missing required file 'vocab.json' in /models/ctc"},
      {"initialisation",
       CtcTokenizer::Error::initializationFailed(std::make_exception_ptr(BpeTokenizer::Error::missingField("model"))),
       CtcTokenizer::Error::Case::initializationFailed,
       "Failed to initialize HuggingFace tokenizer: Missing required field: model"},
      {"no data folder", CtcTokenizer::Error::applicationSupportNotFound(),
       CtcTokenizer::Error::Case::applicationSupportNotFound, "Application Support directory not found"},
  };
  // SCOPED_TRACE names the failing row; every row must also report the shared kDomain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.errorCase(), c.errorCase);
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_EQ(c.error.domain(), CtcTokenizer::Error::kDomain);
  }
}

TEST(CtcTokenizerTest, DefaultLoadReadsTheSmallCtcModelFolder) {
  // A data folder of this test's own; each case runs in a process of its own.
  testsupport::TemporaryFolder data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  try {
    CtcTokenizer::load();
    // Reached only if load() returns despite the empty data folder.
    FAIL() << "loaded";
  } catch (const CtcTokenizer::Error& error) {
    EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
    EXPECT_EQ(error.description(), "tokenizer.json not found at " + defaultFolder().string());
  }

  const auto file = spotterTokenizer();
  file.write(defaultFolder());
  // A lone "t" takes only the first merge and becomes the single piece ▁t.
  EXPECT_EQ(CtcTokenizer::load()->encode("t"), Ids{file.idOf("\u2581t")});
}

}  // namespace
}  // namespace tesselaudio
