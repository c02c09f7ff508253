/*
 * Tests how LiveModel handles live recogniser results. It checks that volatile text is trimmed and
 * never stored, that final updates turn into stored sentences with their times, and that diarizer
 * turns give each sentence the speaker with the largest total overlap. TestModel exposes protected
 * members and records every task-extraction request. The fixture builds the model over temporary
 * folders and a shared ManualClock, then inserts a conversation and marks it live. A debounced
 * save shows up as a pending sleep on that clock and only happens when a test advances the clock.
 */
#include "app/Model/LiveModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/FileIO.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using Turn = devadevev::SpeakerDiarizer::Turn;
using Update = devadevev::LiveTranscriber::Update;
using Sentence = devadevev::LiveTranscriber::Sentence;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Non-finite times are fed in to check that they are stored as missing and never reach the saved
// file.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Feeds the model's live results by hand and records its requests for task extraction.
class TestModel : public LiveModel {
 public:
  using LiveModel::LiveModel;
  using LiveModel::apply;
  using LiveModel::insertSession;
  using LiveModel::setLiveID;
  using LiveModel::speaker;

  // Records the call before forwarding it, so tests can check which conversation was asked for,
  // whether it was live, and how many requests were made.
  void extractTasksIfNeeded(const QUuid& id, bool live) override {
    extractions.emplace_back(id, live);
    LiveModel::extractTasksIfNeeded(id, live);
  }

  // Holds requests in call order; a test that runs several cases clears it before each one.
  std::vector<std::pair<QUuid, bool>> extractions;
};

// A one-character segment whose times may be missing, for the speaker-judgement edge cases.
LiveSegment timed(std::optional<double> start, std::optional<double> end) {
  LiveSegment segment;
  segment.text = "文";
  segment.start = start;
  segment.end = end;
  return segment;
}

// A model over a temporary root with one conversation being recorded, as start() leaves it, on a
// hand-driven clock: a pending debounced save shows as a pending sleep.
class LiveResultsTest : public ::testing::Test {
 protected:
  // Pointing XDG_DATA_HOME at a temporary folder keeps anything the model reads or writes under
  // the data home out of the real one.
  LiveResultsTest() {
    setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    LiveModelServices services;
    services.clock = clock_;
    model_ = std::make_unique<TestModel>(root_.path(), services);
    // Runs events queued while the model was constructed before the test conversation is inserted.
    QCoreApplication::processEvents();
    VoiceSession live;
    live.title = "録音中";
    id_ = live.id;
    model_->insertSession(0, std::move(live));
    // The live id is set after insertion, so it names a conversation that exists.
    model_->setLiveID(id_);
  }
  // The model is reset first so that events it queues while being destroyed are processed while
  // app_ still exists.
  ~LiveResultsTest() override {
    model_.reset();
    QCoreApplication::processEvents();
  }

  TestModel& model() { return *model_; }
  const VoiceSession& live() const { return *model_->session(id_); }
  // The model's debounced save waits on the shared clock, so a pending sleep means a save is due.
  bool saveScheduled() const { return clock_->pendingSleeps() > 0; }
  // Lets the pending save happen and reads the conversation back from its file.
  VoiceSession savedCopy() {
    // Advancing by exactly the debounce lets the pending save write the file.
    clock_->advance(LiveModel::kSaveDebounceSeconds);
    return VoiceSession::fromJsonText(
        platform::readFile(SessionStore::inFolder(root_.path()).conversationFile(id_)));
  }

  // Appends one final result per sentence, as the recogniser delivers them.
  void addSegments(const std::vector<LiveSegment>& segments) {
    // Each segment is applied as its own final update, so each one judges its speaker, schedules a
    // save and asks for extraction.
    for (const LiveSegment& segment : segments) {
      Update update;
      update.isFinal = true;
      update.text = segment.text;
      update.sentences = {{segment.text, segment.start, segment.end}};
      model_->apply(update);
    }
  }

