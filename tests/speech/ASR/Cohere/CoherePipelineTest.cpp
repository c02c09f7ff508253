#include "speech/ASR/Cohere/CoherePipeline.h"

#include <algorithm>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CohereModelBuilder.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArrayDataType;
using testsupport::CohereStandIns;
using Language = CohereAsrConfig::Language;
using Strings = std::vector<std::string>;
using Variant = CoherePipeline::DecoderVariant;

std::vector<float> quiet(std::size_t samples) { return std::vector<float>(samples, 0.0f); }

std::vector<int> repeated(int id, int count) { return std::vector<int>(static_cast<std::size_t>(count), id); }

// A pipeline over the stand-ins written into a temporary folder, with the log captured.
class CoherePipelineTest : public testing::Test {
 protected:
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Each call uses a new folder, so every set starts with prediction counters at zero.
  CoherePipeline::LoadedModels models(const CohereStandIns& options = {}, Variant variant = Variant::v3) {
    const auto set = folder_ / ("set" + std::to_string(sets_++));
    testsupport::writeCohereFolder(set, options);
    return CoherePipeline::loadModels(set, set, set, variant);
  }

  static CohereStandIns scripted(std::vector<int> script, std::int64_t cacheLength = 24) {
    CohereStandIns options;
    options.script = std::move(script);
    options.cacheLength = cacheLength;
    options.cacheType = testsupport::ElementType::float32;  // quicker for long caches
    return options;
  }

  // No stop token is passed, so these runs cannot be cancelled.
  CoherePipeline::TranscriptionResult transcribe(std::span<const float> audio, const CoherePipeline::LoadedModels& set,
                                                 std::optional<int> cap = std::nullopt) const {
    return pipeline_.transcribe(audio, set, Language::english, cap, 1.0f, 0);
  }

  // Drops the loading lines ("Load…" and "Decoder …") so that tests see only what transcription
  // logged; "Decoding failed" messages do not match the "Decoder " prefix.
  std::vector<platform::SystemLog::Record> records() const {
    std::vector<platform::SystemLog::Record> ours;
    for (const auto& record : log_.records()) {
      if (record.category == "CoherePipeline" && !record.message.starts_with("Load") &&
          !record.message.starts_with("Decoder ")) {
        ours.push_back(record);
      }
    }
    return ours;
  }
  Strings messages() const {
    Strings texts;
    for (const auto& record : records()) texts.push_back(record.message);
    return texts;
  }

  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
  int sets_ = 0;
  CoherePipeline pipeline_{std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{})};
};

// At 16 kHz, 560000 samples are 35 s, which gives the full 3500 feature frames and 438 encoder
// frames. 160000 samples give 1000 features, and 1000 × 438 / 3500 ≈ 125.1 is expected as 126.
TEST_F(CoherePipelineTest, EncoderFramesFollowTheValidFeatures) {
  struct Case {
    std::size_t samples;
    int featureLength;
    int encoderFrames;
  };
  const Case cases[] = {{560000, 3500, 438}, {160000, 1000, 126}, {160, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    auto output = pipeline_.melExtractor().compute(quiet(c.samples));
    const auto padded = CohereMelSpectrogram::padOrTruncate(std::move(output.mel), output.validFrames, 3500);
    EXPECT_EQ(padded.featureLength, c.featureLength);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(padded.featureLength, 438), c.encoderFrames);
  }
  EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438), 438);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(1000, 438), 126);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(1, 438), 1);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 128), 128);
  // Zero valid features still yield one encoder frame, so the decoder always has something to
  // attend to.
  EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438), 1);
}

// Decoder calls are always nine more than the tokens. With no cap, 9 + 99 fills the 108-slot
// cache. A cap of 20 gives 29 calls, and a negative cap acts as 0, leaving only the nine calls.
TEST_F(CoherePipelineTest, StepBudgetFollowsTheCache) {
  struct Case {
    const char* name;
    std::optional<int> cap;
    std::size_t tokens;
    std::uint64_t decoderCalls;
    const char* warning;
  };
  const Case cases[] = {
      {"NoCap", std::nullopt, 99, 108,
       "Window hit the 99-token decode cap without EOS (108-slot cache); trailing speech in this window was dropped."},
      {"Cap20", 20, 20, 29,
       "Window hit the 20-token decode cap without EOS (108-slot cache); trailing speech in this window was dropped."},
      {"Cap0", 0, 0, 9,
       "Window hit the 0-token decode cap without EOS (108-slot cache); trailing speech in this window was dropped."},
      {"Negative", -3, 0, 9,
       "Window hit the 0-token decode cap without EOS (108-slot cache); trailing speech in this window was dropped."},
  };
  // A script of 120 ids outlasts every budget, so each case ends on the cap and logs the warning.
  const auto set = models(scripted(repeated(30, 120), 108));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The set is shared across cases, so the calls are counted as a difference.
    const auto before = set.decoder->predictionCount();
    const auto result = transcribe(quiet(16000), set, c.cap);
    EXPECT_EQ(result.tokenIds, repeated(30, static_cast<int>(c.tokens)));
    EXPECT_EQ(set.decoder->predictionCount() - before, c.decoderCalls);
    EXPECT_EQ(result.cappedWindows, 1);
    EXPECT_EQ(messages().back(), c.warning);
  }
}

