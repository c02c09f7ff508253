/*
 * Drives OfflineEmbeddingExtractor::extractEmbeddings over 30 s of generated audio and checks
 * which (chunk, speaker) masks yield embeddings, along with their times and frames, the logged
 * mask summary and the profiling line on standard error. Weights builds per-frame activity for
 * three local speakers, and chunk wraps it into a SegmentationChunk. extract queues every chunk,
 * finishes the channel, then runs the extractor while capturing standard error. timingLine reads
 * only the latest extract call's capture, while masksLine searches the fixture's log. The last
 * test feeds a finished SegmentationOutput instead of a stream.
 */
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/speech/Diarizer/Offline/Extraction/OfflineEmbeddingFixture.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using Stream = platform::Channel<SegmentationChunk>;
// Quiet NaN used as a chunk offset, so the extractor has to place that window from its chunk
// index.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Speaker weights of `frames` frames and three local speakers, with weight 1 for `speaker` in
// frames [first, last].
class Weights {
 public:
  // Each of the `frames` rows starts as three zero weights; with chunk's default frame duration of
  // 10/589 s, the default 589 frames span exactly 10 s.
  explicit Weights(std::int64_t frames = 589) : rows_(static_cast<std::size_t>(frames), std::vector<float>(3, 0.0f)) {}
  // Sets weight 1 for frames first through last inclusive, so active(0, 0, 116) marks 117 frames;
  // returning itself lets calls chain.
  Weights& active(std::int64_t speaker, std::int64_t first, std::int64_t last) {
    for (std::int64_t f = first; f <= last; ++f) rows_[static_cast<std::size_t>(f)][static_cast<std::size_t>(speaker)] = 1;
    return *this;
  }
  const std::vector<std::vector<float>>& rows() const { return rows_; }

 private:
  std::vector<std::vector<float>> rows_;
};

// The fourth field stays empty; offset and frameDuration pass through unchanged so tests can feed
// NaN or zero.
SegmentationChunk chunk(std::int64_t index, double offset, const Weights& weights, double frameDuration = 10.0 / 589) {
  return {index, offset, frameDuration, {}, weights.rows()};
}

// Seconds of audio whose level changes every 271 samples, so that every window has signal.
std::vector<float> streamVoices(std::int64_t seconds) {
  // 16000 samples per second; each level holds for 271 samples and the 13 levels run from 0.10 to
  // 0.22, repeating every 3523 samples, so no stretch is silent.
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f + 0.01f * static_cast<float>((i / 271) % 13);
  return samples;
}

// Defaulted equality lets whole vectors of pairs be compared in EXPECT_EQ.
struct Pair {
  std::int64_t chunkIndex, speakerIndex;
  bool operator==(const Pair&) const = default;
};

// Keeps only the chunk and speaker index of each embedding, in output order, so tests assert which
// masks gave results and in what order.
std::vector<Pair> pairs(const std::vector<TimedEmbedding>& embeddings) {
  std::vector<Pair> out;
  for (const auto& e : embeddings) out.push_back({e.chunkIndex, e.speakerIndex});
  return out;
}

class OfflineEmbeddingStreamTest : public OfflineEmbeddingFixture {
 protected:
  // 30 s of audio shared by every extract call in a test; windows starting at 30 s or later lie
  // past it.
  OfflineEmbeddingStreamTest() : source_(streamVoices(30)) {}

  // Runs `chunks` through a stream, capturing standard error.
  std::vector<TimedEmbedding> extract(const OfflineEmbeddingExtractor& extractor, std::vector<SegmentationChunk> chunks) {
    // Every chunk is sent and the channel finished before extraction starts, so the extractor
    // reads the whole sequence and then the end of stream.
    auto [sender, receiver] = Stream::make();
    for (auto& c : chunks) sender.send(std::move(c));
    sender.finish();
    // The capture covers only the extraction, and its text replaces standardError_ from any
    // earlier call.
    testsupport::OutputCapture capture(STDERR_FILENO);
    auto result = extractor.extractEmbeddings(source_, receiver);
    standardError_ = capture.text();
    return result;
  }