  // Declared before app_ because members are initialised in declaration order and QCoreApplication
  // keeps a reference to argc. Declaring app_ first also makes it the last member destroyed.
  int argc_ = 0;
  QCoreApplication app_{argc_, nullptr};
  testsupport::TemporaryFolder data_;
  testsupport::TemporaryFolder root_;
  // Shared with the model through its services, so advancing it here drives the model's timers.
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>();
  std::unique_ptr<TestModel> model_;
  QUuid id_;
};

TEST_F(LiveResultsTest, VolatileTextIsTrimmedAndNeverSaved) {
  // Update fields in order: text, start, end, isFinal, sentences.
  model().apply(Update{" \t会議\n", 0.5, 1.0, false, {}});
  EXPECT_EQ(model().volatileText(), "会議");
  // An ideographic space is trimmed as well, leaving an empty volatile text.
  model().apply(Update{"\u3000 \n", 0.5, 1.5, false, {}});
  EXPECT_EQ(model().volatileText(), "") << "an empty volatile text is taken as well";
  EXPECT_THAT(live().segments, IsEmpty());
  EXPECT_FALSE(saveScheduled());
  EXPECT_THAT(model().extractions, IsEmpty());
}

TEST_F(LiveResultsTest, FinalUpdateWithoutASentenceClearsTheLiveTextAndAsksForNothing) {
  const Update cases[] = {
      {"  \n ", 0, 1, true, {}},
      // Punctuation alone, as the recogniser's sentence list leaves it: empty.
      {"。", 0, 1, true, {}},
      {" ？！ ", 0, 1, true, {}},
  };
  for (const Update& update : cases) {
    SCOPED_TRACE(update.text);
    // A volatile text is set first, so each case shows that the final update clears it.
    model().apply(Update{"途中", 0, 1, false, {}});
    model().apply(update);
    EXPECT_EQ(model().volatileText(), "");
    EXPECT_THAT(live().segments, IsEmpty());
    EXPECT_FALSE(saveScheduled());
    EXPECT_THAT(model().extractions, IsEmpty());
  }
}

