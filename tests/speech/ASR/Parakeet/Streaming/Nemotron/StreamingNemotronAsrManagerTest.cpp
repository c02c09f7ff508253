/*
 * Tests the single-stream Nemotron recogniser on small generated model folders: loading and its
 * log lines, the load-time encoder probe, mel-cache prepending, greedy decoding of scripted
 * encoder frames, token timings on an absolute frame clock, chunking in process and finish, reset
 * and cleanup, and refusal of broken model outputs. A fixture writes each folder under one
 * temporary directory, captures the system log and counts its lines. A derived fixture publishes a
 * folder on a loopback hub so that loading by download can be checked. Most tests use 16-frame
 * chunks of 2,560 samples with nine cached mel frames in front.
 */
#include "speech/Shared/Download/DownloadError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"

#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/HubFake.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using testsupport::nemotronBlankFrame;
using testsupport::nemotronTokenFrame;
using testsupport::NemotronStandIn;
using Level = platform::SystemLog::Level;

// Ids 0 and 1 join to "hello" in the transcripts below. Id 4 has no entry.
constexpr const char* kVocab = R"({"0": "▁he", "1": "llo", "2": "▁wor", "3": "ld", "5": "▁five"})";
// Mean log-mel above which the stand-in encoder plays its script: loud noise, not silence.
constexpr float kLoud = -10;
// Small chunks: 16 new mel frames (2,560 samples) behind 9 cached ones.
constexpr std::int64_t kChunkFrames = 16;
// 2,560 samples over 16 mel frames is 160 samples per frame.
constexpr std::size_t kChunkSamples = 2560;

// Uniform samples in [-0.5, 0.5) from a fixed seed, so every run gets the same audio and the same
// decode.
std::vector<float> loud(std::size_t samples) {
  std::vector<float> out(samples);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  for (float& s : out) s = uniform(random);
  return out;
}

// Wraps the samples as a single-channel 16,000 Hz buffer.
std::unique_ptr<platform::PcmBuffer> buffer(const std::vector<float>& samples) {
  return testsupport::floatBuffer(16000, {samples});
}

// Sets the encoder input to 25 mel frames, 16 new plus 9 cached. A non-empty script is bound to
// the kLoud level; an empty one leaves levels at their default.
NemotronStandIn small(std::vector<testsupport::NemotronScriptFrame> script = {}) {
  NemotronStandIn standIn;
  standIn.totalMelFrames = kChunkFrames + 9;
  if (!script.empty()) standIn.levels = {{kLoud, std::move(script)}};
  return standIn;
}

float first(const std::shared_ptr<const platform::MLMultiArray>& array) { return (*array)[0].floatValue(); }

// Reads band and frame of batch 0 from a 1 × bands × frames mel array.
float at(const std::shared_ptr<const platform::MLMultiArray>& array, std::int64_t band, std::int64_t frame) {
  return (*array)[std::vector<std::int64_t>{0, band, frame}].floatValue();
}

// Mutes console mirroring of the app log for each test and restores it afterwards. Log records are
// still captured in log_.
class StreamingNemotronAsrManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Every call writes to models0, models1, … under the scratch folder. Loops that build several
  // folders therefore never overwrite an earlier one.
  fs::path folder(const NemotronStandIn& standIn, std::optional<std::string> metadata) {
    return testsupport::writeNemotronModelFolder(scratch_.path() / ("models" + std::to_string(folders_++)), standIn,
                                                 kVocab, metadata);
  }

  // Builds a recogniser with a default configuration and no chunk size. It then loads a folder
  // whose metadata declares chunkFrames mel frames over chunkFrames × 10 ms, so 16 frames give 160
  // ms.
  std::unique_ptr<StreamingNemotronAsrManager> loaded(const NemotronStandIn& standIn,
                                                      std::int64_t chunkFrames = kChunkFrames) {
    auto engine = std::make_unique<StreamingNemotronAsrManager>(platform::MLModelConfiguration{}, std::nullopt);
    engine->loadModels(folder(standIn, testsupport::nemotronMetadata(standIn, chunkFrames, chunkFrames * 10)));
    return engine;
  }

  // Counts NemotronStreaming records whose message and level both match exactly; each comparison
  // adds 0 or 1.
  std::size_t logCount(const std::string& message, Level level = Level::info) const {
    std::size_t count = 0;
    for (const auto& record : log_.records()) {
      count += record.category == "NemotronStreaming" && record.message == message && record.level == level;
    }
    return count;
  }

  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
  int folders_ = 0;
};

