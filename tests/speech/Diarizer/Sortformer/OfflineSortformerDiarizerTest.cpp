/*
 * Exercises the offline Sortformer diarizer against small generated models: a band oracle that
 * reports the slot whose mel bands carry sound, and a window probe that echoes each window's first
 * mel value. The recording's mel spectrogram is cut into windows of 3072 mel frames that advance
 * by 3072 minus eight times the overlap, and each window is copied into the model's own input
 * arrays. One output frame covers eight mel frames and four slots. The tests check window
 * placement, zero padding, overlap averaging, speaker alignment and the single summary log line
 * per run. They also check the errors for missing models, bad input, unreadable outputs, wrong
 * slot counts and cancellation.
 */
#include "speech/Diarizer/Sortformer/OfflineSortformerDiarizer.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/audio/AudioError.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioConverterError.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SortformerModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

// Mel bands per frame, and the mel frames one model window takes. The model input is band-major,
// so band b, frame t sits at b × 3072 + t.
constexpr std::int64_t kBands = 128;
constexpr std::int64_t kWindowMel = 3072;

// Samples of 16 kHz audio that make `frames` centred mel frames.
std::size_t samplesFor(std::int64_t frames) { return static_cast<std::size_t>((frames - 1) * 160); }

// The diarizer's front end over a whole recording, frame-major.
std::vector<float> wholeMel(const std::vector<float>& audio) {
  // The fourth argument, 160 samples, is the hop that samplesFor assumes. With centre padding, n
  // samples yield n / 160 + 1 frames, so samplesFor(201) = 32000 samples gives back exactly 201.
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive,
                          false);
  // Frame-major: frame t, band b sits at t × 128 + b, which is the transpose of the model input's
  // layout.
  return mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center).mel;
}

// Sound in the lowest mel bins, growing louder from start to end, so that every window starts on
// a different level.
std::vector<float> risingAudio(std::size_t samples) {
  auto audio = testsupport::melBinsAudio(0, 10, samples);
  // Gain ramps linearly from 0.05 at the first sample to just under 2.05 at the last. Band 0 of
  // each window's first frame therefore differs between windows, and the probe's expected values
  // depend on that.
  for (std::size_t t = 0; t < samples; ++t) audio[t] *= 0.05f + 2.0f * static_cast<float>(t) / static_cast<float>(samples);
  return audio;
}

// Copies every element as a float in the array's flat order, so a model input comes out
// band-major.
std::vector<float> arrayValues(const platform::MLMultiArray& array) {
  std::vector<float> values(static_cast<std::size_t>(array.count()));
  for (std::int64_t i = 0; i < array.count(); ++i) values[static_cast<std::size_t>(i)] = array[i].floatValue();
  return values;
}

// Slot 0 of every frame of a finished timeline.
std::vector<float> slotValues(const DiarizerTimeline& timeline, std::int64_t slot) {
  // Reads four values per frame, frame-major, matching the four slots the offline model gives.
  // Stepping by 4 from `slot` picks that slot in every frame.
  const auto all = timeline.finalizedPredictions();
  std::vector<float> values;
  for (std::size_t i = static_cast<std::size_t>(slot); i < all.size(); i += 4) values.push_back(all[i]);
  return values;
}

// Flattens every speaker's finalized segments and orders them by start frame, so index k follows
// the k-th turn whichever speaker it belongs to.
std::vector<DiarizerSegment> allSegments(const DiarizerTimeline& timeline) {
  std::vector<DiarizerSegment> segments;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    for (const auto& s : speaker->finalizedSegments()) segments.push_back(s);
  }
  std::sort(segments.begin(), segments.end(),
            [](const auto& a, const auto& b) { return a.startFrame < b.startFrame; });
  return segments;
}

// Only messages tagged OfflineSortformerDiarizer are returned. The tests expect exactly one of
// them per completed run and none on failure.
std::vector<std::string> diarizerLines(const testsupport::SystemLogCapture& log) {
  return log.messages("OfflineSortformerDiarizer");
}

class OfflineSortformerDiarizerTest : public ::testing::Test {
 protected:
  // Console mirroring stays off during each test, and TearDown turns it back on for whatever runs
  // afterwards.
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Writes the builder's model bundle into the fixture's temporary folder and loads it with the
  // offline v2.1 configuration.
  OfflineSortformerModels modelsFrom(const testsupport::ModelBuilder& builder) {
    return OfflineSortformerModels(OfflineSortformerConfig::offlineV2_1(),
                                   std::make_shared<const platform::MLModel>(builder.writeBundle(folder_.path())), 0);
  }

