// Audio intake, chunking, finish() and the tidying of the final text of the multilingual recogniser.

#include <stop_token>

#include <gtest/gtest.h>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/Shared/AudioConverterError.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamFixture.h"

namespace tesselaudio::multilingualtest {
namespace {

using platform::MLMultiArray;

// Returns true only when the body throws an ASRError of the notInitialized case. It returns false
// when nothing is thrown or when the ASRError has another case. Any other exception type passes
// through to the test.
bool throwsNotInitialized(const std::function<void()>& body) {
  try {
    body();
  } catch (const ASRError& error) {
    return error.errorCase() == ASRError::Case::notInitialized;
  }
  return false;
}

class MultilingualStreamingTest : public MultilingualStreamTest {
 protected:
  // The prefetch gets a front end of 4 bins instead of 8, so that a mel cache it made has zero
  // upper bins: the mark of a chunk that was handed over with its successor.
  static void markPrefetches(Manager& manager) {
    // Only the extractor used for look-ahead chunks is swapped. The extractor on the caller's
    // thread keeps its full bin count, so with the tone the caches it makes have non-zero upper
    // bins.
    manager.updateState([](Manager::State& s) { s.prefetchMelExtractor = NemotronMelExtractor::english(4); });
  }

  // True when there is a cache and every value in bins 4 and up, across all frames of batch 0, is
  // zero. A cache with 4 bins or fewer also passes, since the loops then never run.
  static bool melCacheFromPrefetch(const Manager& manager) {
    const auto cache = manager.stateSnapshot().melCache;
    if (!cache) return false;
    for (std::int64_t bin = 4; bin < cache->shape()[1]; ++bin) {
      for (std::int64_t frame = 0; frame < cache->shape()[2]; ++frame) {
        if ((*cache)[std::vector<std::int64_t>{0, bin, frame}].floatValue() != 0) return false;
      }
    }
    return true;
  }
};

TEST_F(MultilingualStreamingTest, HandsOverWholeChunksEachWithTheWholeChunkAfterIt) {
  struct Case {
    const char* name;
    std::int64_t samples;
    std::int64_t chunks;
    std::int64_t pendingAfter;
    // The last chunk was prepared by the one before it.
    bool lastPreparedAhead;
  };
  // With kChunk = 2560: 6400 samples ("twoAndAHalf") make 2 chunks and leave 1280 pending. From
  // two chunks on, the last one is encoded while its predecessor is decoded.
  const Case cases[] = {
      {"fewerThanAChunk", kChunk / 2, 0, kChunk / 2, false},
      {"oneChunk", kChunk, 1, 0, false},
      {"twoChunks", 2 * kChunk, 2, 0, true},
      {"twoAndAHalf", 5 * kChunk / 2, 2, kChunk / 2, true},
      {"three", 3 * kChunk, 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = loaded();
    markPrefetches(*manager);
    // Counted as a difference, so that encoder calls made before process() are left out.
    const auto calls = encoderCalls(*manager);
    // The frameless encoder yields no frames, so no tokens are decoded and the text stays empty.
    EXPECT_EQ(manager->process(tone(c.samples)), "");
    EXPECT_EQ(manager->chunkCount(), c.chunks);
    EXPECT_EQ(manager->stateSnapshot().processedChunks, c.chunks);
    EXPECT_EQ(pending(*manager), c.pendingAfter);
    // Once per chunk, whether on the caller's thread or ahead of time.
    EXPECT_EQ(encoderCalls(*manager) - calls, static_cast<std::uint64_t>(c.chunks));
    EXPECT_EQ(melCacheFromPrefetch(*manager), c.lastPreparedAhead);
    // The last chunk of a call has no successor: nothing is left prepared.
    EXPECT_FALSE(manager->stateSnapshot().prefetchedEncoded);
  }
}

TEST_F(MultilingualStreamingTest, ChunksSpreadOverCallsAreDecodedAsTheyComplete) {
  const auto manager = loaded();
  markPrefetches(*manager);
  const auto audio = tone(3 * kChunk);
  // The feeds are 1280, then 2560, then 3840 samples, making running totals of 0.5, 1.5 and 3
  // chunks.
  manager->process(std::vector<float>(audio.begin(), audio.begin() + kChunk / 2));
  EXPECT_EQ(manager->chunkCount(), 0);
  manager->process(std::vector<float>(audio.begin() + kChunk / 2, audio.begin() + 3 * kChunk / 2));
  EXPECT_EQ(manager->chunkCount(), 1);
  EXPECT_FALSE(melCacheFromPrefetch(*manager));  // its successor had not arrived
  // This call completes chunks 2 and 3. Chunk 3 now has a predecessor decoded in the same call, so
  // it is prepared ahead.
  manager->process(std::vector<float>(audio.begin() + 3 * kChunk / 2, audio.end()));
  EXPECT_TRUE(melCacheFromPrefetch(*manager));
  EXPECT_EQ(manager->chunkCount(), 3);
  EXPECT_EQ(pending(*manager), 0);
}

TEST_F(MultilingualStreamingTest, DropsConsumedSamplesOnlyOnceMoreThanSixteenChunksLieBehind) {
  MultilingualStandIn standIn = frameless();
  standIn.chunkMelFrames = 112;
  standIn.totalMelFrames = 121;
  const auto manager = loaded(standIn);
  // 112 mel frames × 160 samples = 17,920 samples per chunk.
  const std::int64_t c = 17920;
  ASSERT_EQ(manager->config().chunkSamples(), c);

  // 16.5 chunks give 16 chunks consumed, an offset of 16 × 17,920 = 286,720. That is not more than
  // sixteen chunks behind, so nothing is dropped yet.
  manager->process(tone(16 * c + c / 2));
  auto s = manager->stateSnapshot();
  EXPECT_EQ(s.audioBufferOffset, 286720);
  EXPECT_EQ(s.audioBuffer.size(), static_cast<std::size_t>(16 * c + c / 2));

  const auto more = tone(c);
  manager->process(more);
  s = manager->stateSnapshot();
  EXPECT_EQ(manager->chunkCount(), 17);
  // Offset 304,640 > 286,720: the consumed samples went in one move, the pending half chunk leads.
  EXPECT_EQ(s.audioBufferOffset, 0);
  ASSERT_EQ(s.audioBuffer.size(), static_cast<std::size_t>(c / 2));
  // The 17th chunk was the 8,960 samples left pending plus the first half of `more`, so the kept
  // half chunk starts at more[c / 2].
  EXPECT_EQ(s.audioBuffer.front(), more[static_cast<std::size_t>(c / 2)]);
}

TEST_F(MultilingualStreamingTest, ProcessNeedsLoadedModelsWhileAppendAudioBuffersAnyway) {
  Manager manager;
  // process() refuses before buffering, so its audio is not kept for later.
  EXPECT_TRUE(throwsNotInitialized([&] { manager.process(tone(2 * kChunk)); }));
  EXPECT_TRUE(manager.stateSnapshot().audioBuffer.empty());
  EXPECT_EQ(manager.chunkCount(), 0);

  // 48 kHz stereo through FFmpeg, appended before any model is there.
  const auto file = scratch_ / "stereo.flac";
  // 24,000 samples at 48 kHz are 0.5 s.
  const auto left = testsupport::sine(440, 48000, 24000, 0.3f);
  testsupport::writeEncoded(file, 48000, {left, left}, "flac");
  const auto decoded = testsupport::readAudioFile(file);
  ASSERT_EQ(decoded.sampleRate, 48000);
  ASSERT_EQ(decoded.channels.size(), 2u);
  manager.appendAudio(*testsupport::floatBuffer(48000, decoded.channels));
  const auto buffered = static_cast<std::int64_t>(manager.stateSnapshot().audioBuffer.size());
  EXPECT_NEAR(buffered, 8000, 16);  // 0.5 s at 16 kHz
  EXPECT_EQ(manager.chunkCount(), 0);

  manager.loadModels(writeFolder("late", kBarePair, frameless()));
  // An empty call still decodes what appendAudio buffered earlier. About 8000 samples give 3
  // chunks of 2560, with roughly 320 left pending.
  manager.process(std::vector<float>{});
  EXPECT_EQ(manager.chunkCount(), buffered / kChunk);
  EXPECT_EQ(pending(manager), buffered % kChunk);
}

TEST_F(MultilingualStreamingTest, CleanupMakesProcessAndFinishRefuseAndKeepTheirHandsOffTheBuffer) {
  const auto manager = loaded();
  // After cleanup both calls refuse at once. The audio handed to process() is not buffered either,
  // so there is nothing to decode after a reload.
  manager->cleanup();
  EXPECT_TRUE(throwsNotInitialized([&] { manager->process(tone(kChunk)); }));
  EXPECT_TRUE(throwsNotInitialized([&] { manager->finish(); }));
  EXPECT_TRUE(manager->stateSnapshot().audioBuffer.empty());
  EXPECT_EQ(manager->chunkCount(), 0);
}

TEST_F(MultilingualStreamingTest, AFolderWithoutDecodeModelIsNotReadyToProcess) {
  // Only the encoder bundle is written, without any decode model.
  const auto manager = loaded(frameless(), {{MultilingualAsset::encoder, BundleForm::compiled}});
  EXPECT_TRUE(throwsNotInitialized([&] { manager->process(tone(kChunk)); }));
  EXPECT_TRUE(manager->stateSnapshot().audioBuffer.empty());
}

TEST_F(MultilingualStreamingTest, ABufferThatCannotBeConvertedAppendsNothing) {
  const auto manager = loaded();
  manager->process(tone(kChunk / 2));
  // A 4-channel interleaved float buffer of 8 frames. The test expects both entry points to raise
  // the conversion error without touching the half chunk already pending.
  auto interleaved = platform::PcmBuffer::make(
      *platform::AudioFormat::make(platform::CommonFormat::pcmFormatFloat32, 48000, 4, true), 8);
  interleaved->setFrameLength(8);
  EXPECT_THROW(manager->appendAudio(*interleaved), AudioConverterError);
  EXPECT_THROW(manager->process(*interleaved), AudioConverterError);
  EXPECT_EQ(pending(*manager), kChunk / 2);
}

TEST_F(MultilingualStreamingTest, ProcessConvertsAPlatformBuffer) {
  const auto manager = loaded();
  // 7,980 frames at 48 kHz become about 2,660 samples at 16 kHz. One chunk of 2560 is taken,
  // leaving about 100; the margin of 8 allows for resampling.
  const auto audio = testsupport::sine(440, 48000, 3 * kChunk + 300, 0.3f);
  manager->process(*testsupport::floatBuffer(48000, {audio, audio}));
  EXPECT_EQ(manager->chunkCount(), 1);
  EXPECT_NEAR(pending(*manager), 100, 8);
}

TEST_F(MultilingualStreamingTest, CancellationBeforeAChunkLeavesTheAudioPending) {
  const auto manager = loaded();
  std::stop_source stop;
  stop.request_stop();
  // The stop is already requested, yet the audio is still appended; only the decoding of chunks is
  // abandoned.
  EXPECT_THROW(manager->process(tone(2 * kChunk), stop.get_token()), platform::CancellationError);
  EXPECT_EQ(pending(*manager), 2 * kChunk);
  EXPECT_EQ(manager->chunkCount(), 0);
  // A cancelled finish neither pads nor drops the pending samples.
  EXPECT_THROW(manager->finish(stop.get_token()), platform::CancellationError);
  EXPECT_EQ(pending(*manager), 2 * kChunk);

  // Without a token the two chunks left pending are decoded.
  manager->process(std::vector<float>{});
  EXPECT_EQ(manager->chunkCount(), 2);
}

TEST_F(MultilingualStreamingTest, FinishDecodesThePendingChunksThenThePaddedTail) {
  struct Case {
    const char* name;
    std::int64_t appended;
    std::int64_t chunks;
  };
  // Appended without process(): every whole chunk and the tail reach the decoder.
  const Case cases[] = {
      {"nothingPending", 0, 0},
      {"lessThanAChunk", kChunk / 4, 1},
      {"exactlyOneChunk", kChunk, 1},
      {"twoAndAHalf", 5 * kChunk / 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = loaded();
    if (c.appended > 0) manager->appendAudio(*testsupport::floatBuffer(16000, {tone(c.appended)}));
    // The frameless encoder never yields tokens, so the text comes only from these ids. Their
    // count, 2, is the first field of the expected statistics.
    manager->updateState([](Manager::State& s) { s.accumulatedTokenIds = {0, 1}; });
    EXPECT_EQ(manager->finish(), "hello world");
    EXPECT_EQ(manager->chunkCount(), c.chunks);
    EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{2, std::nullopt, c.chunks}));
    EXPECT_EQ(pending(*manager), 0);
  }
}

TEST_F(MultilingualStreamingTest, FinishPadsTheTailWithZeros) {
  const auto manager = loaded();
  // 1.25 chunks: one chunk is decoded and 640 samples wait for finish() to pad them.
  manager->process(tone(kChunk + kChunk / 4));
  const auto before = manager->stateSnapshot();
  manager->finish();
  EXPECT_EQ(manager->chunkCount(), 2);
  // The tail's mel cache is cut from the end of the chunk: silence, so every frame is alike.
  const auto cache = manager->stateSnapshot().melCache;
  ASSERT_TRUE(cache);
  EXPECT_NE(cache, before.melCache);
  const std::vector<std::int64_t> first{0, 0, 0};
  // Frame 0 and frame 8 of bin 0.
  const std::vector<std::int64_t> last{0, 0, 8};
  EXPECT_EQ((*cache)[first].floatValue(), (*cache)[last].floatValue());
}

TEST_F(MultilingualStreamingTest, ASecondFinishReportsNoTokensButEveryChunkSinceTheReset) {
  const auto manager = loaded();
  // Two chunks are decoded and 10 samples are left for the padded tail, so the first finish counts
  // 3 chunks.
  manager->process(tone(2 * kChunk + 10));
  manager->updateState([](Manager::State& s) {
    s.accumulatedTokenIds = {0, 1};
    s.accumulatedTokenTimings = {TokenTiming{"▁hello", 0, 0.0, 0.08, 1.0f}, TokenTiming{"▁world", 1, 0.08, 0.16, 1.0f}};
  });
  const auto first = manager->finishWithTokenTimings();
  EXPECT_EQ(first.text, "hello world");
  ASSERT_EQ(first.timings.size(), 2u);
  EXPECT_EQ(first.timings[1].token, "▁world");
  EXPECT_TRUE(manager->getTokenTimings().empty());
  EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{2, std::nullopt, 3}));