// Three cases: metadata with the fused model, metadata without it, and no metadata at all. Each
// case checks the config, fused and success lines and the display name after the load.
TEST_F(StreamingNemotronAsrManagerTest, LoadLogsConfigAndFusedModelOnlyWhenPresent) {
  struct Case {
    bool metadata;
    bool fused;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(c.metadata) + std::to_string(c.fused));
    testsupport::SystemLogCapture log;
    NemotronStandIn standIn = small();
    standIn.fused = c.fused;
    const fs::path from = folder(standIn, c.metadata ? std::optional(testsupport::nemotronMetadata(standIn, 16, 160))
                                                     : std::nullopt);
    // Constructed for 560 ms chunks, the recogniser shows 2240ms before loading. Loaded metadata
    // then replaces this with 160ms.
    StreamingNemotronAsrManager engine(std::nullopt, NemotronChunkSize::ms560);
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(engine.mlConfiguration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(engine.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(engine.getPartialTranscript(), "");
    if (!c.metadata) {
      // Without a file the 2240 ms geometry stays, which these stand-ins do not have.
      EXPECT_THROW(engine.loadModels(from), std::exception);
    } else {
      engine.loadModels(from);
    }
    std::size_t configLines = 0, fusedLines = 0, loadedLines = 0;
    for (const auto& record : log.records()) {
      configLines += record.message == "Loaded config: 160ms chunks, 16 mel frames";
      fusedLines += record.message == "Loaded fused decoder_joint (B1) — merged inner-loop path enabled";
      loadedLines += record.message == "Nemotron models loaded successfully (160ms chunks).";
    }
    EXPECT_EQ(configLines, c.metadata ? 1u : 0u);
    EXPECT_EQ(fusedLines, c.fused ? 1u : 0u);
    EXPECT_EQ(loadedLines, c.metadata ? 1u : 0u);
    // hasFusedDecoderJoint follows the folder even when the load throws afterwards.
    EXPECT_EQ(engine.hasFusedDecoderJoint(), c.fused);
    EXPECT_EQ(engine.displayName(), c.metadata ? "Nemotron 0.6B (160ms)" : "Nemotron 0.6B (2240ms)");
  }
}

// An encoder whose probe output is all zeros makes loadModels throw encoderInstantiationFailed,
// with the full description below.
TEST_F(StreamingNemotronAsrManagerTest, AllZeroProbeFailsTheLoad) {
  NemotronStandIn standIn = small();
  standIn.zeroEncoder = true;
  StreamingNemotronAsrManager engine(platform::MLModelConfiguration{}, std::nullopt);
  try {
    engine.loadModels(folder(standIn, testsupport::nemotronMetadata(standIn, 16, 160)));
    FAIL() << "loaded";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::encoderInstantiationFailed);
    EXPECT_EQ(error.description(),
              "Encoder ANE program failed to instantiate: Nemotron int8 encoder returned all-zero output on a "
              "load-time probe — the ANE program did not instantiate (see CoreML ANEProgramProcessRequestDirect "
              "status=0x12). This is the iPadOS cold-start failure; re-download or update the encoder model.");
  }
}

// "[1]" is valid JSON but not an object, so the load throws. The config from the earlier
// successful load must remain unchanged.
TEST_F(StreamingNemotronAsrManagerTest, BadMetadataKeepsThePreviousConfiguration) {
  NemotronStandIn standIn = small();
  auto engine = loaded(standIn);
  const auto before = engine->config();
  const fs::path bad = folder(standIn, std::string("[1]"));
  EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { engine->loadModels(bad); }),
            "ASR processing failed: Invalid metadata.json format");
  EXPECT_EQ(engine->config(), before);
}

