#include "speech/ASR/LFM3Audio/LFM3AudioManager.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/speech/ASR/LFM3Audio/LFM3AudioManagerFixture.h"
#include "tests/support/ByteLevelBpeBuilder.h"

namespace tesselaudio {
namespace {

using namespace lfm3test;

class LFM3AudioManagerTrimTest : public LFM3AudioManagerFixture {
 protected:
  // The ids of the byte tokens that spell `text`.
  Ids bytesOf(const std::string& text) const {
    Ids ids;
    for (unsigned char byte : text) ids.push_back(tokenizer_->vocab().at(testsupport::byteLevelCharacter(byte)));
    return ids;
  }

  // Every segment or chunk answers `text`, byte by byte, then stops.
  void scriptText(const std::string& text) {
    const Ids ids = bytesOf(text);
    scriptSegments(ids.front(), Ids(ids.begin() + 1, ids.end()));
  }

  int segment_ = 0;
};

// The model writes the white space of the language it hears: a transcript is trimmed of every
// kind, not only ASCII's.
TEST_F(LFM3AudioManagerTrimTest, TrimsUnicodeWhiteSpaceAndNewlines) {
  struct Row {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Row rows[] = {
      {"ideographic spaces", "\u3000\u3000\u4eca\u65e5\u306f\u3000", "\u4eca\u65e5\u306f"},
      {"no-break space and line separator", "\u00a0hello\u2028", "hello"},
      {"next line and paragraph separator", "\u0085hello world\u2029", "hello world"},
      {"ASCII as before", " \thello\r\n", "hello"},
      {"inner white space stays", "\u3000a\u3000b\u3000", "a\u3000b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scriptText(row.text);
    EXPECT_EQ(manager_->transcribe(std::vector<float>(16000, 0.01f)).text, row.trimmed);
    manager_->startLiveTranscription();
    EXPECT_EQ(manager_->finishLiveTranscription(), row.trimmed);
  }
}

// A segment of white space only is empty, and is left out of the joined text.
TEST_F(LFM3AudioManagerTrimTest, ASegmentOfUnicodeWhiteSpaceIsLeftOut) {
  const Ids blank = bytesOf("\u3000\u00a0");
  const Ids hello = bytesOf("hello");
  model_->script = [&](std::size_t, const RecordingModel::Feed& feed) {
    if (feed.interleaved) {
      position_ = 0;
      segment_ += 1;
    }
    const Ids& text = segment_ == 2 ? blank : hello;
    return position_ < text.size() ? text[position_++] : kStop;
  };
  const auto result = manager_->transcribe(std::vector<float>(1200000, 0.01f));
  EXPECT_EQ(model_->count("reset"), 3);
  EXPECT_EQ(result.text, "hello hello");
}

}  // namespace
}  // namespace tesselaudio