  // Overlap is counted in output frames. The default of 100 places windows 3072 − 800 = 2272 mel
  // frames apart.
  std::unique_ptr<OfflineSortformerDiarizer> ready(const OfflineSortformerModels& models,
                                                   std::int64_t overlap = 100) {
    auto diarizer = std::make_unique<OfflineSortformerDiarizer>(
        OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision::fp16, overlap));
    diarizer->initialize(models);
    return diarizer;
  }

  // The count lives on the shared model object and grows across runs, so tests compare totals or
  // take differences.
  std::uint64_t modelCalls(const OfflineSortformerModels& models) const { return models.mainModel->predictionCount(); }

  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
  // Members initialize in declaration order. This one must stay below folder_, because modelsFrom
  // writes the bundle into that folder.
  OfflineSortformerModels oracle_ = modelsFrom(testsupport::sortformerOfflineBandOracleModel());
};

TEST_F(OfflineSortformerDiarizerTest, ShortRecordingIsOneZeroPaddedWindow) {
  const auto diarizer = ready(oracle_);
  // The input arrays belong to the loaded model: every window rewrites them in place.
  const auto* melArray = oracle_.melArray.get();
  const auto* melData = oracle_.melArray->dataPointer();
  const auto* lengthData = oracle_.melLengthArray->dataPointer();
  // A long recording first, so that the short one must clear what its windows left.
  diarizer->processComplete(testsupport::sortformerBandAudio(1, samplesFor(3500)), std::nullopt);
  // 3500 mel frames with overlap 100 take windows at 0 and 2272, so two model calls. The last
  // window's valid length, 3500 − 2272 = 1228, stays in mel_length.
  EXPECT_EQ(modelCalls(oracle_), 2u);
  EXPECT_EQ((*oracle_.melLengthArray)[0].int32Value(), 3500 - 2272);

  const auto audio = testsupport::sortformerBandAudio(2, samplesFor(201));
  const auto timeline = diarizer->processComplete(audio, std::nullopt);
  EXPECT_EQ(modelCalls(oracle_), 3u);
  EXPECT_EQ((*oracle_.melLengthArray)[0].int32Value(), 201);
  const auto expected = wholeMel(audio);
  const auto input = arrayValues(*oracle_.melArray);
  // In each band, the first 201 frames must equal the whole-recording mel, transposed. Frames 201
  // to 3071 must be exactly zero rather than what the 1228-frame window left behind.
  for (std::int64_t b = 0; b < kBands; ++b) {
    for (std::int64_t t = 0; t < kWindowMel; ++t) {
      const float want = t < 201 ? expected[static_cast<std::size_t>(t * kBands + b)] : 0.0f;
      ASSERT_EQ(input[static_cast<std::size_t>(b * kWindowMel + t)], want) << "band " << b << ", frame " << t;
    }
  }
  EXPECT_EQ(timeline->numFinalizedFrames(), 26);  // ceil(201 ÷ 8)
  ASSERT_EQ(timeline->speakers().size(), 1u);
  // The oracle names slot 2 because sortformerBandAudio(2, …) puts sound in that slot's bands.
  EXPECT_EQ(timeline->speakers().begin()->first, 2);
  // The same array objects and buffers remain in place before and after both runs, so windows are
  // written into the model's arrays.
  EXPECT_EQ(oracle_.melArray.get(), melArray);
  EXPECT_EQ(oracle_.melArray->dataPointer(), melData);
  EXPECT_EQ(oracle_.melLengthArray->dataPointer(), lengthData);
}