// Uses 224-frame chunks with 128 bands. 35,840 samples / 160 = 224, and the extractor returns 225
// frames. The input is 9 cache frames plus the first 224 of these, 233 in all.
TEST_F(StreamingNemotronAsrManagerTest, EncoderInputIsTheCacheThenTheChunkAtTheRealGeometry) {
  NemotronStandIn standIn;
  standIn.levels = {{kLoud, {nemotronTokenFrame(0)}}};
  auto engine = loaded(standIn, 224);
  const auto extractor = NemotronMelExtractor::english(128);
  const auto first = loud(35840);
  std::vector<float> second(35840);
  // second reorders first's samples by index i × 7 and scales them by 0.3, so its mel differs from
  // firstMel.
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = first[(i * 7) % first.size()] * 0.3f;

  const auto firstMel = extractor.melSpectrogram(first);
  ASSERT_EQ(firstMel->shape(), (std::vector<std::int64_t>{1, 128, 225}));
  // Before any chunk the cache is nine zero frames.
  const auto freshInput = engine->prependMelCache(*firstMel);
  ASSERT_EQ(freshInput->shape(), (std::vector<std::int64_t>{1, 128, 233}));
  // Every 17th band is checked: 0, 17, …, 119.
  for (std::int64_t b = 0; b < 128; b += 17) {
    for (std::int64_t f = 0; f < 9; ++f) ASSERT_EQ(at(freshInput, b, f), 0.0f);
    for (std::int64_t f = 0; f < 224; ++f) {
      ASSERT_EQ(at(freshInput, b, 9 + f), at(firstMel, b, f));
    }
  }

  engine->appendAudio(*buffer(first));
  engine->processBufferedAudio({});
  const auto cache = engine->melCache();
  ASSERT_TRUE(cache);
  // After one chunk the cache holds firstMel frames 216–224, the last nine of all 225, including
  // the frame that was not fed to the encoder.
  ASSERT_EQ(cache->shape(), (std::vector<std::int64_t>{1, 128, 9}));
  const auto secondMel = extractor.melSpectrogram(second);
  const auto input = engine->prependMelCache(*secondMel);
  for (std::int64_t b = 0; b < 128; b += 17) {
    for (std::int64_t f = 0; f < 9; ++f) {
      ASSERT_EQ(at(cache, b, f), at(firstMel, b, 216 + f));
      ASSERT_EQ(at(input, b, f), at(firstMel, b, 216 + f));
    }
    for (std::int64_t f = 0; f < 224; ++f) {
      ASSERT_EQ(at(input, b, 9 + f), at(secondMel, b, f));
    }
  }
}

// Each script is decoded three ways: separate decoder and joint, fused decoder_joint, and rank-2
// encoded. The tokens, the h and c states (c is twice h), the last token and the frame base must
// agree across all three.
TEST_F(StreamingNemotronAsrManagerTest, GreedyDecodingOfTheScriptedFrames) {
  struct Case {
    const char* name;
    std::vector<testsupport::NemotronScriptFrame> script;
    float penalty;
    std::vector<std::int64_t> ids;
    float hState;  // decoder steps that emitted
  };
  const Case cases[] = {
      // A blank keeps token and state: the third frame starts from token 0 and one step.
      {"blank between", {nemotronTokenFrame(0), nemotronBlankFrame(), nemotronTokenFrame(1)}, -2, {0, 1}, 2},
      {"never blank", {nemotronTokenFrame(3)}, 0, std::vector<std::int64_t>(10, 3), 10},
      {"tie", {{{5, 1.0f}, {1024, 1.0f}}}, 0, std::vector<std::int64_t>(10, 5), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NemotronStandIn standIn = small(c.script);
    standIn.penalty = c.penalty;
    // "encoded" without its batch axis holds the same frames.
    for (const auto& [fused, rank2] : {std::pair{false, false}, {true, false}, {false, true}}) {
      SCOPED_TRACE(rank2 ? "rank-2 encoded" : fused ? "fused" : "separate");
      standIn.fused = fused;
      standIn.encodedRank2 = rank2;
      auto engine = loaded(standIn);
      engine->appendAudio(*buffer(loud(kChunkSamples)));
      engine->processBufferedAudio({});
      EXPECT_EQ(engine->accumulatedTokenIds(), c.ids);
      EXPECT_EQ(first(engine->hState()), c.hState);
      EXPECT_EQ(first(engine->cState()), 2 * c.hState);
      EXPECT_EQ(engine->lastToken(), c.ids.back());
      // One 16-frame chunk moves the frame clock by 3 encoder frames in these folders.
      EXPECT_EQ(engine->absoluteFrameBase(), 3);
    }
  }
}

// Seven silent chunks of 8 encoder frames each move the base to 56 with no tokens. The loud chunk
// emits id 2 on its fourth frame, 56 + 3 = 59. So the token starts at 59 × 0.08 = 4.72 s and ends
// one 0.08 s frame later, at 4.80 s.
TEST_F(StreamingNemotronAsrManagerTest, TimingsFollowTheAbsoluteFrameClock) {
  NemotronStandIn standIn = small({nemotronBlankFrame(), nemotronBlankFrame(), nemotronBlankFrame(),
                                   nemotronTokenFrame(2)});
  standIn.frames = 8;
  auto engine = loaded(standIn);
  engine->appendAudio(*buffer(std::vector<float>(7 * kChunkSamples)));
  engine->processBufferedAudio({});
  EXPECT_EQ(engine->absoluteFrameBase(), 56);
  EXPECT_TRUE(engine->getTokenTimings().empty());
  engine->appendAudio(*buffer(loud(kChunkSamples)));
  engine->processBufferedAudio({});
  const auto timings = engine->getTokenTimings();
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].token, "▁wor");
  EXPECT_EQ(timings[0].tokenId, 2);
  EXPECT_DOUBLE_EQ(timings[0].startTime, 59 * 0.08);
  EXPECT_NEAR(timings[0].startTime, 4.72, 1e-9);
  EXPECT_NEAR(timings[0].endTime, 4.80, 1e-9);
  EXPECT_EQ(timings[0].confidence, 1.0f);
}

