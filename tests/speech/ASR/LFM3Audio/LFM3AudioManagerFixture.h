/*
 * Shared scaffolding for the LFM3AudioManager tests: a language model that logs every prepare,
 * reset and feed call and answers feeds from a script the test can replace, a one-shot gate that
 * holds one thread until another releases it, and a fixture that builds a manager from an encoder
 * with three functions, a small tokenizer and that model. A test sets `script` or `before` on the
 * model, drives the manager, then reads back `feeds()` and `events()` to check what was fed, in
 * which order and with which suppressed ids.
 */
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/LFM3Audio/LFM3AudioConfig.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioLanguageModel.h"
#include "speech/ASR/LFM3Audio/LFM3AudioManager.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "tests/support/Lfm3PackBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio::lfm3test {

using Ids = std::vector<std::int32_t>;

inline constexpr std::int32_t kPlaceholder = 125031;
inline constexpr std::int32_t kEndOfChunk = 125014;
inline constexpr std::int32_t kStop = 124900;

// Samples that make exactly `frames` log-mel frames in a live stream.
inline std::vector<float> framesOfAudio(int frames) {
  // The first frame takes 400 samples and each further frame 160 more, so 96 frames need 400 + 95
  // * 160 = 15600 samples, and one sample fewer yields only 95 frames.
  return std::vector<float>(static_cast<size_t>(400 + (frames - 1) * 160), 0.01f);
}

// Records every call and answers feeds from a script; can fail or block a chosen feed.
class RecordingModel : public LFM3AudioLanguageModel {
 public:
  // A copy of what one feed call received; `audioRows` counts whole rows of 2048 floats in the
  // interleaved audio.
  struct Feed {
    bool interleaved = false;
    Ids ids;
    std::size_t audioRows = 0;
    std::set<std::int32_t> suppress;
  };

  // The answer to feed number `index` (from 0).
  std::function<std::int32_t(std::size_t index, const Feed& feed)> script = [](std::size_t, const Feed&) {
    // With the default script, generation ends on the first answer of every segment or chunk.
    return kStop;
  };
  // Run before feed number `index` is answered; may throw or block.
  std::function<void(std::size_t index)> before;

  // Only logs the row count, for example "prepare 13", so tests can compare exact event lists.
  void prepare(int rows) override {
    std::lock_guard lock(mutex_);
    events_.push_back("prepare " + std::to_string(rows));
  }
  void reset() override {
    std::lock_guard lock(mutex_);
    events_.push_back("reset");
  }
  // Records the feed under the lock, then runs `before` and `script` outside it. A blocked
  // `before` therefore never stops other threads from reading `feeds()` or `events()`.
  LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override {
    Feed feed;
    feed.suppress = want.suppress;
    if (const auto* tokens = std::get_if<LFM3AudioRows::Tokens>(&rows.value)) {
      feed.ids = tokens->ids;
    } else {
      const auto& mixed = std::get<LFM3AudioRows::Interleaved>(rows.value);
      feed.interleaved = true;
      feed.ids = mixed.tokens;
      // Integer division: 24576 audio floats give 12 rows.
      feed.audioRows = mixed.audio.size() / 2048;
    }
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      // The index counts every feed since this model was built, interleaved or not, and is never
      // reset by reset().
      index = feeds_.size();
      feeds_.push_back(feed);
      events_.push_back("feed");
    }
    // Runs after the feed is logged, so a thread waiting at a gate here already sees its feed
    // recorded. If it throws, the exception leaves feed() before the script answers.
    if (before) before(index);
    return {script(index, feed), {}};
  }

  // Returns a copy, so callers can read it while other threads keep feeding.
  std::vector<Feed> feeds() const {
    std::lock_guard lock(mutex_);
    return feeds_;
  }
  std::vector<Feed> interleavedFeeds() const {
    std::vector<Feed> all;
    for (const auto& f : feeds())
      if (f.interleaved) all.push_back(f);
    return all;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& event) const {
    const auto all = events();
    return static_cast<int>(std::count(all.begin(), all.end(), event));
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Feed> feeds_;
  std::vector<std::string> events_;
};

// A gate one thread waits at until another opens it.
class Gate {
 public:
  // Marks arrival and notifies before it waits, so a waitArrived() in another thread returns once
  // this thread has reached the gate. Once opened, the gate stays open.
  void waitOpen() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void waitArrived() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// A manager on the stand-in encoder (rows of 2048 zeros), a small tokenizer and the recording model.
class LFM3AudioManagerFixture : public ::testing::Test {
 protected:
  // The three encoder functions share one bundle and are selected by the names "n12", "n96" and
  // "n375". vocab().at throws if the tokenizer lacks one of the three looked-up tokens.
  void SetUp() override {
    testsupport::Lfm3PackBuilder pack(folder_.path());
    const auto bundle = pack.writeEncoder({12, 96, 375}, std::vector<float>(2048, 0.0f));
    const auto tokenizer = pack.writeTokenizer();
    models_.tokenizerURL = tokenizer;
    for (int key : {12, 96, 375}) {
      platform::MLModelConfiguration configuration;
      configuration.functionName = "n" + std::to_string(key);
      models_.encoder[key] = std::make_shared<platform::MLModel>(bundle, configuration);
    }
    model_ = std::make_shared<RecordingModel>();
    manager_ = std::make_unique<LFM3AudioManager>(models_, model_);
    tokenizer_ = std::make_unique<LFM3AudioTokenizer>(tokenizer);
    hello_ = tokenizer_->vocab().at("hello");
    world_ = tokenizer_->vocab().at("\u0120world");
    space_ = tokenizer_->vocab().at("\u0120");
  }

  // Answers the first feed after every reset with `first`, then the ids of `rest` in turn, then kStop.
  void scriptSegments(std::int32_t first, Ids rest = {}) {
    // Each interleaved feed starts a segment or chunk, so it rewinds `position_` and answers
    // `first`. The token feeds that follow walk `rest`. For first = hello and rest = {world,
    // kEndOfChunk}, the answers are hello, world, kEndOfChunk, then kStop for any further feed.
    model_->script = [this, first, rest](std::size_t, const RecordingModel::Feed& feed) {
      if (feed.interleaved) {
        position_ = 0;
        return first;
      }
      return position_ < rest.size() ? rest[position_++] : kStop;
    };
  }

  // Builds the ids an offline segment is expected to feed: the encoded prompt prefix, one
  // kPlaceholder for each audio row, then the encoded suffix.
  Ids prompt(const std::optional<std::string>& language, std::size_t rows) {
    const auto parts = LFM3AudioConfig::asrPrompt(language);
    Ids ids = tokenizer_->encode(parts.prefix);
    ids.insert(ids.end(), rows, kPlaceholder);
    const auto suffix = tokenizer_->encode(parts.suffix);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    return ids;
  }

  // The ids of a live chunk: `head`, followed by one kPlaceholder for each audio row, 12 by
  // default.
  static Ids chunkIds(Ids head, std::size_t rows = 12) {
    head.insert(head.end(), rows, kPlaceholder);
    return head;
  }

  testsupport::TemporaryFolder folder_;
  LFM3AudioModels models_;
  std::shared_ptr<RecordingModel> model_;
  std::unique_ptr<LFM3AudioManager> manager_;
  std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
  std::int32_t hello_ = 0, world_ = 0, space_ = 0;
  // Shared by the scripts that scriptSegments installs; only the model's feed thread reads or
  // advances it.
  std::size_t position_ = 0;
};

}  // namespace tesselaudio::lfm3test