  std::string timingLine() const {
    // Takes the text from the marker to the next newline; if none follows, the overlong count is
    // clamped by substr to the end. Empty when the marker is absent.
    const auto at = standardError_.find("[Profiling] Embedding timings: ");
    if (at == std::string::npos) return "";
    return standardError_.substr(at, standardError_.find('\n', at) - at);
  }

  std::string masksLine() const {
    // First OfflineEmbedding message carrying the mask summary prefix, or empty.
    for (const auto& m : messages("OfflineEmbedding")) {
      if (m.starts_with("Embedding masks generated: ")) return m;
    }
    return "";
  }

  ArrayAudioSampleSource source_;
  std::string standardError_;
};

TEST_F(OfflineEmbeddingStreamTest, SpeakerNeedsAFifthOfTheFramesActive) {
  // Speaker 0 has frames 0 to 116 (117 frames), speaker 1 frames 200 to 317 (118), speaker 2 none.
  const auto results = extract(extractor(), {chunk(0, 0, Weights().active(0, 0, 116).active(1, 200, 317))});
  // 117 frames are below 0.2 × 589 = 117.8; 118 are not.
  EXPECT_EQ(pairs(results), (std::vector<Pair>{{0, 1}}));
  // Only speaker 1 makes a mask; speakers 0 and 2 are the two empty masks.
  EXPECT_EQ(masksLine(), "Embedding masks generated: 1 (meanActiveFrames=118.00, fallbackMasks=0, emptyMasks=2)");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].embedding256.size(), 256u);
  ASSERT_EQ(results[0].rho128.size(), 128u);
  // The PLDA stand-in scales the first value by 40.
  EXPECT_NEAR(results[0].rho128[0], 40.0 * results[0].embedding256[0], 1e-4);
  // startFrame and endFrame are the first and last active frames of the mask, both inclusive.
  EXPECT_EQ(results[0].startFrame, 200);
  EXPECT_EQ(results[0].endFrame, 317);
}

TEST_F(OfflineEmbeddingStreamTest, MalformedWeightsGiveEmptyMasks) {
  // Speaker 0 is active in frames 0 to 299, speaker 1 in 300 to 588; a NaN then replaces speaker
  // 0's weight in frame 10.
  auto nan = Weights().active(0, 0, 299).active(1, 300, 588).rows();
  nan[10][0] = std::numeric_limits<float>::quiet_NaN();
  // Rows shorter than the first read as zeros.
  for (std::size_t f = 300; f < nan.size(); ++f) nan[f].resize(1);
  auto config = OfflineDiarizerConfig::default_();
  // Overlap exclusion is off, so an emptied mask can only come from the malformed values.
  config.embedding.excludeOverlap = false;
  // Despite 300 active frames, speaker 0 is expected to give nothing, and speaker 1 has lost its
  // column.
  EXPECT_TRUE(extract(extractor(config), {{0, 0.0, 10.0 / 589, {}, nan}}).empty());
  EXPECT_TRUE(logged("OfflineEmbedding", "Embedding extractor produced no valid speaker masks"));
}

TEST_F(OfflineEmbeddingStreamTest, ShortActivityTakesTheFullWeightsAsFallback) {
  auto config = OfflineDiarizerConfig::default_();
  config.embedding.excludeOverlap = false;
  // Speaker 0's 200 frames last 200 × 10/589 ≈ 3.4 s, under 5 s but above the 117.8-frame
  // threshold, so the mask is kept as a fallback.
  config.embedding.minSegmentDurationSeconds = 5.0;
  const auto results = extract(extractor(config), {chunk(0, 0, Weights().active(0, 0, 199))});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(masksLine(), "Embedding masks generated: 1 (meanActiveFrames=200.00, fallbackMasks=1, emptyMasks=2)");
}

TEST_F(OfflineEmbeddingStreamTest, OverlapIsLeftOutOfTheMasks) {
  // Speaker 1 talks only while speaker 0 does.
  const auto weights = Weights().active(0, 0, 399).active(1, 100, 299);
  const auto results = extract(extractor(), {chunk(0, 0, weights)});
  ASSERT_EQ(pairs(results), (std::vector<Pair>{{0, 0}}));
  // Frame 150 is shared with speaker 1 and so zeroed, while frame 350 is speaker 0 alone; speaker
  // 0 keeps frames 0 to 99 and 300 to 399, 200 frames, and speaker 1 keeps none.
  EXPECT_EQ(results[0].frameWeights[150], 0.0f);
  EXPECT_EQ(results[0].frameWeights[350], 1.0f);

  auto config = OfflineDiarizerConfig::default_();
  config.embedding.excludeOverlap = false;
  // With overlap kept, speaker 1's 200 frames qualify too.
  EXPECT_EQ(pairs(extract(extractor(config), {chunk(0, 0, weights)})), (std::vector<Pair>{{0, 0}, {0, 1}}));
}