  // Tokens and timings were cleared by the first finish. The chunk count is cumulative since the
  // last reset, so it stays 3 rather than 0.
  const auto second = manager->finishWithTokenTimings();
  EXPECT_EQ(second.text, "");
  EXPECT_TRUE(second.timings.empty());
  EXPECT_EQ(manager->chunkCount(), 3);
  EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{0, std::nullopt, 3}));

  // The stream carries on after a finish; a reset keeps the statistics of the last one.
  manager->process(tone(kChunk));
  manager->finish();
  EXPECT_EQ(manager->lastDecodeStats().processedChunks, 4);
  manager->reset();
  EXPECT_EQ(manager->lastDecodeStats().processedChunks, 4);
}

TEST_F(MultilingualStreamingTest, TheForcedPrefixLanguageWinsOverALaterDecodedTag) {
  const auto manager = loaded();
  manager->setAppendTerminalPunctuation(true);
  manager->setLanguage("ja");
  manager->setForcedPrefix(true);
  manager->updateState([](Manager::State& s) {
    // The en tag comes first, but with the forced prefix the language stays ja; the tag ids leave
    // no trace in the text.
    s.accumulatedTokenIds = {testsupport::kMultilingualEnTag, 0, 1};
  });
  EXPECT_EQ(manager->finish(), "Hello world。");
  EXPECT_EQ(manager->lastDecodeStats().detectedLanguage, "ja");

  // Without a prefix, the first decoded tag names the language.
  const auto plain = loaded();
  plain->setAppendTerminalPunctuation(true);
  plain->updateState([](Manager::State& s) {
    // The later ja tag is ignored; only the first decoded tag counts.
    s.accumulatedTokenIds = {testsupport::kMultilingualEnTag, 0, testsupport::kMultilingualJaTag, 1};
  });
  EXPECT_EQ(plain->finish(), "Hello world.");
  EXPECT_EQ(plain->lastDecodeStats().detectedLanguage, "en");
  EXPECT_EQ(plain->detectedLanguage(), "en");
}

