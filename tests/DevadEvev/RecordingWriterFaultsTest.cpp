#include "DevadEvev/RecordingWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/AacFileWriter.h"
#include "platform/audio/FragmentedAac.h"
#include "platform/audio/PcmBuffer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/FailingDisk.h"
#include "tests/support/TemporaryFolder.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;
using Kind = RecordingWriter::Trouble::Kind;

constexpr double kRate = 48000;
constexpr std::size_t kTap = 4096;
constexpr double kFrame = 1024 / kRate;  // one encoder frame

// Where a burst begins: a loud 10 ms window after at least 100 ms of quiet (seconds).
std::vector<double> onsets(const std::vector<float>& samples) {
  const std::size_t window = static_cast<std::size_t>(kRate / 100);
  std::vector<double> found;
  int quiet = 10;
  for (std::size_t begin = 0; begin + window <= samples.size(); begin += window) {
    const bool loud = testsupport::rms(samples, begin, begin + window) > 0.03;
    if (loud && quiet >= 10) found.push_back(double(begin) / kRate);
    quiet = loud ? 0 : quiet + 1;
  }
  return found;
}

// A burst of 0.2 s every second from 0.3 s on, for `seconds` (whole tap buffers).
std::vector<float> burstEverySecond(std::size_t buffers) {
  const double seconds = double(buffers * kTap) / kRate;
  std::vector<double> starts;
  for (double at = 0.3; at + 0.2 < seconds; at += 1.0) starts.push_back(at);
  std::vector<float> track = testsupport::bursts(kRate, seconds, starts, 0.2);
  track.resize(buffers * kTap);
  return track;
}

std::vector<double> burstTimes(std::size_t buffers) { return onsets(burstEverySecond(buffers)); }

struct Troubles {
  std::mutex mutex;
  std::vector<RecordingWriter::Trouble> seen;
  RecordingWriter::TroubleHandler handler() {
    return [this](const RecordingWriter::Trouble& trouble) {
      std::scoped_lock lock(mutex);
      seen.push_back(trouble);
    };
  }
  std::vector<Kind> kinds() {
    std::scoped_lock lock(mutex);
    std::vector<Kind> all;
    for (const auto& t : seen) all.push_back(t.kind);
    return all;
  }
};

void append(RecordingWriter& writer, const std::vector<float>& track, std::size_t from, std::size_t to) {
  for (std::size_t b = from; b < to; ++b) {
    writer.append(*testsupport::floatBuffer(
        kRate, {std::vector<float>(track.begin() + long(b * kTap), track.begin() + long((b + 1) * kTap))}));
  }
}

// Waits until the writer has taken `frames` frames in all.
void waitForWriter(const RecordingWriter& writer, std::int64_t frames) {
  while (writer.framesWritten() < frames) std::this_thread::yield();
}

// Where the disk refuses the recording: while fragments are written, at the end (the last fragment
// and the index), or only the rewrite in the ordinary form.
struct FaultCase {
  const char* name;
  int error;
  int failAtWrite;      // of the recording file; 0: only when the recording stops
  int refusals;         // then the disk takes writes again; -1: not before the end
  bool onlyTheRewrite;  // the recording file itself is never refused
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class RecordingWriterFaultsTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  fs::path url() const { return folder_ / "0A1B2C3D-0000-4000-8000-00000000000F.m4a"; }
  testsupport::TemporaryFolder folder_;
};

TEST_P(RecordingWriterFaultsTest, TheFileStaysWholeAndHoldsWhatItsLengthSays) {
  const FaultCase& c = GetParam();
  constexpr std::size_t kBuffers = 141;  // 12 s
  const std::vector<float> track = burstEverySecond(kBuffers);
  testsupport::FailingDisk disk(c.error);
  if (c.onlyTheRewrite) disk.limitTo([url = url()](const fs::path& file) { return file != url; });
  if (c.failAtWrite > 0) disk.fillAtWrite(c.failAtWrite, c.refusals);
  Troubles troubles;
  double seconds = 0;
  {
    RecordingWriter writer(url(), disk.write());
    writer.setOnTrouble(troubles.handler());
    append(writer, track, 0, kBuffers);
    waitForWriter(writer, std::int64_t(kBuffers * kTap));
    if (c.failAtWrite == 0) disk.fill();
    seconds = writer.finish();
    EXPECT_EQ(writer.finish(), seconds);
  }
  EXPECT_GT(disk.refused(), 0);
  const double given = double(kBuffers * kTap) / kRate;

  if (c.refusals > 0) {
    // Held and written once the disk took writes again: nothing is missing.
    EXPECT_EQ(troubles.kinds(), (std::vector<Kind>{Kind::failing, Kind::resumed}));
    EXPECT_EQ(troubles.seen[0].error, c.error);
    EXPECT_EQ(troubles.seen[1].lostSeconds, 0);
    EXPECT_DOUBLE_EQ(seconds, given);
    EXPECT_FALSE(platform::FragmentedAac::isCrashSafeForm(url()));
  } else if (c.onlyTheRewrite) {
    // All audio is on disk in the crash-safe form, which the next start mends.
    EXPECT_TRUE(troubles.kinds().empty());
    EXPECT_DOUBLE_EQ(seconds, given);
    EXPECT_TRUE(platform::FragmentedAac::isCrashSafeForm(url()));
  } else {
    // What was held never reached the disk: the file ends with the last whole fragment.
    const std::vector<Kind> expected =
        c.failAtWrite > 0 ? std::vector<Kind>{Kind::failing, Kind::closed} : std::vector<Kind>{Kind::closed};
    ASSERT_EQ(troubles.kinds(), expected);
    EXPECT_EQ(troubles.seen.back().error, c.error);
    EXPECT_NEAR(troubles.seen.back().lostSeconds, given - seconds, 1e-9);
    EXPECT_GT(seconds, c.failAtWrite > 0 ? 2.0 : given - 2.5);
    EXPECT_LT(seconds, c.failAtWrite > 0 ? 8.0 : given);
    EXPECT_TRUE(platform::FragmentedAac::isCrashSafeForm(url()));
  }
  if (platform::FragmentedAac::isCrashSafeForm(url())) {
    EXPECT_NEAR(platform::FragmentedAac::rewriteInOrdinaryForm(url()), seconds, kFrame);
  }

  const testsupport::DecodedAudio audio = testsupport::readAudioFile(url());
  EXPECT_NEAR(double(audio.length) / kRate, seconds, kFrame);
  ASSERT_EQ(audio.channels.size(), 1u);
  EXPECT_NEAR(double(audio.channels[0].size()) / kRate, seconds, kFrame);
  std::vector<double> expected = burstTimes(kBuffers);
  std::erase_if(expected, [&](double at) { return at + 0.2 > seconds; });
  const std::vector<double> found = onsets(audio.channels[0]);
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NEAR(found[i], expected[i], 0.011) << i;
}