// A chunk with empty encoder output still counts as processed. It moves the encoder caches:
// channel and time to 1, length from 1 to 2, and a mel cache is set. The frame base, decoder state
// and partial callback stay untouched.
TEST_F(StreamingNemotronAsrManagerTest, EmptyEncoderOutputStillAdvancesTheCaches) {
  NemotronStandIn standIn = small();
  standIn.emptyAtOrBelow = -1;
  auto engine = loaded(standIn);
  std::vector<std::string> calls;
  engine->setPartialCallback([&](const std::string& text) { calls.push_back(text); });
  engine->appendAudio(*buffer(loud(kChunkSamples)));
  engine->processBufferedAudio({});
  EXPECT_EQ(engine->processedChunks(), 1);
  EXPECT_EQ(engine->absoluteFrameBase(), 0);
  EXPECT_EQ(first(engine->hState()), 0.0f);
  EXPECT_EQ(first(engine->cacheChannel()), 1.0f);
  EXPECT_EQ(first(engine->cacheTime()), 1.0f);
  EXPECT_EQ((*engine->cacheLen())[0].intValue(), 2);
  EXPECT_TRUE(engine->melCache());
  EXPECT_TRUE(calls.empty());
}

// Without cache_len_out the length stays at its initial 1, while the channel cache still advances
// twice, to 2.
TEST_F(StreamingNemotronAsrManagerTest, MissingCacheLenOutputKeepsTheLength) {
  NemotronStandIn standIn = small();
  standIn.cacheLenOut = false;
  auto engine = loaded(standIn);
  engine->appendAudio(*buffer(loud(2 * kChunkSamples)));
  engine->processBufferedAudio({});
  EXPECT_EQ((*engine->cacheLen())[0].intValue(), 1);
  EXPECT_EQ(first(engine->cacheChannel()), 2.0f);
}

