// The crash-safe form of the AAC writer: what a process killed while writing leaves behind, the
// ordinary file close() makes, and the rewrite of a cut-off file.
#include "platform/audio/FragmentedAac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/audio/AacFileWriter.h"
#include "platform/audio/AudioError.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::DecodedAudio;

constexpr std::size_t kRate = 48000;

// Returns bare file names, sorted so that comparisons do not depend on the directory's iteration
// order. The tests use it to check that a rewrite leaves no extra file behind.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FragmentedAacTest : public ::testing::Test {
 protected:
  // A sweep, so that a decoded stretch matches the source at one offset only.
  static std::vector<float> source(double seconds) {
    // A sweep from 200 to 6000 Hz at kRate. For example, 6.5 s gives 312000 samples.
    return testsupport::chirp(200, 6000, kRate, static_cast<std::size_t>(seconds * kRate));
  }

  // Expects `decoded` to hold `source` from its first sample on, as an ordinary file plays it.
  static void expectSourceFromTheStart(const DecodedAudio& decoded, const std::vector<float>& source) {
    ASSERT_EQ(decoded.channels.size(), 1u);
    const std::vector<float>& samples = decoded.channels[0];
    // Requires more than a tenth of a second, that is 4800 samples.
    ASSERT_GT(samples.size(), kRate / 10);
    // Offset 0 means nothing comes before the source, so no encoder priming is heard.
    EXPECT_EQ(testsupport::leadingOffset(samples, source), 0u);
    const std::size_t count = std::min(samples.size(), source.size());
    // Compares only over the shorter of the two lengths.
    EXPECT_GT(testsupport::correlation(samples, 0, source, 0, count), 0.99);
  }

  testsupport::TemporaryFolder folder_;
};

TEST_F(FragmentedAacTest, FileCutOffWhileWritingDecodesUpToItsLastWholeFragment) {
  const std::vector<float> signal = source(6.5);
  const fs::path cut = folder_ / "cut.m4a";
  testsupport::writeCutOffRecording(cut, signal);

  EXPECT_TRUE(FragmentedAac::isCrashSafeForm(cut));
  const std::string boxes = testsupport::topLevelBoxTypes(cut);
  // The box list is checked with starts_with, so more moof/mdat pairs may follow the five listed.
  EXPECT_TRUE(boxes.starts_with("ftyp moov moof mdat moof mdat moof mdat moof mdat moof mdat")) << boxes;

  // A plain decoder plays the encoder's priming first, then the source.
  const DecodedAudio decoded = testsupport::readAudioFile(cut);
  const std::vector<float>& samples = decoded.channels.at(0);
  // lead counts the priming samples that come before the source starts.
  const std::size_t lead = testsupport::leadingOffset(samples, signal);
  // 6.5 s were written and at least 5 s must follow the lead, so no more than 1.5 s may be
  // missing.
  ASSERT_GE(samples.size(), lead + 5 * kRate) << "more than 1.5 s lost";
  EXPECT_GT(testsupport::correlation(samples, lead, signal, 0, samples.size() - lead), 0.99);
}

TEST_F(FragmentedAacTest, ClosedFileIsAnOrdinaryMp4WithItsExactLength) {
  struct Case {
    const char* name;
    std::size_t frames;
  };
  // The cases are 3 × 48000 + 777 = 144777 frames, 12000 frames and 0 frames.
  const Case cases[] = {
      {"several fragments, a short last frame", 3 * kRate + 777},
      {"less than one fragment", kRate / 4},
      {"nothing written", 0},
  };
  // 3.1 s gives 148800 samples, enough to cover the largest case.
  const std::vector<float> sweep = source(3.1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / "closed.m4a";
    const std::vector<float> signal(sweep.begin(), sweep.begin() + static_cast<std::ptrdiff_t>(c.frames));
    AacFileWriter writer(path, {48000, 1, 96000, true});
    // With 0 frames, write is never called, so close runs on a writer that got no audio.
    if (c.frames > 0) writer.write(*testsupport::floatBuffer(48000, {signal}));
    writer.close();

    EXPECT_FALSE(FragmentedAac::isCrashSafeForm(path));
    EXPECT_EQ(testsupport::majorBrand(path), "M4A ");
    // After close, even an empty recording is in ordinary form, with the header and index before
    // the data.
    EXPECT_EQ(testsupport::topLevelBoxTypes(path), "ftyp moov mdat");
    // A file without audio frames has no stream a decoder takes, written in any form.
    if (c.frames > 0) {
      const DecodedAudio decoded = testsupport::readAudioFile(path);
      EXPECT_EQ(decoded.sampleRate, 48000);
      // The decoded length must match the input exactly, including a last frame of 777 samples.
      EXPECT_EQ(decoded.length, static_cast<std::int64_t>(c.frames));
      expectSourceFromTheStart(decoded, signal);
    }
    // Nothing of the rewrite is left beside it.
    EXPECT_EQ(entriesOf(folder_.path()), std::vector<std::string>{"closed.m4a"});
    // Every case reuses the same path, so removing the file here keeps the next case's folder
    // check exact.
    fs::remove(path);
  }
}