INSTANTIATE_TEST_SUITE_P(
    WhereTheDiskFails, RecordingWriterFaultsTest,
    ::testing::Values(FaultCase{"fragmentFullForAWhile", ENOSPC, 3, 4, false},
                      FaultCase{"fragmentFailingForAWhile", EIO, 5, 3, false},
                      FaultCase{"lastFragmentAndIndex", ENOSPC, 0, -1, false},
                      FaultCase{"fromAFragmentToTheEnd", EDQUOT, 6, -1, false},
                      FaultCase{"rewriteInTheOrdinaryForm", ENOSPC, 0, -1, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Past the bound of held audio the stretch is dropped; once the disk takes writes again, silence
// stands in for it and what follows keeps its time.
TEST(AacFileWriterHeldBoundTest, ADroppedStretchBecomesSilenceAndLaterAudioKeepsItsTime) {
  testsupport::TemporaryFolder folder;
  const fs::path path = folder / "bounded.m4a";
  constexpr std::size_t kBuffers = 235;  // 20 s
  const std::vector<float> track = burstEverySecond(kBuffers);
  testsupport::FailingDisk disk;
  platform::AacFileWriter::Settings settings{kRate, 1, 96000, true, disk.write(), 2};
  platform::AacFileWriter writer(path, settings);
  const auto buffer = [&](std::size_t b) {
    return testsupport::floatBuffer(
        kRate, {std::vector<float>(track.begin() + long(b * kTap), track.begin() + long((b + 1) * kTap))});
  };
  std::size_t b = 0;
  for (; b < 36; ++b) writer.write(*buffer(b));  // about 3 s on disk
  disk.fill();
  std::optional<std::size_t> firstDropped;
  for (; b < 141; ++b) {  // 9 s refused: 2 s held, the rest dropped
    writer.write(*buffer(b));
    if (!firstDropped && writer.framesLost() > 0) firstDropped = b;
  }
  EXPECT_EQ(writer.writeFailure(), ENOSPC);
  disk.free();
  for (; b < kBuffers; ++b) writer.write(*buffer(b));
  EXPECT_EQ(writer.writeFailure(), 0);
  writer.close();

  const double given = double(kBuffers * kTap) / kRate;
  const double lost = double(writer.framesLost()) / kRate;
  EXPECT_DOUBLE_EQ(double(writer.framesInFile()) / kRate, given);
  EXPECT_NEAR(lost, 9.0 - 2.0, 1.2);
  ASSERT_TRUE(firstDropped.has_value());
  const double gapStart = double(*firstDropped * kTap) / kRate;
  const double gapEnd = gapStart + lost;

  const testsupport::DecodedAudio audio = testsupport::readAudioFile(path);
  EXPECT_NEAR(double(audio.channels.at(0).size()) / kRate, given, kFrame);
  // The bursts of the dropped stretch are gone; every other one is where it was.
  const auto nearTheGap = [&](double at) { return at > gapStart - 0.3 && at < gapEnd + 0.3; };
  std::vector<double> found = onsets(audio.channels[0]);
  std::vector<double> expected = burstTimes(kBuffers);
  std::erase_if(found, nearTheGap);
  std::erase_if(expected, nearTheGap);
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NEAR(found[i], expected[i], 0.011) << i;
  const auto first = std::size_t((gapStart + 0.05) * kRate);
  const auto last = std::size_t((gapEnd - 0.05) * kRate);
  EXPECT_LT(testsupport::rms(audio.channels[0], first, last), 1e-4);
}

}  // namespace
}  // namespace devadevev