// reset puts the last token back to 1024, drops the mel cache and zeroes the state, caches and
// frame base. The next chunk then decodes [0, 1] again with h at 2, and its first timing starts at
// 0.
TEST_F(StreamingNemotronAsrManagerTest, FirstChunkAfterResetStartsFromBlankAndZeroState) {
  auto engine = loaded(small({nemotronTokenFrame(0), nemotronTokenFrame(1)}));
  engine->appendAudio(*buffer(loud(kChunkSamples)));
  engine->processBufferedAudio({});
  EXPECT_EQ(engine->lastToken(), 1);
  engine->reset();
  EXPECT_EQ(engine->lastToken(), 1024);
  EXPECT_FALSE(engine->melCache());
  EXPECT_EQ(first(engine->hState()), 0.0f);
  EXPECT_EQ(first(engine->cacheChannel()), 0.0f);
  EXPECT_EQ((*engine->cacheLen())[0].intValue(), 1);
  EXPECT_EQ(engine->absoluteFrameBase(), 0);
  engine->appendAudio(*buffer(loud(kChunkSamples)));
  engine->processBufferedAudio({});
  EXPECT_EQ(engine->accumulatedTokenIds(), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(first(engine->hState()), 2.0f);
  EXPECT_EQ(engine->getTokenTimings()[0].startTime, 0.0);
}

// Half a chunk stays buffered without decoding. The next full chunk makes one decode and leaves
// the other half buffered. process returns "" both times while the callback receives "hello".
TEST_F(StreamingNemotronAsrManagerTest, ProcessReturnsNothingWhileTheTextAccumulates) {
  auto engine = loaded(small({nemotronTokenFrame(0), nemotronTokenFrame(1)}));
  std::vector<std::string> calls;
  engine->setPartialTranscriptCallback([&](const std::string& text) { calls.push_back(text); });
  EXPECT_EQ(engine->process(*buffer(loud(kChunkSamples / 2)), {}), "");
  EXPECT_EQ(engine->processedChunks(), 0);
  EXPECT_EQ(engine->process(*buffer(loud(kChunkSamples)), {}), "");
  EXPECT_EQ(engine->processedChunks(), 1);
  EXPECT_EQ(engine->getPartialTranscript(), "hello");
  EXPECT_EQ(calls, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(engine->audioBuffer().size(), kChunkSamples / 2);
}

TEST_F(StreamingNemotronAsrManagerTest, FinishPadsTheTailAndHandsOverTheTimings) {
  auto engine = loaded(small({nemotronTokenFrame(0), nemotronTokenFrame(1)}));
  EXPECT_EQ(engine->finish({}), "");
  EXPECT_EQ(engine->processedChunks(), 0);
  engine->appendAudio(*buffer(loud(100)));
  engine->finish({});
  EXPECT_EQ(engine->processedChunks(), 1);
  EXPECT_EQ(engine->absoluteFrameBase(), 3);
  EXPECT_TRUE(engine->audioBuffer().empty());

  engine->appendAudio(*buffer(loud(kChunkSamples - 10)));
  const auto [text, timings] = engine->finishWithTokenTimings({});
  EXPECT_EQ(text, "hello");
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_DOUBLE_EQ(timings[0].startTime, 3 * 0.08);
  // The first finish hands over text and timings, so a finish with nothing new returns "" and no
  // timings.
  const auto [again, none] = engine->finishWithTokenTimings({});
  EXPECT_EQ(again, "");
  EXPECT_TRUE(none.empty());

  // The next utterance continues the frame clock.
  engine->appendAudio(*buffer(loud(kChunkSamples)));
  const auto [next, nextTimings] = engine->finishWithTokenTimings({});
  EXPECT_EQ(next, "hello");
  ASSERT_FALSE(nextTimings.empty());
  EXPECT_DOUBLE_EQ(nextTimings[0].startTime, 6 * 0.08);
}

// 2.5 chunks of samples: two whole chunks are decoded first, then the padded half, three in all.
TEST_F(StreamingNemotronAsrManagerTest, FinishDecodesEveryWholeChunkBeforeTheTail) {
  auto engine = loaded(small({nemotronTokenFrame(0)}));
  engine->appendAudio(*buffer(loud(kChunkSamples * 5 / 2)));
  engine->finish({});
  EXPECT_EQ(engine->processedChunks(), 3);
  EXPECT_TRUE(engine->audioBuffer().empty());
}

// cleanup releases the caches. reset rebuilds them at the model's shapes, but the models stay
// released. So every decoding entry point throws notInitialized, and the buffered chunk is kept.
TEST_F(StreamingNemotronAsrManagerTest, ResetAfterCleanupRecreatesTheStateButNotTheModels) {
  auto engine = loaded(small({nemotronTokenFrame(0)}));
  engine->cleanup({});
  EXPECT_FALSE(engine->cacheChannel());
  engine->reset();
  ASSERT_TRUE(engine->cacheChannel());
  EXPECT_EQ(engine->cacheChannel()->shape(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(engine->hState()->shape(), (std::vector<std::int64_t>{2, 1, 4}));
  engine->appendAudio(*buffer(loud(kChunkSamples)));
  for (const auto& call : std::vector<std::function<void()>>{[&] { engine->processBufferedAudio({}); },
                                                             [&] { engine->finish({}); },
                                                             [&] { engine->process(*buffer(loud(10)), {}); }}) {
    try {
      call();
      ADD_FAILURE() << "decoded";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
  }
  EXPECT_EQ(engine->audioBuffer().size(), kChunkSamples);
}

// Each case removes a model output or makes "encoded" int32. Decoding must then fail with
// processingFailed and, where a description is given, that exact text.
TEST_F(StreamingNemotronAsrManagerTest, BrokenModelOutputsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(NemotronStandIn&)> change;
    const char* description;
  };
  const Case cases[] = {
      {"decoder_out", [](NemotronStandIn& s) { s.missingOutputs = {"decoder_out"}; }, "ASR processing failed: Decoder failed"},
      {"h_out", [](NemotronStandIn& s) { s.missingOutputs = {"h_out"}; }, "ASR processing failed: Decoder failed"},
      {"logits", [](NemotronStandIn& s) { s.missingOutputs = {"logits"}; }, "ASR processing failed: Joint failed"},
      {"fused logits",
       [](NemotronStandIn& s) {
         s.fused = true;
         s.missingOutputs = {"logits"};
       },
       "ASR processing failed: Fused decoder_joint failed"},
      {"int32 encoded", [](NemotronStandIn& s) { s.encodedAsInt32 = true; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NemotronStandIn standIn = small({nemotronTokenFrame(0)});
    c.change(standIn);
    // The probe only needs "encoded"; int32 ones are refused there already.
    StreamingNemotronAsrManager engine(platform::MLModelConfiguration{}, std::nullopt);
    const fs::path from = folder(standIn, testsupport::nemotronMetadata(standIn, kChunkFrames, 160));
    // The load is inside the try because the int32 case already fails at load. Either way the
    // error case must be processingFailed.
    try {
      engine.loadModels(from);
      engine.appendAudio(*buffer(loud(kChunkSamples)));
      engine.processBufferedAudio({});
      ADD_FAILURE() << "decoded";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
      if (c.description) {
        EXPECT_EQ(error.description(), c.description);
      }
    }
  }
  // Without "encoded" the load-time probe itself fails.
  NemotronStandIn noEncoded = small();
  noEncoded.missingOutputs = {"encoded"};
  StreamingNemotronAsrManager engine(platform::MLModelConfiguration{}, std::nullopt);
  EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] {
              engine.loadModels(folder(noEncoded, testsupport::nemotronMetadata(noEncoded, kChunkFrames, 160)));
            }),
            "ASR processing failed: Encoder probe produced no `encoded` output");
}

// A chunk that throws partway through decoding must leave tokens, timings, caches, decoder state,
// counters and buffered audio exactly as after the previous chunk. It must also fire no callback.
TEST_F(StreamingNemotronAsrManagerTest, FailedChunkLeavesTheStreamAsBefore) {
  NemotronStandIn standIn = small({nemotronTokenFrame(0), nemotronTokenFrame(1)});
  standIn.failOnToken = 1;
  auto engine = loaded(standIn);
  std::vector<std::string> calls;
  engine->setPartialCallback([&](const std::string& text) { calls.push_back(text); });
  // A quiet chunk first, so that there are caches and a mel cache to keep.
  engine->appendAudio(*buffer(std::vector<float>(kChunkSamples)));
  engine->processBufferedAudio({});
  const auto melCache = engine->melCache();
  const auto cacheChannel = engine->cacheChannel();
  engine->appendAudio(*buffer(loud(kChunkSamples)));

  // Token 0 comes before the failing token 1 in the script, yet it must not appear afterwards.
  EXPECT_THROW(engine->processBufferedAudio({}), std::exception);

  EXPECT_TRUE(engine->accumulatedTokenIds().empty());
  EXPECT_TRUE(engine->getTokenTimings().empty());
  EXPECT_EQ(engine->melCache(), melCache);
  // Still the same array object, so the failed chunk's cache outputs were never installed.
  EXPECT_EQ(engine->cacheChannel(), cacheChannel);
  EXPECT_EQ(first(engine->cacheChannel()), 1.0f);
  EXPECT_EQ(engine->lastToken(), 1024);
  EXPECT_EQ(first(engine->hState()), 0.0f);
  EXPECT_EQ(engine->processedChunks(), 1);
  EXPECT_EQ(engine->absoluteFrameBase(), 3);
  // The failed chunk's samples are still buffered.
  EXPECT_EQ(engine->audioBuffer().size(), kChunkSamples);
  EXPECT_TRUE(calls.empty());
}

// The four required files of the 2240 ms folder published on a loopback hub.
class StreamingNemotronLoadTest : public StreamingNemotronAsrManagerTest {
 protected:
  // Repository id under which the hub serves the files the recogniser requests.
  static constexpr const char* kRepo = "TesselInference/nemotron-speech-streaming-en-0.6b-coreml";

  // Points the model registry at the fake hub, clears revision overrides and turns offline mode
  // off. It then publishes the folder under nemotron_coreml_2240ms/ on branch main.
  void SetUp() override {
    StreamingNemotronAsrManagerTest::SetUp();
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    standIn_ = small({nemotronTokenFrame(0), nemotronTokenFrame(1)});
    // The repositories' catalogue also lists the fused model and a preprocessor, so the hub has them.
    standIn_.fused = true;
    published_ = folder(standIn_, testsupport::nemotronMetadata(standIn_, kChunkFrames, 160));
    // The preprocessor bundle is a copy of the joint bundle.
    fs::copy(published_ / "joint.mlmodelc", published_ / "preprocessor.mlmodelc", fs::copy_options::recursive);
    for (const char* bundle : {"encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                               "decoder_joint.mlmodelc", "preprocessor.mlmodelc"}) {
      hub_.putFolder(kRepo, "main", std::string("nemotron_coreml_2240ms/") + bundle, published_ / bundle);
    }
    // Plain files are published as their byte contents, read in binary mode.
    for (const char* file : {"tokenizer.json", "metadata.json"}) {
      std::ifstream in(published_ / file, std::ios::binary);
      hub_.putFile(kRepo, "main", {std::string("nemotron_coreml_2240ms/") + file,
                                   std::string((std::istreambuf_iterator<char>(in)), {})});
    }
  }

  testsupport::HubFake hub_;
  NemotronStandIn standIn_;
  fs::path published_;
};

// With no chunk size the 2240ms set is downloaded into base/nemotron-streaming/2240ms and loaded
// from there. The downloaded metadata sets the display name to 160ms, and one padded chunk decodes
// "hello".
TEST_F(StreamingNemotronLoadTest, WithoutAChunkSizeThe2240RepositoryIsFetched) {
  const fs::path base = scratch_.path() / "base";
  StreamingNemotronAsrManager engine(platform::MLModelConfiguration{}, std::nullopt);
  engine.loadModels(base, std::nullopt, {}, {});
  const fs::path local = base / "nemotron-streaming/2240ms";
  for (const char* file : {"encoder/encoder_int8.mlmodelc/model.onnx", "decoder.mlmodelc/model.onnx",
                           "joint.mlmodelc/model.onnx", "tokenizer.json", "metadata.json"}) {
    EXPECT_TRUE(fs::exists(local / file)) << file;
  }
  EXPECT_EQ(logCount("Loading Nemotron CoreML models from " + local.string() + "..."), 1u);
  EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (160ms)");
  engine.appendAudio(*buffer(loud(kChunkSamples)));
  EXPECT_EQ(engine.finish({}), "hello");
}

// A bundle without its network is missing; a set that was not downloaded here is not fetched into.
TEST_F(StreamingNemotronLoadTest, CachedBundleWithoutOnnxKeepsTheCache) {
  // A complete cached set is copied into place, and then the encoder's model.onnx is removed from
  // it.
  const fs::path base = scratch_.path() / "base";
  const fs::path local = base / "nemotron-streaming/2240ms";
  fs::create_directories(local);
  fs::copy(published_, local, fs::copy_options::recursive);
  fs::remove(local / "encoder/encoder_int8.mlmodelc/model.onnx");
  StreamingNemotronAsrManager engine(platform::MLModelConfiguration{}, std::nullopt);
  // Loading throws DownloadError with no file request to the hub. The rest of the cached encoder
  // bundle is left where it was.
  EXPECT_THROW(engine.loadModels(base, std::nullopt, {}, {}), DownloadError);
  EXPECT_TRUE(fs::exists(local / "encoder/encoder_int8.mlmodelc/coremldata.bin"));
  EXPECT_EQ(hub_.fileRequestCount(), 0u);
}

}  // namespace
}  // namespace tesselaudio