TEST_F(OfflineEmbeddingStreamTest, ChunkTimesComeFromItsOffsetAndFrameDuration) {
  struct Case {
    const char* name;
    SegmentationChunk chunk;
    double startTime, endTime;
  };
  // ownValues: 20 + 100 × 0.016 = 21.6 and 20 + 201 × 0.016 = 23.216, so the end is the frame
  // after the last active one. nanOffset: chunk 2 is placed at 2 × 10 s. zeroFrameDuration: the
  // frame length falls back to 10/589 s.
  const Case cases[] = {
      {"ownValues", chunk(1, 20.0, Weights(400).active(2, 100, 200), 0.016), 21.6, 23.216},
      {"nanOffset", chunk(2, kNaN, Weights().active(0, 0, 299)), 20.0, 20.0 + 300 * 10.0 / 589},
      {"zeroFrameDuration", chunk(0, 1.0, Weights().active(0, 10, 309), 0.0), 1.0 + 10 * 10.0 / 589,
       1.0 + 310 * 10.0 / 589},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto results = extract(extractor(), {c.chunk});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_DOUBLE_EQ(results[0].startTime, c.startTime);
    EXPECT_DOUBLE_EQ(results[0].endTime, c.endTime);
  }
}

TEST_F(OfflineEmbeddingStreamTest, WindowsPastTheAudioAreSkippedAndTheLastIsPadded) {
  // 30 s of audio: a window at 40 s lies after it; one at 27 s holds 3 s and zeros.
  const auto skipped = extract(extractor(), {chunk(0, 40.0, Weights().active(0, 0, 299)),
                                             chunk(1, 1e300, Weights().active(0, 0, 299))});
  EXPECT_TRUE(skipped.empty());
  // No window was processed, so no profiling line is written at all.
  EXPECT_EQ(timingLine(), "");

  // A 10 s window at 27 s holds 3 s of audio; speaker 0's 150 frames still pass the threshold.
  const auto padded = extract(extractor(), {chunk(13, 27.0, Weights().active(0, 0, 149))});
  ASSERT_EQ(padded.size(), 1u);
  EXPECT_TRUE(std::isfinite(padded[0].embedding256[0]));
  EXPECT_NE(timingLine().find("perWindow="), std::string::npos);
}

TEST_F(OfflineEmbeddingStreamTest, MaskSimilarityReusesEmbeddingsWithinOneFbankBatchOnly) {
  struct Case {
    const char* name;
    std::int64_t batchSize;
    std::int64_t secondFrames;
    bool reused;
  };
  // sameBatch puts both windows in one fbank batch; splitBatches gives each its own with batch
  // size 1; otherLength gives the second window 400 frames, so its mask has another length.
  const Case cases[] = {
      {"sameBatch", 32, 589, true},
      {"splitBatches", 1, 589, false},
      {"otherLength", 32, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = OfflineDiarizerConfig::default_();
    config.embedding.batchSize = c.batchSize;
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.95f);
    // Two windows of different audio, one speaker slot with the same mask.
    const auto results = extract(extractor(config), {chunk(0, 0.0, Weights().active(0, 0, 299)),
                                                     chunk(1, 12.0, Weights(c.secondFrames).active(0, 0, 299))});
    ASSERT_EQ(results.size(), 2u);
    // The windows read audio at 0 s and 12 s, so equal embeddings can only come from reuse, which
    // the timing line reports as skipped=1/2.
    EXPECT_EQ(results[0].embedding256 == results[1].embedding256, c.reused);
    EXPECT_EQ(timingLine().find(", skipped=1/2") != std::string::npos, c.reused);
  }
}