// Id 3 ends the run. Ten calls are the nine taken before the first emitted id plus the one that
// emitted 3. An uncapped run logs nothing.
TEST_F(CoherePipelineTest, EndTokenRightAfterThePromptGivesNoText) {
  const auto set = models(scripted({3}));
  const auto result = transcribe(quiet(16000), set);
  EXPECT_EQ(result.text, "");
  EXPECT_TRUE(result.tokenIds.empty());
  EXPECT_EQ(result.cappedWindows, 0);
  EXPECT_EQ(set.decoder->predictionCount(), 10u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(CoherePipelineTest, EachStepsCachesFeedTheNextStep) {
  CohereStandIns counting;
  counting.counting = true;
  for (const Variant variant : {Variant::v3, Variant::v1}) {
    SCOPED_TRACE(std::string(CoherePipeline::caseName(variant)));
    const auto result = transcribe(quiet(16000), models(counting, variant));
    // Step s sees caches raised s times: id 20 + s, from step 9 to the last position, 23.
    std::vector<int> expected;
    for (int step = 9; step < 24; ++step) expected.push_back(20 + step);
    EXPECT_EQ(result.tokenIds, expected);
  }
}

// Byte-fallback pieces are joined into UTF-8; an incomplete byte sequence becomes the replacement
// character EF BF BD. Control ids, the language tag and the unknown id 99 are dropped.
TEST_F(CoherePipelineTest, TokensBecomeText) {
  const std::pair<std::vector<int>, const char*> cases[] = {
      {{20, 21}, "Hello world"},
      {{22, 23, 24, 26}, "\u3042\u3002"},                // あ。
      {{20, 22}, "Hello\xEF\xBF\xBD"},                    // a lone 0xE3 at the end
      {{22, 20}, "\xEF\xBF\xBD Hello"},
      {{0, 1, 2, 4, 25, 20, 99, 21}, "Hello world"},      // control ids, "<|ja|>" and an unknown id
  };
  const auto pieces = testsupport::coherePieces();
  for (const auto& [ids, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CoherePipeline::convertTokensToText(ids, pieces), text);
  }
  // Through the decoder, with logits in half precision.
  CohereStandIns options = scripted({20, 21, 3});
  options.logitsType = testsupport::ElementType::float16;
  EXPECT_EQ(transcribe(quiet(16000), models(options)).text, "Hello world");
  // The byte form is accepted with lowercase hex. A non-hex digit or a missing closing bracket
  // gives no value.
  EXPECT_EQ(CoherePipeline::parseByteFallback("<0xe3>"), 0xE3);
  EXPECT_EQ(CoherePipeline::parseByteFallback("<0xG3>"), std::nullopt);
  EXPECT_EQ(CoherePipeline::parseByteFallback("<0xE3"), std::nullopt);
}

// The cross mask is 0 over the valid encoder frames and −10000 over the padding; 9 valid of 3
// leaves all three open. A fixed self mask keeps its full length and opens positions 0 to 2. A
// growing one has only position + 1 entries.
TEST_F(CoherePipelineTest, MasksHideWhatIsNotThere) {
  for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32}) {
    SCOPED_TRACE(static_cast<int>(type));
    const auto cross = CoherePipeline::buildCrossAttentionMask(6, 4, type);
    EXPECT_EQ(cross->shape(), (std::vector<std::int64_t>{1, 1, 1, 6}));
    EXPECT_EQ(testsupport::arrayValues(*cross), (std::vector<double>{0, 0, 0, 0, -10000, -10000}));
    EXPECT_EQ(testsupport::arrayValues(*CoherePipeline::buildCrossAttentionMask(3, 9, type)),
              (std::vector<double>{0, 0, 0}));
    const auto self = CoherePipeline::buildSelfAttentionMask(2, 5, true, type);
    EXPECT_EQ(testsupport::arrayValues(*self), (std::vector<double>{0, 0, 0, -10000, -10000}));
    const auto growing = CoherePipeline::buildSelfAttentionMask(2, 5, false, type);
    EXPECT_EQ(growing->shape(), (std::vector<std::int64_t>{1, 1, 1, 3}));
    EXPECT_EQ(testsupport::arrayValues(*growing), (std::vector<double>{0, 0, 0}));
  }
}