TEST_F(LiveResultsTest, FinalUpdatesBecomeSentencesWithTheirTimes) {
  struct Case {
    const char* name;
    Update update;
    std::vector<Sentence> expected;  // as stored: text, start, end
  };
  // The cases run one after another on the same conversation, so each checks only the segments it
  // appends after the count recorded before it.
  const Case cases[] = {
      {"no sentence list: the trimmed text with the update's times",
       Update{" 今日の議題です\n", 1.25, 2.5, true, {}},
       {{"今日の議題です", 1.25, 2.5}}},
      {"sentences in order with their own times",
       Update{"はい。いいえ。", 3, 5, true, {{"はい。", 3.0, 3.5}, {"いいえ。", 4.0, 5.0}}},
       {{"はい。", 3.0, 3.5}, {"いいえ。", 4.0, 5.0}}},
      {"missing times stay missing",
       Update{"時刻なし。", 6, 7, true, {{"時刻なし。", std::nullopt, std::nullopt}}},
       {{"時刻なし。", std::nullopt, std::nullopt}}},
      {"times that are not finite are stored as none",
       Update{"壊れた時刻。", 8, 9, true, {{"無限。", kInfinity, 9.0}, {"非数。", 8.0, kNaN}}},
       {{"無限。", std::nullopt, 9.0}, {"非数。", 8.0, std::nullopt}}},
      {"update times that are not finite as well",
       Update{"全体", -kInfinity, kNaN, true, {}},
       {{"全体", std::nullopt, std::nullopt}}},
  };
  // Turns cover the whole time line: every sentence with usable times gets speaker 1.
  model().apply(std::vector<Turn>{{1, 0.0, 100.0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = live().segments.size();
    model().extractions.clear();
    model().apply(c.update);
    EXPECT_EQ(model().volatileText(), "");
    ASSERT_EQ(live().segments.size(), before + c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const LiveSegment& made = live().segments[before + i];
      EXPECT_EQ(made.text, c.expected[i].text);
      EXPECT_EQ(made.start, c.expected[i].start);
      EXPECT_EQ(made.end, c.expected[i].end);
      // A speaker is expected only when both times survived; non-finite ones became missing and
      // cannot overlap a turn.
      const bool usable = made.start && made.end;
      EXPECT_EQ(made.speaker, usable ? std::optional<int>(1) : std::nullopt);
      EXPECT_FALSE(made.speakerLocked);
      EXPECT_FALSE(made.edited);
    }
    EXPECT_TRUE(saveScheduled());
    // Exactly one request per final update, for the live conversation with the live flag set.
    EXPECT_THAT(model().extractions, ElementsAre(Pair(id_, true)));
  }
  // Non-finite times never reach the file, which could not hold them.
  EXPECT_EQ(savedCopy(), live());
}

TEST_F(LiveResultsTest, UpdatesWithoutALiveConversationAreDropped) {
  // Only the live id is cleared; live() still reads the conversation through id_.
  model().setLiveID(std::nullopt);
  model().apply(Update{"遅れて届いた", 0, 1, false, {}});
  model().apply(Update{"遅れて届いた。", 0, 1, true, {}});
  EXPECT_EQ(model().volatileText(), "");
  EXPECT_THAT(live().segments, IsEmpty());
  EXPECT_FALSE(saveScheduled());
  EXPECT_THAT(model().extractions, IsEmpty());
}

TEST_F(LiveResultsTest, ALiveIDWithoutConversationStillAsksForSaveAndExtraction) {
  // A fresh id that matches no stored conversation.
  const QUuid gone = QUuid::createUuid();
  model().setLiveID(gone);
  model().apply(Update{"行き先なし。", 0, 1, true, {}});
  EXPECT_TRUE(saveScheduled());
  EXPECT_THAT(model().extractions, ElementsAre(Pair(gone, true)));
  clock_->advance(LiveModel::kSaveDebounceSeconds);
  // The save timer still fires, but no file appears for a conversation that does not exist.
  EXPECT_FALSE(fs::exists(SessionStore::inFolder(root_.path()).conversationFile(gone)));
}

// Worked example from the first case: the sentence runs from 1 to 3. Slot 0 overlaps from 1 to 2,
// which is 1.0, and slot 1 from 1.5 to 3, which is 1.5, so slot 1 wins. In the second case slot 0
// adds 0.6 + 0.6 = 1.2 and beats slot 1's 0.8. Slots from 0 to 3 are accepted, while -1, 4 and
// INT_MAX are ignored.
TEST(LiveSpeakerTest, LargestTotalOverlapWins) {
  struct Case {
    const char* name;
    LiveSegment segment;
    std::vector<Turn> turns;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"the longer overlap", timed(1.0, 3.0), {{0, 0.0, 2.0}, {1, 1.5, 4.0}}, 1},
      {"overlaps of one speaker add up", timed(1.0, 3.0), {{0, 1.0, 1.6}, {1, 1.6, 2.4}, {0, 2.4, 3.0}}, 0},
      {"a turn ending at the start does not count", timed(1.0, 3.0), {{0, 0.0, 1.0}}, std::nullopt},
      {"a turn starting at the end does not count", timed(1.0, 3.0), {{2, 3.0, 5.0}, {1, 2.9, 3.0}}, 1},
      {"ties go to the lowest slot", timed(1.0, 3.0), {{3, 1.0, 2.0}, {1, 2.0, 3.0}}, 1},
      {"ties go to the lowest slot in any order", timed(0.0, 2.0), {{2, 0.0, 1.0}, {0, 1.0, 2.0}}, 0},
      {"no turns", timed(1.0, 3.0), {}, std::nullopt},
      {"no start", timed(std::nullopt, 3.0), {{0, 0.0, 4.0}}, std::nullopt},
      {"no end", timed(1.0, std::nullopt), {{0, 0.0, 4.0}}, std::nullopt},
      {"start not before end", timed(3.0, 3.0), {{0, 0.0, 4.0}}, std::nullopt},
      {"reversed sentence", timed(3.0, 1.0), {{0, 0.0, 4.0}}, std::nullopt},
      {"a reversed turn names no one", timed(1.0, 3.0), {{0, 2.5, 1.5}}, std::nullopt},
      {"an empty turn names no one", timed(1.0, 3.0), {{0, 2.0, 2.0}}, std::nullopt},
      {"a reversed turn takes nothing away", timed(1.0, 3.0), {{1, 2.9, 1.5}, {1, 1.0, 1.8}, {0, 2.0, 2.6}}, 1},
      {"NaN turn times are ignored", timed(1.0, 3.0), {{0, kNaN, 2.0}, {1, 1.0, kNaN}, {2, 2.0, 2.5}}, 2},
      {"an endless turn covers the sentence", timed(1.0, 3.0), {{2, -kInfinity, kInfinity}, {1, 1.0, 2.9}}, 2},
      {"negative and large slots are no speakers", timed(1.0, 3.0),
       {{-1, 0.0, 4.0}, {4, 0.0, 4.0}, {std::numeric_limits<int>::max(), 0.0, 4.0}, {3, 2.0, 2.1}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // speaker is static, so it is judged without a model.
    EXPECT_EQ(TestModel::speaker(c.segment, c.turns), c.expected);
  }
}

TEST_F(LiveResultsTest, TurnsRejudgeUnlockedSentencesAndNeverClearASpeaker) {
  // The last sentence has no times and can never be given a speaker.
  addSegments({timed(0.0, 2.0), timed(2.0, 4.0), timed(4.0, 6.0), timed(6.0, 8.0), timed(std::nullopt, std::nullopt)});
  // Flushes the saves from adding, so the later checks see only what the edits and turns schedule.
  clock_->advance(LiveModel::kSaveDebounceSeconds);
  ASSERT_FALSE(saveScheduled());
  model().setSpeaker(live().segments[1].id, 3);     // locked by hand
  model().updateText(live().segments[2].id, "直した");  // edited, still unlocked
  clock_->advance(LiveModel::kSaveDebounceSeconds);

  // One turn from 0 to 8 covers every timed sentence.
  model().apply(std::vector<Turn>{{0, 0.0, 8.0}});
  EXPECT_EQ(live().segments[0].speaker, 0);
  EXPECT_EQ(live().segments[1].speaker, 3) << "a locked speaker stays";
  EXPECT_EQ(live().segments[2].speaker, 0) << "an edited sentence follows the turns";
  EXPECT_EQ(live().segments[3].speaker, 0);
  EXPECT_EQ(live().segments[4].speaker, std::nullopt);
  EXPECT_TRUE(saveScheduled());
  clock_->advance(LiveModel::kSaveDebounceSeconds);

  // Refined turns move one sentence and say nothing about the others, which keep theirs.
  model().apply(std::vector<Turn>{{2, 6.5, 8.0}});
  EXPECT_EQ(live().segments[0].speaker, 0);
  EXPECT_EQ(live().segments[3].speaker, 2);
  EXPECT_TRUE(saveScheduled());
  EXPECT_EQ(savedCopy(), live());

  // The same turns again, or turns that name nobody new, change and save nothing.
  model().apply(std::vector<Turn>{{2, 6.5, 8.0}});
  model().apply(std::vector<Turn>{});
  // Every turn here is unusable: reversed, a negative slot, a slot out of range, or NaN times.
  // None of them changes a speaker or schedules a save.
  model().apply(std::vector<Turn>{{0, 5.0, 4.0}, {-3, 0.0, 8.0}, {9, 0.0, 8.0}, {1, kNaN, kNaN}});
  EXPECT_FALSE(saveScheduled());
  EXPECT_EQ(live().segments[3].speaker, 2);
}

// Whatever the list, judging against the turns a search leaves must match judging against the
// whole list: sorted lists with long turns reaching over many sentences, equal starts, unusable
// turns anywhere in them, and unsorted lists.
TEST_F(LiveResultsTest, TurnsFoundBySearchJudgeAsTheWholeList) {
  // A fixed seed makes a failing trial reproducible from its trace number.
  std::mt19937 random(20261213);
  const auto uniform = [&random](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
  const auto chance = [&random](double p) { return std::bernoulli_distribution(p)(random); };
  std::vector<LiveSegment> sentences;
  // Sixty sentences, each 1.0 long with 0.1 gaps between them; for example i = 2 gives 2.2 to 3.2.
  for (int i = 0; i < 60; ++i) sentences.push_back(timed(i * 1.1, i * 1.1 + 1.0));
  for (int i = 0; i < 20; ++i) {
    const double start = uniform(-5.0, 75.0);
    sentences.push_back(timed(start, start + uniform(0.01, 12.0)));
  }
  sentences.push_back(timed(std::nullopt, 3.0));
  sentences.push_back(timed(5.0, 5.0));
  // Sentences with a missing start, zero length and infinite extent each name no one.
  sentences.push_back(timed(-kInfinity, kInfinity));
  addSegments(sentences);

  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<Turn> usable;
    const int count = std::uniform_int_distribution<int>(0, 60)(random);
    for (int i = 0; i < count; ++i) {
      // Starts are rounded to half seconds so that equal starts happen often. About 5% of turns
      // are open at the start and about 10% are long enough to reach over many sentences.
      const double start = chance(0.05) ? -kInfinity : std::round(uniform(-5.0, 80.0) * 2) / 2;
      const double length = chance(0.1) ? uniform(10.0, 60.0) : uniform(0.05, 3.0);
      usable.push_back({std::uniform_int_distribution<int>(0, 3)(random), start, chance(0.03) ? kInfinity : start + length});
    }
    // Every third trial leaves the turns unsorted, so a search over them must still judge
    // correctly.
    const bool sorted = trial % 3 != 0;
    if (sorted) {
      // Sorting is by start only; stable_sort keeps the generated order among equal starts.
      std::stable_sort(usable.begin(), usable.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
    }
    // Unusable turns anywhere: they name no one and must not break the order the search needs.
    std::vector<Turn> turns = usable;
    const Turn unusable[] = {{0, 5.0, 4.0}, {1, 3.0, 3.0}, {2, kNaN, 4.0}, {3, 1.0, kNaN}, {-1, 0.0, 9.0}, {4, 0.0, 9.0}};
    for (const Turn& turn : unusable) {
      // The insert position may equal the size, so unusable turns can also land at the end.
      if (chance(0.3)) turns.insert(turns.begin() + std::uniform_int_distribution<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(turns.size()))(random), turn);
    }

    const std::vector<LiveSegment> before = live().segments;
    model().apply(turns);
    ASSERT_EQ(live().segments.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      // The expectation judges against the full list. When nobody is named, the sentence keeps its
      // previous speaker, because turns never clear one.
      std::optional<int> expected = TestModel::speaker(before[i], turns);
      if (!expected) expected = before[i].speaker;
      EXPECT_EQ(live().segments[i].speaker, expected) << "sentence " << i << (sorted ? ", sorted turns" : "");
    }
  }
}

TEST_F(LiveResultsTest, TurnsAreStoredWhileIdleAndUsedByTheNextSentence) {
  addSegments({timed(0.0, 2.0)});
  clock_->advance(LiveModel::kSaveDebounceSeconds);
  model().setLiveID(std::nullopt);
  // With no live conversation the turns change no sentence and schedule no save, but the model
  // still keeps them.
  model().apply(std::vector<Turn>{{1, 0.0, 10.0}});
  EXPECT_EQ(live().segments[0].speaker, std::nullopt) << "nothing recorded, nothing judged";
  EXPECT_FALSE(saveScheduled());

  // Turns live until the next start empties them; a sentence made meanwhile is judged against them.
  model().setLiveID(id_);
  // The sentence from 3 to 4 lies inside the stored turn from 0 to 10, so it gets slot 1.
  model().apply(Update{"次の文", 3.0, 4.0, true, {}});
  EXPECT_EQ(live().segments[1].speaker, 1);
}

TEST_F(LiveResultsTest, ASentenceUsesTheTurnsAsTheyStandWhenItArrives) {
  model().apply(std::vector<Turn>{{0, 0.0, 2.0}});
  // The sentence is judged on arrival against the turn already stored, so it gets slot 0.
  model().apply(Update{"最初。", 0.5, 1.5, true, {}});
  EXPECT_EQ(live().segments[0].speaker, 0);
  // A later delivery judges it again, with the sentences just added.
  model().apply(std::vector<Turn>{{1, 0.0, 2.0}});
  // Replacing the turns judges the stored sentence again, and it moves to slot 1.
  EXPECT_EQ(live().segments[0].speaker, 1);
}

}  // namespace
}  // namespace veltovoice