TEST_F(MultilingualStreamingTest, AFailedTailKeepsItsPaddingAndTheTokensForTheRetry) {
  MultilingualStandIn standIn = frameless();
  // The encoder model is missing, so decoding the tail throws.
  standIn.encodedForm = testsupport::EncodedForm::missing;
  const auto manager = loaded(standIn);
  manager->appendAudio(*testsupport::floatBuffer(16000, {tone(kChunk / 2)}));
  manager->updateState([](Manager::State& s) { s.accumulatedTokenIds = {0}; });
  EXPECT_THROW(manager->finish(), ASRError);
  const auto s = manager->stateSnapshot();
  // The half chunk is already padded to a full chunk at offset 0, so a retry decodes the same
  // tail. The statistics stay at their defaults because no finish completed.
  EXPECT_EQ(s.audioBuffer.size(), static_cast<std::size_t>(kChunk));
  EXPECT_EQ(s.audioBufferOffset, 0);
  EXPECT_EQ(s.accumulatedTokenIds, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{}));
}

TEST(MultilingualTidyTest, FinishesTheTextByLanguage) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> language;
    const char* expected;
  };
  // The cases show several rules. Language codes match case-sensitively ("JA" gets a Latin
  // period), and a script suffix as in "zh-Hans" still counts. Existing terminal marks, including
  // … and ？, get no extra mark. Leading and trailing blanks are trimmed, including newlines, tabs
  // and U+3000. Capitalisation uses full case mapping (ß becomes SS). Text that is empty or only
  // blanks comes back unchanged.
  const Case cases[] = {
      {"latin", "hello world", "en", "Hello world."},
      {"japanese", "こんにちは", "ja", "こんにちは。"},
      {"chineseScript", "你好", "zh-Hans", "你好。"},
      {"upperCaseCode", "こんにちは", "JA", "こんにちは."},
      {"noLanguage", "hello", std::nullopt, "Hello."},
      {"blanksAroundAMark", " hi! ", "en", "Hi!"},
      {"ellipsis", "well…", "en", "Well…"},
      {"fullWidthQuestion", "なに？", "ja", "なに？"},
      {"fullCaseMapping", "ßtraße", "de", "SStraße."},
      {"newlinesAndIdeographicSpace", "\n\u3000ok\t", "en", "Ok."},
      {"blanksOnly", " \n\t ", "en", " \n\t "},
      {"empty", "", "en", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Manager::tidyTerminalPunctuation(c.text, c.language), c.expected);
  }
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