// Positive scores are divided and negative ones multiplied: 2.4 / 1.2 = 2.0 and −1.0 × 1.2 = −1.2.
// The repeated 5 is penalised once (twice would give 1.67). Ids 42 and −1 lie outside the scores
// and are skipped, and a penalty of 1.0 changes nothing.
TEST_F(CoherePipelineTest, RepetitionPenaltyTreatsEachIdOnce) {
  std::vector<float> scores(10, 0.5f);
  scores[5] = 2.4f;
  scores[7] = -1.0f;
  const std::vector<int> history = {5, 5, 7, 42, -1};
  CoherePipeline::applyRepetitionPenalty(scores, history, 1.2f);
  EXPECT_FLOAT_EQ(scores[5], 2.0f);
  EXPECT_FLOAT_EQ(scores[7], -1.2f);
  EXPECT_EQ(scores[6], 0.5f);
  std::vector<float> untouched = {1.0f, -1.0f};
  CoherePipeline::applyRepetitionPenalty(untouched, std::vector<int>{0, 1}, 1.0f);
  EXPECT_EQ(untouched, (std::vector<float>{1.0f, -1.0f}));
}

// A banned id is scored −1e9. In the trigram case, the closing 10, 11 appeared earlier before 12,
// so 12 is banned. With n = 1 every id seen is banned, except 99, which lies past the 16 scores. n
// = 0 or a history shorter than n bans nothing.
TEST_F(CoherePipelineTest, NoRepeatNgramBansTheContinuation) {
  struct Case {
    const char* name;
    std::vector<int> history;
    int n;
    std::vector<int> banned;
  };
  const Case cases[] = {
      {"Trigram", {10, 11, 12, 10, 11}, 3, {12}},
      {"BigramOfOneToken", {4, 4}, 2, {4}},
      {"Unigram", {1, 3, 99}, 1, {1, 3}},
      {"NoEarlierContext", {10, 11, 12}, 3, {}},
      {"Off", {4, 4}, 0, {}},
      {"HistoryTooShort", {4}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> scores(16, 1.0f);
    CoherePipeline::applyNoRepeatNgram(scores, c.history, c.n);
    std::vector<int> banned;
    for (int id = 0; id < 16; ++id) {
      if (scores[static_cast<std::size_t>(id)] == -1e9f) banned.push_back(id);
    }
    EXPECT_EQ(banned, c.banned);
  }
}

// A missing output fails the run with an error that names the output or the cache layer.
TEST_F(CoherePipelineTest, MissingOutputsAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"logits", "Decoding failed: Decoder output missing 'logits'"},
      {"v_cache_3_out", "Decoding failed: Missing updated cache for layer 3"},
  };
  for (const auto& [output, description] : cases) {
    SCOPED_TRACE(output);
    CohereStandIns options;
    options.missingOutput = output;
    const auto set = models(options);
    EXPECT_EQ(testsupport::thrownDescription<CohereAsrError>([&] { transcribe(quiet(16000), set); }), description);
  }
}

// Fewer than 160 samples are refused. At 160 there is one feature frame, and the run returns empty
// text instead of failing.
TEST_F(CoherePipelineTest, ShortAudioIsRefused) {
  const auto set = models();
  for (const std::size_t samples : {0u, 159u}) {
    SCOPED_TRACE(samples);
    EXPECT_EQ(testsupport::thrownDescription<CohereAsrError>([&] { transcribe(quiet(samples), set); }),
              "Invalid input: Audio too short to extract mel features");
  }
  EXPECT_TRUE(transcribe(quiet(160), set).text.empty());
}

// A stop requested before the call fails both entry points before the encoder runs once.
TEST_F(CoherePipelineTest, CancelledCallsReturnNothing) {
  const auto set = models(scripted(repeated(30, 20)));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(pipeline_.transcribe(quiet(16000), set, Language::english, std::nullopt, 1.0f, 0, stop.get_token()),
               platform::CancellationError);
  EXPECT_THROW(pipeline_.transcribeLong(quiet(960000), set, Language::english, std::nullopt, 1.0f, 0, stop.get_token()),
               platform::CancellationError);
  EXPECT_EQ(set.encoder->predictionCount(), 0u);
}

