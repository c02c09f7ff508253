#include "speech/Diarizer/Clustering/SpeakerManager.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/speech/Diarizer/Clustering/SpeakerManagerFixture.h"

namespace tesselaudio {
namespace {

using Level = platform::SystemLog::Level;
using SpeakerManagerNonFiniteTest = SpeakerManagerFixture;

constexpr const char* kRefused = "Embedding holds values that are not finite; no speaker assigned";

// Such an embedding would be stored as a speaker whose distance to everything is NaN: it could
// never match again and would use up an id.
TEST_F(SpeakerManagerNonFiniteTest, RefusesAnEmbeddingThatIsNotFinite) {
  struct Case {
    const char* name;
    std::size_t index;
    float value;
  };
  const Case cases[] = {
      {"NaN", 3, std::numeric_limits<float>::quiet_NaN()},
      {"positive infinity", 0, std::numeric_limits<float>::infinity()},
      {"negative infinity at the end", SpeakerManager::embeddingSize - 1, -std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Embedding embedding = direction(0.6f);
    embedding[c.index] = c.value;
    EXPECT_FALSE(manager_.assignSpeaker(embedding, 5.0f).has_value());
  }
  EXPECT_EQ(manager_.speakerCount(), 0u);
  EXPECT_EQ(manager_.nextSpeakerId(), 1);
  EXPECT_EQ(messages(Level::error), std::vector<std::string>(3, kRefused));

  // A stored speaker is not touched by one either, and the next good embedding gets the first id.
  const auto first = manager_.assignSpeaker(direction(0.6f), 5.0f);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "1");
  Embedding broken = direction(0.6f);
  broken[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(manager_.assignSpeaker(broken, 5.0f).has_value());
  EXPECT_EQ(manager_.getSpeaker("1")->currentEmbedding, first->currentEmbedding);
  EXPECT_EQ(manager_.getSpeaker("1")->updateCount, first->updateCount);
  EXPECT_EQ(manager_.nextSpeakerId(), 2);
}

}  // namespace
}  // namespace tesselaudio