TEST_F(FragmentedAacTest, RewriteKeepsEveryWholeFragmentWhereverTheFileWasCut) {
  const std::vector<float> signal = source(4.3);
  const fs::path whole = folder_ / "whole.m4a";
  testsupport::writeCutOffRecording(whole, signal);
  const std::string bytes = testsupport::fileBytes(whole);
  std::vector<std::size_t> fragments;  // where each 'moof' box begins
  for (const testsupport::Box& box : testsupport::topLevelBoxes(whole)) {
    if (box.type == "moof") fragments.push_back(box.offset);
  }
  // At least four fragments are needed so that the cuts before the last fragment still keep whole
  // ones.
  ASSERT_GE(fragments.size(), 4u);
  const std::size_t lastMoof = fragments.back();

  struct Case {
    const char* name;
    std::size_t size;
    double atLeastSeconds;
  };
  // A whole file of 4.3 s keeps at least 3 s. Cutting into the last fragment's audio or index, or
  // right at its start, drops that fragment but keeps at least 2 s. Cutting at the first moof
  // leaves only the header and 0 s.
  const Case cases[] = {
      {"after a whole fragment", bytes.size(), 3.0},
      {"inside the last fragment's audio", bytes.size() - 100, 2.0},
      {"inside the last fragment's index", lastMoof + 20, 2.0},
      {"right before the last fragment", lastMoof, 2.0},
      {"header only", fragments.front(), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / "cut.m4a";
    // Each case writes a fresh prefix over cut.m4a; whole.m4a is left as it was.
    testsupport::writeBytes(path, bytes.substr(0, c.size));

    // Returns the number of seconds the rewritten file holds.
    const double seconds = FragmentedAac::rewriteInOrdinaryForm(path);
    EXPECT_GE(seconds, c.atLeastSeconds);
    EXPECT_FALSE(FragmentedAac::isCrashSafeForm(path));
    EXPECT_EQ(testsupport::topLevelBoxTypes(path), "ftyp moov mdat");
    if (seconds > 0) {
      const DecodedAudio decoded = testsupport::readAudioFile(path);
      // The seconds are converted back to frames with rounding. For example, 3.0 s gives 144000.5,
      // which the cast truncates to 144000.
      EXPECT_EQ(decoded.length, static_cast<std::int64_t>(seconds * kRate + 0.5));
      expectSourceFromTheStart(decoded, signal);
    }
    EXPECT_EQ(entriesOf(folder_.path()), (std::vector<std::string>{"cut.m4a", "whole.m4a"}));
  }
}

TEST_F(FragmentedAacTest, FileThatCannotBeReadIsLeftAsItIs) {
  const fs::path good = folder_ / "good.m4a";
  testsupport::writeCutOffRecording(good, source(2.5));
  const std::string bytes = testsupport::fileBytes(good);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Index at(1) is the box after ftyp. Cutting 40 bytes into it leaves an index that cannot be
  // read. The second case keeps 28 header bytes and follows them with filler.
  const Case cases[] = {
      {"index cut short", bytes.substr(0, testsupport::topLevelBoxes(good).at(1).offset + 40)},
      {"our header, then noise", bytes.substr(0, 28) + std::string(5000, '\x5a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / "broken.m4a";
    testsupport::writeBytes(path, c.bytes);
    // Both damaged files are still taken for the crash-safe form, so the rewrite is attempted.
    EXPECT_TRUE(FragmentedAac::isCrashSafeForm(path));
    try {
      FragmentedAac::rewriteInOrdinaryForm(path);
      ADD_FAILURE() << "rewrote a file without a readable index";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.code(), AudioError::cannotOpen);
      // The error's description must name the file's path.
      EXPECT_NE(e.description().find(path.string()), std::string::npos) << e.description();
    }
    // A failed rewrite must leave the bytes exactly as they were and leave no side file behind.
    EXPECT_EQ(testsupport::fileBytes(path), c.bytes);
    EXPECT_EQ(entriesOf(folder_.path()), (std::vector<std::string>{"broken.m4a", "good.m4a"}));
  }
}

TEST_F(FragmentedAacTest, OnlyOurCrashSafeFilesAreTakenForOne) {
  const fs::path ordinary = folder_ / "ordinary.m4a";
  testsupport::writeAac(ordinary, 48000, {source(0.5)});
  // The explicit length 8 keeps the leading NUL bytes, which would otherwise end the string.
  testsupport::writeBytes(folder_ / "short", std::string("\0\0\0\x1c" "ftyp", 8));
  testsupport::writeBytes(folder_ / "text.m4a", "just some text, long enough");
  // The list also holds a path that does not exist and the folder itself. Each must give false; a
  // throw would fail the test.
  for (const fs::path& path : {ordinary, folder_ / "short", folder_ / "text.m4a", folder_ / "missing.m4a",
                               folder_.path()}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(FragmentedAac::isCrashSafeForm(path));
  }
}

}  // namespace
}  // namespace platform