// Windows are 35 s long and start every 30 s, and the last one is cut at the end of the audio.
// Exactly 35 s stays a single window and logs no window line; one sample more adds [30s, 35s).
// 1040001 samples, just over 65 s, need three windows.
TEST_F(CoherePipelineTest, LongAudioRunsInOverlappingWindows) {
  struct Case {
    std::size_t samples;
    Strings lines;
  };
  const Case cases[] = {
      {560000, {}},
      {560001, {"Window 0 [0s, 35s): 2 tokens", "Window 1 [30s, 35s): 2 tokens"}},
      {960000, {"Window 0 [0s, 35s): 2 tokens", "Window 1 [30s, 60s): 2 tokens"}},
      {1040001,
       {"Window 0 [0s, 35s): 2 tokens", "Window 1 [30s, 65s): 2 tokens", "Window 2 [60s, 65s): 2 tokens"}},
  };
  const auto set = models(scripted({20, 21}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto start = log_.records().size();
    const auto before = set.encoder->predictionCount();
    const auto result = pipeline_.transcribeLong(quiet(c.samples), set, Language::english, std::nullopt, 1.0f, 0);
    // A single window logs no window line, so at least one encoder call is expected.
    const std::size_t windows = std::max<std::size_t>(1, c.lines.size());
    EXPECT_EQ(set.encoder->predictionCount() - before, windows);
    // Runs of two tokens are too short to join on: every window's words stay.
    std::vector<int> tokens;
    for (std::size_t w = 0; w < windows; ++w) tokens.insert(tokens.end(), {20, 21});
    EXPECT_EQ(result.tokenIds, tokens);
    EXPECT_EQ(result.cappedWindows, 0);
    Strings lines;
    const auto all = log_.records();
    for (std::size_t i = start; i < all.size(); ++i) {
      if (!all[i].message.starts_with("Window ")) continue;
      EXPECT_EQ(all[i].level, platform::SystemLog::Level::debug);
      EXPECT_TRUE(all[i].message.find(" tokens, encoder ") != std::string::npos) << all[i].message;
      // Each window line is cut before its encoder timing, which varies between runs.
      lines.push_back(all[i].message.substr(0, all[i].message.find(", encoder")));
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// Capped at 6, each of the two 60 s windows emits 30 to 35. That shared run of six joins them into
// one copy, and both windows count as capped.
TEST_F(CoherePipelineTest, LongAudioJoinsWindowsAndCountsCappedOnes) {
  // Six tokens per window, capped: the run of six joins the windows into one.
  const auto set = models(scripted({30, 31, 32, 33, 34, 35, 36, 37}));
  const auto result = pipeline_.transcribeLong(quiet(960000), set, Language::english, 6, 1.0f, 0);
  EXPECT_EQ(result.tokenIds, (std::vector<int>{30, 31, 32, 33, 34, 35}));
  EXPECT_EQ(result.text, "w30 w31 w32 w33 w34 w35");
  EXPECT_EQ(result.cappedWindows, 2);
  const Strings lines = messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("Window 0 [0s, 35s): 6 tokens, encoder ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("s, hit cap")) << lines[1];
}

// Finds frame 0's loudest mel row in 35 s of noise, then appends a 25 s tone at the FFT bin where
// that row's filter peaks (512 points at 16 kHz, 31.25 Hz per bin). Over all 60 s the row changes,
// but a one-token transcription of the whole still matches the head's. Only the first 35 s are
// featurized, and the log reports the 25 s dropped.
TEST_F(CoherePipelineTest, OnlyTheEncodedWindowShapesItsFeatures) {
  // Rows 0 … 63 of frame 0 are the decoder's scores, so the first token is the loudest row there.
  CohereStandIns echo;
  echo.echo = true;
  const auto set = models(echo);
  const std::vector<float> head = testsupport::gaussianNoise(560000, 5, 0.05f);
  const auto& mel = pipeline_.melExtractor();
  const auto loudestRow = [](const CohereMelSpectrogram::Output& output) {
    int best = 0;
    for (int m = 1; m < 64; ++m) {
      if (output.mel[static_cast<std::size_t>(m)][0] > output.mel[static_cast<std::size_t>(best)][0]) best = m;
    }
    return best;
  };
  const int row = loudestRow(mel.compute(head));
  // A loud tone in that row for the last 25 s raises the row's mean over all 60 s.
  const auto& weights = mel.melFilter()[static_cast<std::size_t>(row)];
  const auto bin = std::max_element(weights.begin(), weights.end()) - weights.begin();
  std::vector<float> audio = head;
  const auto tone = testsupport::sine(static_cast<double>(bin) * 16000.0 / 512.0, 16000, 400000, 0.8f);
  audio.insert(audio.end(), tone.begin(), tone.end());
  ASSERT_NE(loudestRow(mel.compute(audio)), row);

  const auto whole = pipeline_.transcribe(audio, set, Language::english, 1, 1.0f, 0);
  const auto first = pipeline_.transcribe(head, set, Language::english, 1, 1.0f, 0);
  EXPECT_EQ(whole.tokenIds, first.tokenIds);
  EXPECT_EQ(whole.tokenIds, std::vector<int>{row});
  const Strings lines = messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Audio of 60.00s exceeds the 35s window; 25.00s dropped (use transcribeLong)"),
            lines.end());
}

}  // namespace
}  // namespace tesselaudio
