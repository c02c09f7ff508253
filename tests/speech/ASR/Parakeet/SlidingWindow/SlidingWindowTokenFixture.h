#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/ScriptedWindowDecoder.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowFixture.h"

namespace tesselaudio {

// The sliding-window world with words of its own in the stand-in vocabulary, recognisers over a
// scripted decoder, and token streams read to their end.
class SlidingWindowTokenFixture : public SlidingWindowFixture {
 protected:
  static constexpr int64_t kThe = 300, kCat = 301, kSat = 302, kWalk = 303, kIng = 304, kWe = 305, kHome = 306,
                           kCats = 307, kCuber = 308, kNetes = 309, kUbernetes = 310;

  static std::map<int64_t, std::string> words() {
    return {{kThe, "\u2581the"},     {kCat, "\u2581cat"},    {kSat, "\u2581sat"},   {kWalk, "\u2581walk"},
            {kIng, "ing"},           {kWe, "\u2581we"},      {kHome, "\u2581home"}, {kCats, "\u2581cats"},
            {kCuber, "\u2581cuber"}, {kNetes, "\u2581netes"}, {kUbernetes, "ubernetes"}};
  }

  struct Scripted {
    std::shared_ptr<SlidingWindowAsrManager> recogniser;
    std::shared_ptr<ScriptedWindowDecoder> decoder;
  };
  // A recogniser whose windows decode as `windows`, in turn.
  Scripted scripted(std::vector<ScriptedWindowDecoder::Window> windows,
                    SlidingWindowAsrConfig config = SlidingWindowAsrConfig::default_()) {
    auto decoder = std::make_shared<ScriptedWindowDecoder>(manager(load(AsrModelVersion::v3, script(), false, words())),
                                                           std::move(windows));
    auto recogniser = SlidingWindowAsrManager::make(std::move(config));
    recogniser->loadModels(decoder);
    return {recogniser, decoder};
  }

  // Everything a token stream delivers up to its end, and the error it ended with.
  struct Delivered {
    std::vector<SlidingWindowTokenUpdate> updates;
    std::exception_ptr error;
  };
  static Delivered drain(SlidingWindowAsrManager::TokenStream& stream) {
    Delivered delivered;
    try {
      while (auto update = stream.receive()) delivered.updates.push_back(std::move(*update));
    } catch (...) {
      delivered.error = std::current_exception();
    }
    return delivered;
  }

  // The case of a SlidingWindowTokenStreamError, none for another end.
  static std::optional<SlidingWindowTokenStreamError::Case> tokenErrorOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
      std::rethrow_exception(error);
    } catch (const SlidingWindowTokenStreamError& e) {
      return e.errorCase();
    } catch (...) {
      return std::nullopt;
    }
  }
  static bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  // The updates published so far.
  static std::vector<SlidingWindowTranscriptionUpdate> drainUpdates(SlidingWindowAsrManager::UpdateStream& updates) {
    std::vector<SlidingWindowTranscriptionUpdate> out;
    while (auto update = updates.tryReceive()) out.push_back(std::move(*update));
    return out;
  }

  // The list a consumer rebuilds from the revisions.
  static std::vector<int64_t> rebuilt(const std::vector<SlidingWindowTokenUpdate>& updates) {
    std::vector<int64_t> list;
    for (const auto& update : updates) {
      list.resize(static_cast<size_t>(update.revision.retainedTokenCount));
      for (const auto& token : update.tokens) list.push_back(token.tokenId);
    }
    return list;
  }
};

}  // namespace tesselaudio
