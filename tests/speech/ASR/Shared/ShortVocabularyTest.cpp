// A vocabulary file that stops short of the network's logits row: the recognisers that take their ids
// from an argmax over that row (Paraformer, plain and timestamped, and SenseVoice) skip an id the file
// has no piece for, with one warning naming it, and transcribe the rest.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "speech/ASR/Paraformer/ParaformerManager.h"
#include "speech/ASR/Paraformer/ParaformerModels.h"
#include "speech/ASR/SenseVoice/SenseVoiceManager.h"
#include "speech/ASR/SenseVoice/SenseVoiceModels.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/ParaformerModelBuilder.h"
#include "tests/support/SenseVoiceModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The first `count` pieces of `pieces`: a file that leaves out the ids after them.
Strings firstPieces(Strings pieces, std::size_t count) {
  pieces.resize(count);
  return pieces;
}

// Pieces `first` ..< `end` of the Paraformer stand-in's vocabulary.
Strings paraformerPieces(std::size_t first, std::size_t end) {
  const Strings all = testsupport::paraformerPieces();
  return {all.begin() + static_cast<std::ptrdiff_t>(first), all.begin() + static_cast<std::ptrdiff_t>(end)};
}

// A weight of 1 a frame fires one token a frame; the stand-in decoder's row k peaks at id 3 + k of a
// row of 140, so 100 frames name ids 3 … 102.
const std::vector<float> kHundredTokens = testsupport::paraformerWeightedAudio(std::vector<float>(100, 1.0f));

std::string paraformerText(const fs::path& set) {
  return ParaformerManager(ParaformerModels::load(set, ParaformerPrecision::fp16)).transcribe(kHundredTokens);
}

// The timestamped words' texts, one piece each here (no piece carries a marker).
std::string paraformerWords(const fs::path& set) {
  Strings words;
  for (const auto& word :
       ParaformerManager(ParaformerModels::load(set, ParaformerPrecision::fp16)).transcribeWithTimestamps(kHundredTokens)) {
    words.push_back(word.text);
  }
  return fmt::format("{}", fmt::join(words, "|"));
}

// A missing id between two equal ones still parts them: the CTC collapse reads the row's ids, and
// only then are the ids without a piece skipped. Rows of 64; "▁w61" and "▁w63" are the last pieces
// but two and the last.
const std::vector<int> kSenseVoiceIds = {12, 61, 12, 0, 63, 13, 13, 9, 63};

std::string senseVoiceText(const fs::path& set) {
  SenseVoiceManager senseVoice(SenseVoiceModels::load(set, SenseVoiceEncoderPrecision::fp16),
                               testsupport::SenseVoicePieceIds::ja, 15);
  const auto result = senseVoice.transcribeDetailed(std::vector<float>(20 * 160, 0.01f));
  return result.text + " | " + fmt::format("{}", fmt::join(result.tags, " "));
}

TEST(ShortVocabularyTest, IdsWithoutAPieceAreSkippedAndTheRestTranscribed) {
  AppLogger::setMirrorsToConsole(false);
  const Strings paraformer = testsupport::paraformerPieces();
  const Strings senseVoice = testsupport::senseVoicePieces();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::function<std::string(const fs::path&)> run;
    const char* category;
    std::string expected;
    Strings warnings;
  };
  const auto paraformerSet = [](Strings pieces) {
    return [pieces](const fs::path& set) {
      testsupport::ParaformerStandIns options;
      options.pieces = pieces;
      testsupport::writeParaformerFolder(set, options);
    };
  };
  const auto senseVoiceSet = [](Strings pieces) {
    return [pieces](const fs::path& set) {
      testsupport::SenseVoiceStandIns options;
      options.pieces = pieces;
      options.speechIds = kSenseVoiceIds;
      testsupport::writeSenseVoiceFolder(set, options);
    };
  };
  const std::string skippedHundredOn = "Skipped 3 token(s) the vocabulary has no piece for: ids 100, 101, 102";
  const std::string skippedTwentyOn =
      "Skipped 83 token(s) the vocabulary has no piece for: ids 20, 21, 22, 23, 24, 25, 26, 27, …";
  const Case cases[] = {
      {"Paraformer, whole vocabulary", paraformerSet(paraformer), paraformerText, "ParaformerManager",
       fmt::format("{}", fmt::join(paraformerPieces(3, 103), "")), {}},
      {"Paraformer, the last 40 ids left out", paraformerSet(firstPieces(paraformer, 100)), paraformerText,
       "ParaformerManager", fmt::format("{}", fmt::join(paraformerPieces(3, 100), "")), {skippedHundredOn}},
      {"Paraformer, all but 20 left out", paraformerSet(firstPieces(paraformer, 20)), paraformerText,
       "ParaformerManager", fmt::format("{}", fmt::join(paraformerPieces(3, 20), "")), {skippedTwentyOn}},
      {"Paraformer timestamped, the last 40 ids left out", paraformerSet(firstPieces(paraformer, 100)),
       paraformerWords, "ParaformerManager", fmt::format("{}", fmt::join(paraformerPieces(3, 100), "|")),
       {skippedHundredOn}},
      {"SenseVoice, whole vocabulary", senseVoiceSet(senseVoice), senseVoiceText, "SenseVoiceManager",
       "こんにちは w61 こんにちは w63世界 w63 | ja HAPPY Speech withitn BGM", {}},
      {"SenseVoice, the last 4 ids left out", senseVoiceSet(firstPieces(senseVoice, 60)), senseVoiceText,
       "SenseVoiceManager", "こんにちは こんにちは世界 | ja HAPPY Speech withitn BGM",
       {"Skipped 3 token(s) the vocabulary has no piece for: ids 61, 63"}},
  };
  testsupport::TemporaryFolder folder;
  int sets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path set = folder.path() / ("set" + std::to_string(sets++));
    c.write(set);
    const testsupport::SystemLogCapture log;
    EXPECT_EQ(c.run(set), c.expected);
    EXPECT_EQ(log.messages(c.category), c.warnings);
  }
  AppLogger::setMirrorsToConsole(true);
}

}  // namespace
}  // namespace tesselaudio
