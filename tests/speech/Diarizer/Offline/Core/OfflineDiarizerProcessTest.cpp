/*
 * Runs OfflineDiarizerManager end to end on a synthetic signal whose two voices the tests expect
 * to alternate every 5 seconds. The signal is fed as files, sample arrays, sample sources and span
 * requests. Audio files are written with a chosen rate and channel count: 16 kHz mono is mapped in
 * place, while other formats go through conversion files in the fixture's temporary folder, which
 * the tests check are removed afterwards. Results are compared with 5-second reference blocks by
 * DER and by segment text. Lines in the OfflineEmbedding log are counted to tell how many
 * embedding extractors the manager builds.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/FileError.h"
#include "speech/Diarizer/DiarizationDER.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/AudioSourceError.h"
#include "tests/speech/Diarizer/Offline/Core/OfflineDiarizerManagerFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Span = OfflineEmbeddingExtractor::Span;

// Length of the test signal. It is not a multiple of 5, so the last reference block runs only from
// 35 to 36.
constexpr std::int64_t kSeconds = 36;

class OfflineDiarizerProcessTest : public OfflineDiarizerHubFixture {
 protected:
  // The two voices as a PCM WAV file: 16 kHz mono is read in place, anything else converted.
  fs::path voicesFile(const std::string& name, std::int64_t sampleRate, std::size_t channels) {
    const auto samples = twoVoices(kSeconds, sampleRate);
    const auto path = folder_ / name;
    // Encoded as 16-bit PCM, so the 16 kHz mono case qualifies for in-place reading.
    testsupport::writeEncoded(path, static_cast<double>(sampleRate), testsupport::Channels(channels, samples),
                              "pcm_s16le");
    return path;
  }

  // Conversion files in $TMPDIR.
  std::set<std::string> temporaryFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temporary_.path())) {
      const auto name = entry.path().filename().string();
      // Only names with the streaming prefix count, so unrelated files in $TMPDIR don't disturb
      // the checks.
      if (name.starts_with("tesselaudio-streaming-")) names.insert(name);
    }
    return names;
  }

  // The embedding extractors made so far (each logs its shapes once).
  std::size_t extractorsMade() const {
    std::size_t count = 0;
    // Each extractor logs one "Offline embedding configured" line, so counting those lines counts
    // extractors.
    for (const auto& m : messages("OfflineEmbedding")) count += m.starts_with("Offline embedding configured") ? 1 : 0;
    return count;
  }

  // The 5 s blocks as reference turns: "A" for +0.5, "B" for -0.5.
  static std::vector<DERSpeakerSegment> referenceBlocks() {
    std::vector<DERSpeakerSegment> blocks;
    // Blocks alternate by index: start 0 gives A, 5 gives B, 10 gives A. The last block, starting
    // at 35, has index 7, so it is B, and min clips its end to 36.
    for (std::int64_t start = 0; start < kSeconds; start += 5) {
      blocks.push_back({(start / 5) % 2 == 0 ? "A" : "B", static_cast<double>(start),
                        static_cast<double>(std::min(start + 5, kSeconds))});
    }
    return blocks;
  }

  static std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
    std::vector<DERSpeakerSegment> turns;
    for (const auto& s : result.segments) turns.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return turns;
  }
};

TEST_F(OfflineDiarizerProcessTest, TwoVoicesEndToEnd) {
  auto run = manager();
  const auto fromFile = run->process(voicesFile("voices.wav", 16000, 1));

  ASSERT_FALSE(fromFile.segments.empty());
  for (const auto& s : fromFile.segments) {
    // Each segment's midpoint picks its 5 s block, and even blocks must be S1 while odd ones must
    // be S2. For example, a segment from 10.2 to 14.8 has midpoint 12.5, block 2, and so S1.
    const auto block = static_cast<std::int64_t>((s.startTimeSeconds + s.endTimeSeconds) / 2 / 5);
    EXPECT_EQ(s.speakerId, block % 2 == 0 ? "S1" : "S2") << s.startTimeSeconds << " - " << s.endTimeSeconds;
  }
  const auto der = DiarizationDER::compute(referenceBlocks(), hypothesis(fromFile), 0.01, 0);
  EXPECT_LE(der.der, 0.05);
  EXPECT_EQ(der.mapping, (std::map<std::string, std::string>{{"S1", "A"}, {"S2", "B"}}));
  // The 16 kHz mono file is read without conversion.
  EXPECT_TRUE(logged("AudioSourceFactory", "Mapped PCM wav in place: "));

  const auto fromSamples = run->process(twoVoices(kSeconds));
  EXPECT_EQ(segmentTexts(fromSamples.segments), segmentTexts(fromFile.segments));
  ASSERT_TRUE(fromSamples.timings);
  // Samples passed directly report zero loading time. A file reports a positive one, and a source
  // reports the loading time the caller passes, 0.5 here.
  EXPECT_EQ(fromSamples.timings->audioLoadingSeconds, 0);
  EXPECT_GT(fromFile.timings->audioLoadingSeconds, 0);

  const auto fromSource =
      run->process(std::make_shared<const ArrayAudioSampleSource>(twoVoices(kSeconds)), 0.5);
  EXPECT_EQ(segmentTexts(fromSource.segments), segmentTexts(fromFile.segments));
  EXPECT_EQ(fromSource.timings->audioLoadingSeconds, 0.5);
}

TEST_F(OfflineDiarizerProcessTest, ConvertedFileLeavesNoTemporaryFileBehind) {
  struct Case {
    const char* name;
    std::optional<std::string> exportPath;
  };
  // 44.1 kHz stereo forces a conversion to a temporary file.
  const auto file = voicesFile("voices-44k.wav", 44100, 2);
  for (const Case& c : {Case{"clustered", std::nullopt},
                        Case{"exportFails", (folder_ / "missing" / "embeddings.json").string()}}) {
    SCOPED_TRACE(c.name);
    auto config = OfflineDiarizerConfig::default_();
    config.export_.embeddingsPath = c.exportPath;
    std::set<std::string> duringSegmentation;
    // The callback snapshots the temporary files at the first progress step, while the converted
    // file must still exist.
    const OfflineProgressCallback progress = [&](std::int64_t done, std::int64_t) {
      if (done == 1) duringSegmentation = temporaryFiles();
    };
    // An export path inside a missing folder makes process throw FileError. The temporary file
    // must be gone whether the run succeeds or fails.
    if (c.exportPath) {
      EXPECT_THROW(manager(config)->process(file, progress), platform::FileError);
    } else {
      const auto result = manager(config)->process(file, progress);
      std::set<std::string> speakers;
      for (const auto& s : result.segments) speakers.insert(s.speakerId);
      EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));
    }
    // Exactly one conversion file existed mid-run, and none remain afterwards.
    EXPECT_EQ(duringSegmentation.size(), 1u);
    EXPECT_TRUE(temporaryFiles().empty());
  }
  EXPECT_TRUE(logged("AudioSourceFactory", "Streaming audio temp file size="));
}

TEST_F(OfflineDiarizerProcessTest, UnreadableFileGivesTheSourceError) {
  std::ofstream(folder_ / "notes.wav") << "these are not samples";
  auto run = manager();
  // A file that is not audio and one that does not exist both give AudioSourceError. Neither
  // leaves a temporary file, and neither triggers a model download.
  for (const auto& path : {folder_ / "notes.wav", folder_ / "missing.wav"}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_THROW(run->process(path), AudioSourceError);
    EXPECT_TRUE(temporaryFiles().empty());
  }
  EXPECT_EQ(hub_.requests().size(), 0u);
}

TEST_F(OfflineDiarizerProcessTest, InvalidConfigurationStopsEveryEntryBeforeModelWork) {
  publish();
  auto config = OfflineDiarizerConfig::default_();
  // A batch size of zero must be rejected by every entry point before any download or conversion:
  // no hub requests, no temporary files, no models.
  config.embedding.batchSize = 0;
  const auto file = voicesFile("voices-44k.wav", 44100, 1);
  const ArrayAudioSampleSource source(twoVoices(12));
  struct Case {
    const char* name;
    std::function<void(OfflineDiarizerManager&)> call;
  };
  const Case cases[] = {
      {"prepare", [](OfflineDiarizerManager& m) { m.prepare(twoVoices(12)); }},
      {"processSamples", [](OfflineDiarizerManager& m) { m.process(twoVoices(12)); }},
      {"processFile", [&](OfflineDiarizerManager& m) { m.process(file); }},
      {"embedSpans", [&](OfflineDiarizerManager& m) { m.embedSpans(source, {{0, 2}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineDiarizerManager invalid(config);
    try {
      c.call(invalid);
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.errorCode(), OfflineDiarizationError::Code::invalidBatchSize);
    }
    EXPECT_FALSE(invalid.models());
  }
  EXPECT_EQ(hub_.requests().size(), 0u);
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(OfflineDiarizerProcessTest, SpanEmbeddingPreparesTheModelsOnceAndKeepsItsExtractor) {
  publish();
  const ArrayAudioSampleSource source(twoVoices(20));
  // No models are loaded yet, so the first call prepares them from the default root.
  const auto first = manager_.embedSpans(source, {{0, 4}, {6, 9}, {1, 18}});
  ASSERT_TRUE(manager_.models());
  EXPECT_TRUE(logged("OfflineDiarizer", "Offline diarizer models loaded from " + modelsRoot().string()));
  ASSERT_EQ(first.size(), 3u);
  // Each span yields an embedding of 256 values.
  for (const auto& embedding : first) EXPECT_EQ(embedding.size(), 256u);
  // Plain embedding-model outputs: the positive voice's mean level, the negative one's.
  EXPECT_GT(first[0][0], 0.0f);
  EXPECT_LT(first[1][0], 0.0f);
  const auto made = extractorsMade();
  const auto requests = hub_.requests().size();

  // Repeating the spans gives identical results with no new extractor and no new request, and an
  // empty span list returns an empty result.
  EXPECT_EQ(manager_.embedSpans(source, {{0, 4}, {6, 9}, {1, 18}}), first);
  EXPECT_EQ(manager_.embedSpans(source, {}), std::vector<std::vector<float>>{});
  EXPECT_EQ(extractorsMade(), made);
  EXPECT_EQ(hub_.requests().size(), requests);

  // New models bring a new extractor.
  manager_.initialize(standInModels());
  manager_.embedSpans(source, {{0, 4}});
  EXPECT_EQ(extractorsMade(), made + 1);
}

TEST_F(OfflineDiarizerProcessTest, OverlappingSpanRequestsShareOneExtractor) {
  auto run = manager();
  const ArrayAudioSampleSource source(twoVoices(20));
  const std::vector<Span> spans = {{0, 4}, {6, 9}};
  const auto expected = run->embedSpans(source, spans);
  // Fresh models leave no extractor, so the four concurrent calls below all need one.
  run->initialize(standInModels());
  const auto before = extractorsMade();

  std::vector<std::vector<std::vector<float>>> results(4);
  {
    // The jthreads join at the end of this block, before the results are read.
    std::vector<std::jthread> callers;
    for (auto& result : results) callers.emplace_back([&] { result = run->embedSpans(source, spans); });
  }
  for (const auto& result : results) EXPECT_EQ(result, expected);
  // One extractor serves all four callers, and each caller gets the same embeddings as the single
  // call.
  EXPECT_EQ(extractorsMade(), before + 1);
}

TEST_F(OfflineDiarizerProcessTest, SpanErrorsReachTheCaller) {
  auto run = manager();
  const ArrayAudioSampleSource source(twoVoices(5));
  try {
    // The second span's second bound is below its first, so the call fails with invalidSpan even
    // though the first span is valid.
    run->embedSpans(source, {{0, 2}, {3, 1}});
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.errorCode(), OfflineDiarizationError::Code::invalidSpan);
  }
}

}  // namespace
}  // namespace tesselaudio