TEST_F(OfflineSortformerDiarizerTest, WindowsCoverTheRecordingAsConfigured) {
  struct Case {
    const char* name;
    std::int64_t overlap;
    std::int64_t melFrames;
    std::vector<std::int64_t> starts;  // mel frames
    std::vector<std::int64_t> valid;   // mel frames
  };
  // Windows advance by 3072 − 8 × overlap. An overlap below 0 acts as 0 and one above 383 acts as
  // 383, which gives a stride of 8. A new window follows while the previous one's end, start +
  // 3072, is at most the frame count. That is why exactly 3072 frames still take a second window
  // with 800 valid frames, and why 3100 frames need a window at 32 (24 + 3072 = 3096).
  const Case cases[] = {
      {"exactly one window of frames", 100, 3072, {0, 2272}, {3072, 800}},
      {"no overlap tiles", 0, 7000, {0, 3072, 6144}, {3072, 3072, 856}},
      {"negative overlap tiles", -5, 7000, {0, 3072, 6144}, {3072, 3072, 856}},
      {"overlap beyond the window counts as 383", 500, 3100, {0, 8, 16, 24, 32}, {3072, 3072, 3072, 3072, 3068}},
      {"three windows over one frame", 300, 4000, {0, 672, 1344}, {3072, 3072, 2656}},
  };
  const auto probe = modelsFrom(testsupport::sortformerOfflineWindowProbeModel());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = risingAudio(samplesFor(c.melFrames));
    const auto mel = wholeMel(audio);
    // Output frames are ceil(melFrames / 8); for example, 7000 mel frames give 875.
    const std::int64_t frames = (c.melFrames + 7) / 8;
    // The probe gives a window's first mel value + 20 on every frame of slot 0; a frame under
    // several windows holds the running pairwise mean, in window order.
    std::vector<float> expected(static_cast<std::size_t>(frames), 0.0f);
    std::vector<bool> seen(static_cast<std::size_t>(frames), false);
    for (std::size_t k = 0; k < c.starts.size(); ++k) {
      // The probe's value for window k is band 0 of its start frame, plus 20.
      const float value = mel[static_cast<std::size_t>(c.starts[k] * kBands)] + 20.0f;
      const std::int64_t first = c.starts[k] / 8;
      // A window covers ceil(valid / 8) output frames from start / 8, clipped to the end. For
      // example, with overlap 300 over 4000 frames, the third window starts at mel 1344 = output
      // 168 and covers 332 frames, up to 499.
      for (std::int64_t g = first; g < std::min(frames, first + (c.valid[k] + 7) / 8); ++g) {
        auto& slot = expected[static_cast<std::size_t>(g)];
        // The first window to reach a frame sets its value, and each later window averages with
        // the value so far. Under three windows a, b and c, a frame therefore ends at ((a + b) / 2
        // + c) / 2, not at the plain mean.
        slot = seen[static_cast<std::size_t>(g)] ? (slot + value) * 0.5f : value;
        seen[static_cast<std::size_t>(g)] = true;
      }
    }
    const auto before = modelCalls(probe);
    const auto linesBefore = diarizerLines(log_).size();

    // Each case uses a fresh diarizer but the shared probe model, so the call difference equals
    // the window count.
    const auto timeline = ready(probe, c.overlap)->processComplete(audio, std::nullopt);
    EXPECT_EQ(modelCalls(probe) - before, c.starts.size());
    // mel_length keeps the valid length of the last window run.
    EXPECT_EQ((*probe.melLengthArray)[0].int32Value(), c.valid.back());
    EXPECT_EQ(timeline->numFinalizedFrames(), frames);
    const auto slot0 = slotValues(*timeline, 0);
    ASSERT_EQ(slot0.size(), expected.size());
    for (std::size_t g = 0; g < expected.size(); ++g) ASSERT_NEAR(slot0[g], expected[g], 1e-4) << "frame " << g;
    // The probe writes only slot 0, so every other slot must stay zero after merging.
    for (const std::int64_t slot : {1, 2, 3}) {
      for (const float v : slotValues(*timeline, slot)) ASSERT_EQ(v, 0.0f);
    }
    const auto lines = diarizerLines(log_);
    // Each run adds exactly one line, giving the window count and the output frame count.
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(lines.back(), fmt::format("Offline diarization: {} window(s), {} frames", c.starts.size(), frames));
  }
}

