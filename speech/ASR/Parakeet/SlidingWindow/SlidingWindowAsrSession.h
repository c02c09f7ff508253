#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "speech/ASR/Parakeet/Streaming/StreamingModelVariant.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSource.h"

namespace tesselaudio {

class SlidingWindowAsrManager;
class StreamingAsrManager;

// Keeps one recogniser of each kind per audio source: a sliding-window stream (all streams share
// one Parakeet v3 model set that the session loads once) and a streaming engine made from a
// StreamingModelVariant (each engine loads its own models). It only creates, hands out, removes
// and finally clears them; the caller feeds each recogniser itself.
//
// Safe from any thread. The tables are guarded by a mutex that is never held while models are
// fetched or loaded, a stream starts, or a recogniser is cancelled or reset. Creation is
// serialised per source and kind: a second createStream() (or createEngine()) for a source whose
// creation is in progress waits for it and returns the same recogniser, and overlapping
// loadModels() calls load the shared set once.
//
//   SlidingWindowAsrSession session;
//   auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::default_());
//   auto engine = session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::system);
//   ...
//   session.cleanup();
class SlidingWindowAsrSession {
 public:
  using StreamTable = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;
  using EngineTable = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

  // Empty tables, no models. Logs "Created new SlidingWindowAsrSession".
  SlidingWindowAsrSession();
  // Releases the tables and the model set without logging, cancelling or resetting anything.
  ~SlidingWindowAsrSession();
  SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
  SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

  // Fetches the Parakeet v3 set (int8 encoder on CPU and Neural Engine) into the default models
  // folder when files are missing and loads it, unless a set is loaded already. Waits for a load
  // in progress instead of starting another. Throws the errors of AsrModels::download and
  // AsrModels::load unchanged (the session then stays without models and a later call tries
  // again), or platform::CancellationError.
  void loadModels(std::stop_token stop = {});

  // The source's stream; when it has none, loads the shared models if needed, creates a manager
  // with `config`, installs the models and starts it for the source. An existing stream is
  // returned as it is (with a warning), whatever `config` says. Throws what loadModels() throws,
  // SlidingWindowAsrError::modelsNotLoaded when the models are gone again before the stream is
  // made (a cleanup() meanwhile), what startStreaming() throws, or platform::CancellationError;
  // nothing is stored then.
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config,
                                                        std::stop_token stop = {});
  // The source's stream, or null.
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  // Forgets the source's stream (logged only when there was one). The stream is not cancelled: a
  // caller that still holds it keeps it running.
  void removeStream(AudioSource source);
  // A copy of the stream table.
  StreamTable activeStreams() const;

  // The source's engine; when it has none, creates one from `variant` and loads its models. An
  // existing engine is returned (with a warning) whatever variant it was made from. Throws the
  // engine's load error or platform::CancellationError; nothing is stored then.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source,
                                                    std::stop_token stop = {});
  // The source's engine, or null.
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  // Forgets the source's engine (logged only when there was one); it is neither reset nor cleaned up.
  void removeEngine(AudioSource source);

  // Cancels every stream, resets every engine (a reset error is dropped), empties both tables and
  // drops the model set; the next createStream() loads the models again. Never fails.
  void cleanup() noexcept;

  // Whether the shared model set is loaded.
  bool hasLoadedModels() const;

  // Library-internal hook for tests: called by createStream() once the shared models are loaded,
  // before it takes them, with no lock held.
  void setModelsLoadedObserver(std::function<void()> observer);

 private:
  AppLogger logger_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;            // signalled whenever a load or creation ends
  std::optional<AsrModels> loadedModels_;          // guarded by mutex_
  bool loadingModels_ = false;                     // guarded by mutex_
  StreamTable streams_;                            // guarded by mutex_
  EngineTable engines_;                            // guarded by mutex_
  std::set<AudioSource> creatingStreams_;          // guarded by mutex_
  std::set<AudioSource> creatingEngines_;          // guarded by mutex_
  std::function<void()> modelsLoadedObserver_;     // guarded by mutex_
};

}  // namespace tesselaudio