TEST_F(OfflineEmbeddingStreamTest, PldaRunsInBatchesOfTheLimit) {
  auto config = OfflineDiarizerConfig::default_();
  config.embedding.batchSize = 2;
  // Three 150-frame speakers in chunk 0 and a 200-frame speaker 1 in chunk 1 give four masks: two
  // PLDA batches at batch size 2, while both windows share one fbank batch.
  const auto weights = Weights().active(0, 0, 149).active(1, 150, 299).active(2, 300, 449);
  const auto results = extract(extractor(config), {chunk(0, 0, weights), chunk(1, 2.0, Weights().active(1, 0, 199))});
  EXPECT_EQ(pairs(results), (std::vector<Pair>{{0, 0}, {0, 1}, {0, 2}, {1, 1}}));
  const auto line = timingLine();
  EXPECT_TRUE(line.starts_with("[Profiling] Embedding timings: fbankTotal=")) << line;
  EXPECT_NE(line.find("batches(fbank=1, plda=2)"), std::string::npos) << line;
  // No skip strategy is set, so the timing line carries no skipped count.
  EXPECT_EQ(line.find("skipped"), std::string::npos);
}

TEST_F(OfflineEmbeddingStreamTest, WithoutPldaTransformTheFirstDueBatchFails) {
  // The fixture's extractor built with false as its second argument.
  const auto made = extractor(OfflineDiarizerConfig::default_(), false);
  const auto description = testsupport::thrownDescription<OfflineDiarizationError>(
      [&] { extract(made, {chunk(0, 0, Weights().active(0, 0, 299))}); });
  EXPECT_EQ(description, "Model not loaded: PLDA transform");
  // No valid mask: no batch is due.
  EXPECT_TRUE(extract(made, {chunk(0, 0, Weights())}).empty());
}

TEST_F(OfflineEmbeddingStreamTest, EmptyStreamLogsNoMasksAndWritesNoTimings) {
  // An immediately finished stream yields nothing, logs the no-mask message and writes no timing
  // line.
  EXPECT_TRUE(extract(extractor(), {}).empty());
  EXPECT_TRUE(logged("OfflineEmbedding", "Embedding extractor produced no valid speaker masks"));
  EXPECT_EQ(standardError_.find("Embedding timings"), std::string::npos);
}

TEST_F(OfflineEmbeddingStreamTest, StreamErrorPassesThroughUnchanged) {
  auto [sender, receiver] = Stream::make();
  sender.send(chunk(0, 0, Weights().active(0, 0, 299)));
  // The producer's invalid-span error is expected to come out of extractEmbeddings with its
  // description unchanged.
  sender.fail(std::make_exception_ptr(OfflineDiarizationError::invalidSpan("from the producer")));
  const auto made = extractor();
  EXPECT_EQ(testsupport::thrownDescription<OfflineDiarizationError>([&] { made.extractEmbeddings(source_, receiver); }),
            "Invalid span: from the producer");
}

TEST_F(OfflineEmbeddingStreamTest, FinishedSegmentationSkipsMissingAndEmptyWindows) {
  SegmentationOutput segmentation;
  // Four chunks are declared but only three weight lists and offsets are given, the second list
  // empty, so only chunks 0 and 2 give embeddings.
  segmentation.numChunks = 4;
  segmentation.frameDuration = 10.0 / 589;
  segmentation.speakerWeights = {Weights().active(0, 0, 299).rows(), {}, Weights().active(1, 0, 299).rows()};
  segmentation.chunkOffsets = {0.0, 2.0, 6.5};
  const auto made = extractor();
  const auto results = made.extractEmbeddings(source_, segmentation);
  EXPECT_EQ(pairs(results), (std::vector<Pair>{{0, 0}, {2, 1}}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_DOUBLE_EQ(results[1].startTime, 6.5);

  // Without offsets a window sits at window length × index.
  segmentation.chunkOffsets.clear();
  // This overload takes the raw sample vector; with no offsets, chunk 2 sits at 2 × 10 s = 20 s.
  const auto fromIndex = made.extractEmbeddings(source_.samples(), segmentation);
  ASSERT_EQ(fromIndex.size(), 2u);
  EXPECT_DOUBLE_EQ(fromIndex[1].startTime, 20.0);
}

}  // namespace
}  // namespace tesselaudio