TEST_F(OfflineSortformerDiarizerTest, FrameUnderThreeWindowsHoldsTheRunningPairwiseMean) {
  const auto probe = modelsFrom(testsupport::sortformerOfflineWindowProbeModel());
  const auto audio = risingAudio(samplesFor(4000));
  const auto mel = wholeMel(audio);
  // These are the windows at mel frames 0, 672 and 1344, a stride of 3072 − 2400 with overlap 300.
  // The inequalities make the running pairwise mean distinguishable from other ways of averaging.
  const float a = mel[0] + 20, b = mel[672 * kBands] + 20, c = mel[1344 * kBands] + 20;
  ASSERT_NE(a, b);
  ASSERT_NE(b, c);
  // Output frame 200 lies in windows starting at output frames 0, 84 and 168.
  const auto timeline = ready(probe, 300)->processComplete(audio, std::nullopt);
  EXPECT_NEAR(slotValues(*timeline, 0)[200], ((a + b) * 0.5f + c) * 0.5f, 1e-4);
}

// Two speakers taking turns every 5 s for 60 s, in the oracle's slots 0 and 1.
std::vector<float> alternatingSpeakers() {
  std::vector<float> audio;
  for (unsigned turn = 0; turn < 12; ++turn) {
    // Each turn is 80000 samples, or 5 s at 16 kHz, alternating between slots 0 and 1. The 960000
    // samples give 6001 mel frames and ceil(6001 / 8) = 751 output frames.
    const auto part = testsupport::sortformerBandAudio(static_cast<int>(turn % 2), 80'000, turn + 1);
    audio.insert(audio.end(), part.begin(), part.end());
  }
  return audio;
}

TEST_F(OfflineSortformerDiarizerTest, OverlapStitchesWindowsThatNumberSpeakersDifferently) {
  // The last, short window numbers the two speakers the other way round.
  const auto swapping = modelsFrom(testsupport::sortformerOfflineBandOracleModel({}, true));
  const auto audio = alternatingSpeakers();

  // With overlap 100, windows start at 0, 2272 and 4544, and the third runs past frame 6001.
  const auto timeline = ready(swapping)->processComplete(audio, std::nullopt);
  EXPECT_EQ(diarizerLines(log_), std::vector<std::string>{"Offline diarization: 3 window(s), 751 frames"});
  EXPECT_EQ(timeline->numFinalizedFrames(), 751);
  const auto segments = allSegments(*timeline);
  ASSERT_EQ(segments.size(), 12u);
  ASSERT_EQ(timeline->speakers().size(), 2u);
  for (std::size_t k = 0; k < segments.size(); ++k) {
    SCOPED_TRACE(k);
    // One timeline speaker per voice, across all three windows; edges within two frames (0.16 s).
    EXPECT_EQ(segments[k].speakerIndex, static_cast<std::int64_t>(k % 2));
    // A turn is 500 mel frames, or 62.5 output frames, so turn k spans 62.5k to 62.5(k + 1).
    EXPECT_NEAR(static_cast<double>(segments[k].startFrame), 62.5 * static_cast<double>(k), 2.0);
    EXPECT_NEAR(static_cast<double>(segments[k].endFrame), 62.5 * static_cast<double>(k + 1), 2.0);
  }

  // Without overlap nothing is aligned: the last window's voices land in each other's slot.
  const auto tiled = ready(swapping, 0)->processComplete(audio, std::nullopt);
  // Overlap 0 gives windows at 0 and 3072 only, and the second holds just 2929 mel frames.
  const auto tiledSegments = allSegments(*tiled);
  ASSERT_FALSE(tiledSegments.empty());
  EXPECT_EQ(tiledSegments.back().speakerIndex, 0);  // the last turn is voice 1
}

TEST_F(OfflineSortformerDiarizerTest, EmptyRecordingNeedsModelsButNoModelCall) {
  const auto diarizer = ready(oracle_);
  // An empty recording yields a timeline with zero frames, with no model call and no summary line.
  const auto timeline = diarizer->processComplete(std::vector<float>{}, std::nullopt);
  EXPECT_EQ(timeline->numFrames(), 0);
  EXPECT_TRUE(timeline->speakers().empty());
  EXPECT_EQ(modelCalls(oracle_), 0u);
  EXPECT_TRUE(diarizerLines(log_).empty());

  // A default-constructed diarizer has no models. It reports notInitialized even for empty input,
  // so that check precedes the empty-recording shortcut.
  OfflineSortformerDiarizer without;
  EXPECT_FALSE(without.isAvailable());
  for (const auto& samples : {std::vector<float>{}, testsupport::sortformerBandAudio(0, 16'000)}) {
    try {
      without.processComplete(samples, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.errorCode(), SortformerError::Code::notInitialized);
      EXPECT_EQ(e.description(), "Sortformer diarizer not initialized. Call initialize() first.");
    }
  }
}

TEST_F(OfflineSortformerDiarizerTest, SourceRateDecidesWhetherSamplesAreResampled) {
  struct Case {
    const char* name;
    std::optional<double> rate;
    bool resampled;
  };
  // With no rate or with 16000, samples are used as given. 44100 is converted to 16 kHz with the
  // same converter settings as the expected mel.
  const Case cases[] = {{"no rate", std::nullopt, false}, {"16 kHz", 16000.0, false}, {"44.1 kHz", 44100.0, true}};
  const auto diarizer = ready(oracle_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Generated at the case's rate, or at 16000 when there is none.
    const auto audio = testsupport::sortformerBandAudio(1, 20'000, 1, c.rate.value_or(16000));
    const auto expectedAudio = c.resampled ? AudioConverter(16000.0, false).resample(audio, *c.rate) : audio;
    const auto expected = wholeMel(expectedAudio);
    const auto frames = static_cast<std::int64_t>(expected.size()) / kBands;

    diarizer->processComplete(audio, c.rate);
    // The valid length equals the whole-recording frame count, so one window holds all of it.
    ASSERT_EQ((*oracle_.melLengthArray)[0].int32Value(), frames);
    const auto input = arrayValues(*oracle_.melArray);
    // Only band 5 is compared, at band-major offset 5 × 3072 + t.
    for (std::int64_t t = 0; t < frames; ++t) {
      ASSERT_EQ(input[static_cast<std::size_t>(5 * kWindowMel + t)], expected[static_cast<std::size_t>(t * kBands + 5)])
          << "frame " << t;
    }
  }
}

TEST_F(OfflineSortformerDiarizerTest, AudioFileGivesTheTimelineOfItsDecodedSamples) {
  const auto recording = folder_ / "meeting.m4a";
  const auto audio = alternatingSpeakers();
  // The first 320000 samples, four 5 s turns, are upsampled to 48 kHz and encoded as AAC. Decoding
  // the file separately gives the samples the path-based call must match.
  testsupport::writeAac(recording, 48000, {AudioConverter(48000.0, false).resample({audio.begin(), audio.begin() + 320'000}, 16000.0)},
                        96000);
  const auto decoded = AudioConverter(16000.0, false).resampleAudioFile(recording);
  const auto diarizer = ready(oracle_);

  const auto fromFile = diarizer->processComplete(recording);
  const auto fromSamples = diarizer->processComplete(decoded, std::nullopt);
  // The file route must give exactly the same predictions as passing the decoded samples.
  EXPECT_EQ(fromFile->finalizedPredictions(), fromSamples->finalizedPredictions());
  const auto segments = allSegments(*fromFile);
  // Four turns give four segments.
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments.size(), allSegments(*fromSamples).size());
  for (std::size_t k = 0; k < segments.size(); ++k) {
    EXPECT_EQ(segments[k].speakerIndex, allSegments(*fromSamples)[k].speakerIndex);
    EXPECT_EQ(segments[k].startFrame, allSegments(*fromSamples)[k].startFrame);
    EXPECT_EQ(segments[k].endFrame, allSegments(*fromSamples)[k].endFrame);
  }
}

TEST_F(OfflineSortformerDiarizerTest, BadInputFailsClearlyAndKeepsTheModels) {
  const auto audio = testsupport::sortformerBandAudio(0, 40'000);
  const auto diarizer = ready(oracle_);
  // Zero, negative, NaN and infinite rates are each rejected with AudioConverterError.
  for (const double rate : {0.0, -16000.0, std::nan(""), static_cast<double>(INFINITY)}) {
    SCOPED_TRACE(rate);
    EXPECT_THROW(diarizer->processComplete(audio, rate), AudioConverterError);
  }
  std::ofstream(folder_ / "notes.m4a") << "not audio at all";
  for (const auto* name : {"missing.m4a", "notes.m4a"}) {
    SCOPED_TRACE(name);
    // Both a missing file and a file that is not audio fail with AudioError.
    EXPECT_THROW(diarizer->processComplete(folder_ / name), platform::AudioError);
  }
  // No failure reached the model, and the diarizer still runs normally afterwards.
  EXPECT_EQ(modelCalls(oracle_), 0u);
  EXPECT_TRUE(diarizer->isAvailable());
  EXPECT_EQ(diarizer->processComplete(audio, std::nullopt)->speakers().size(), 1u);
}

TEST_F(OfflineSortformerDiarizerTest, ModelOutputsThatCannotBeReadFail) {
  // The constant output holds 10 rows × 4 slots = 40 values. 201 mel frames need ceil(201 / 8) =
  // 26 rows × 4 = 104.
  testsupport::ModelBuilder shortOutput("ShortOutput");
  shortOutput.input("mel", testsupport::ElementType::float32, {1, 128, 3072})
      .input("mel_length", testsupport::ElementType::int32, {1})
      .output("speaker_preds", testsupport::ElementType::float32, {1, 10, 4})
      .node("Constant", {}, {"speaker_preds"},
            {testsupport::Attribute("value", testsupport::TensorValue{testsupport::ElementType::float32, {1, 10, 4},
                                                                      std::vector<double>(40, 0.9)})});
  struct Case {
    const char* name;
    testsupport::ModelBuilder model;
    SortformerError::Code code;
    std::string description;
  };
  const Case cases[] = {
      {"no speaker_preds", testsupport::sortformerOfflineBandOracleModel({}, false, "speaker_probs"),
       SortformerError::Code::inferenceFailed, "Inference failed: Missing speaker_preds"},
      {"fewer rows than the window", shortOutput, SortformerError::Code::insufficientPredsLength,
       "Insufficient preds length: Model output \"speaker_preds\" holds 40 values; 104 are needed"},
  };
  const auto audio = testsupport::sortformerBandAudio(0, samplesFor(201));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto models = modelsFrom(c.model);
    const auto diarizer = ready(models);
    try {
      diarizer->processComplete(audio, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.errorCode(), c.code);
      EXPECT_EQ(e.description(), c.description);
    }
    EXPECT_TRUE(diarizer->isAvailable());
    // A failed run writes no summary line.
    EXPECT_TRUE(diarizerLines(log_).empty());
  }
}

TEST_F(OfflineSortformerDiarizerTest, TimelineMustHaveTheModelsSpeakerCount) {
  // Two slots would divide the model's rows too and silently read frames and speakers wrongly.
  for (const std::int64_t speakers : {1, 2, 3, 8}) {
    SCOPED_TRACE(speakers);
    // 0.08 s is one output frame: eight mel hops of 160 samples at 16 kHz.
    OfflineSortformerDiarizer diarizer(OfflineSortformerConfig::offlineV2_1(),
                                       DiarizerTimelineConfig::default_(speakers, 0.08f));
    diarizer.initialize(oracle_);
    try {
      diarizer.processComplete(testsupport::sortformerBandAudio(0, 16'000), std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.errorCode(), SortformerError::Code::configurationError);
      EXPECT_EQ(e.description(), fmt::format("Configuration error: the timeline has {} speaker slots but the "
                                             "offline Sortformer model gives 4", speakers));
    }
  }
  // Every mismatch is rejected before any model call.
  EXPECT_EQ(modelCalls(oracle_), 0u);
  // Four slots match the model, so the same audio runs and finds its one speaker.
  OfflineSortformerDiarizer fitting(OfflineSortformerConfig::offlineV2_1(), DiarizerTimelineConfig::default_(4, 0.08f));
  fitting.initialize(oracle_);
  EXPECT_EQ(fitting.processComplete(testsupport::sortformerBandAudio(0, 16'000), std::nullopt)->speakers().size(), 1u);
}

TEST_F(OfflineSortformerDiarizerTest, StopEndsTheRunBeforeTheNextWindow) {
  const auto diarizer = ready(oracle_);
  std::stop_source stop;
  // The stop is requested before the run, so it throws before the first window: no model call and
  // no summary line.
  stop.request_stop();
  EXPECT_THROW(diarizer->processComplete(alternatingSpeakers(), std::nullopt, stop.get_token()),
               platform::CancellationError);
  EXPECT_EQ(modelCalls(oracle_), 0u);
  EXPECT_TRUE(diarizerLines(log_).empty());
  // The lock was released.
  EXPECT_EQ(diarizer->processComplete(testsupport::sortformerBandAudio(0, 16'000), std::nullopt)->speakers().size(), 1u);
}

}  // namespace
}  // namespace tesselaudio
