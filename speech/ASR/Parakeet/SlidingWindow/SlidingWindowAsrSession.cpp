/*
 * Keeps one stream and one engine per audio source plus one shared model set, all guarded by
 * mutex_, with changed_ waking threads that wait for a load or creation to end. loadModels()
 * claims the load with loadingModels_, so overlapping callers wait and then find the set loaded.
 * createStream() and createEngine() go through createOnce(), which marks the source as being
 * created, runs the factory with no lock held and stores its result, so a concurrent caller for
 * that source waits and gets the same object. Removal and cleanup() copy what they need under the
 * lock, then cancel, reset and release outside it.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLComputeUnits.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/AsrModelVersion.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"

namespace tesselaudio {
namespace {

// Removes `source` from `creating` and wakes the waiters when the creation ends, however it ends.
class CreationMark {
 public:
  // Built only by createOnce() once its wait has found no creation for the source, so the insert
  // always adds a new entry.
  CreationMark(std::mutex& mutex, std::condition_variable_any& changed, std::set<AudioSource>& creating,
               AudioSource source)
      : mutex_(mutex), changed_(changed), creating_(creating), source_(source) {
    creating_.insert(source_);  // the caller holds the mutex
  }
  // Runs on a normal return and also while make() unwinds with an exception, so a failed creation
  // frees its waiters too; it locks for itself because createOnce() has released the mutex by
  // then.
  ~CreationMark() {
    {
      std::scoped_lock lock(mutex_);
      creating_.erase(source_);
    }
    // Notified after the unlock so that a woken waiter can take the mutex at once.
    changed_.notify_all();
  }
  CreationMark(const CreationMark&) = delete;
  CreationMark& operator=(const CreationMark&) = delete;

 private:
  std::mutex& mutex_;
  std::condition_variable_any& changed_;
  std::set<AudioSource>& creating_;
  AudioSource source_;
};

// The source's recogniser in `table`, or one made by `make` (run with no lock held) and stored.
// A creation in progress for the source is waited for, so that both callers get its recogniser.
template <typename Recogniser>
std::shared_ptr<Recogniser> createOnce(std::mutex& mutex, std::condition_variable_any& changed,
                                       std::map<AudioSource, std::shared_ptr<Recogniser>>& table,
                                       std::set<AudioSource>& creating, AudioSource source, std::stop_token stop,
                                       const AppLogger& logger, const std::string& existingWarning,
                                       const std::function<std::shared_ptr<Recogniser>()>& make) {
  std::unique_lock lock(mutex);
  // Returns when no creation for the source is in progress or a stop is requested. Example: A and
  // B both ask for the microphone; A marks it and runs make(), while B waits here until A's mark
  // is destroyed.
  changed.wait(lock, stop, [&] { return !creating.contains(source); });
  // A stop aborts even when the predicate already holds, so a cancelled caller never returns a
  // recogniser.
  if (stop.stop_requested()) throw platform::CancellationError();
  // In the example, B finds A's stored recogniser here and returns it with the warning.
  if (auto found = table.find(source); found != table.end()) {
    auto existing = found->second;
    lock.unlock();
    logger.warning(existingWarning);
    return existing;
  }
  // The mark is set before the unlock so that every later caller for this source sees the creation
  // in progress.
  CreationMark mark(mutex, changed, creating, source);
  lock.unlock();
  // make() runs unlocked because it may lock mutex_ itself, as createStream()'s factory does. If
  // it throws, nothing is stored, the mark's destructor clears the source, and a woken waiter
  // finds no entry and runs its own make().
  auto made = make();
  lock.lock();
  table[source] = made;
  lock.unlock();  // before the mark wakes the waiters
  return made;
}

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() : logger_("SlidingWindowSession") {
  logger_.info("Created new SlidingWindowAsrSession");
}

SlidingWindowAsrSession::~SlidingWindowAsrSession() = default;

// Several callers may arrive at once; only the one that sets loadingModels_ downloads and loads,
// and the rest wait for it to finish.
void SlidingWindowAsrSession::loadModels(std::stop_token stop) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return !loadingModels_; });
    if (stop.stop_requested()) throw platform::CancellationError();
    // A set left by an earlier call ends the call here with no download.
    if (loadedModels_) {
      lock.unlock();
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
    // Claimed under the lock before the slow work begins, so a concurrent caller blocks at the
    // wait above instead of loading too.
    loadingModels_ = true;
  }
  logger_.info("Loading ASR models for session...");
  std::optional<AsrModels> models;
  try {
    constexpr auto units = platform::MLComputeUnits::cpuAndNeuralEngine;
    const auto folder =
        AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, units, {}, stop);
    models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, units, {},
                             stop);
  } catch (...) {
    {
      std::scoped_lock lock(mutex_);
      loadingModels_ = false;
    }
    changed_.notify_all();
    throw;
  }
  {
    // The set is stored and the flag cleared in one locked step, so a woken waiter sees the
    // finished set and returns.
    std::scoped_lock lock(mutex_);
    loadedModels_ = std::move(models);
    loadingModels_ = false;
  }
  changed_.notify_all();
  logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                             const SlidingWindowAsrConfig& config,
                                                                             std::stop_token stop) {
  // Captures by reference; this is safe because createOnce() calls it before createStream()
  // returns.
  const std::function<std::shared_ptr<SlidingWindowAsrManager>()> make = [&] {
    bool needsModels = false;
    {
      std::scoped_lock lock(mutex_);
      needsModels = !loadedModels_;
    }
    // Called with no lock held; any other loader in progress is waited for inside loadModels().
    if (needsModels) loadModels(stop);
    std::function<void()> observer;
    {
      std::scoped_lock lock(mutex_);
      // Copied under the lock and called outside it, so a concurrent setModelsLoadedObserver()
      // cannot swap it mid-call.
      observer = modelsLoadedObserver_;
    }
    if (observer) observer();
    std::optional<AsrModels> models;
    {
      std::scoped_lock lock(mutex_);
      // The set is read again because a cleanup() after the load can empty it; the copy lets the
      // stream be built without the lock.
      models = loadedModels_;
    }
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();

    logger_.info(fmt::format("Creating new stream for source: {}", caseName(source)));
    auto stream = SlidingWindowAsrManager::make(config);
    // The models are installed before streaming starts; if startStreaming() throws, the stream is
    // dropped and never stored.
    stream->loadModels(*models);
    stream->startStreaming(source);
    return stream;
  };
  return createOnce(mutex_, changed_, streams_, creatingStreams_, source, stop, logger_,
                    fmt::format("Stream already exists for source: {}. Returning existing stream.", caseName(source)),
                    make);
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
  std::scoped_lock lock(mutex_);
  const auto found = streams_.find(source);
  return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  std::shared_ptr<SlidingWindowAsrManager> removed;
  {
    std::scoped_lock lock(mutex_);
    const auto found = streams_.find(source);
    // An unknown source returns silently, without logging.
    if (found == streams_.end()) return;
    removed = std::move(found->second);
    streams_.erase(found);
  }
  logger_.info(fmt::format("Removed stream for source: {}", caseName(source)));
  // `removed` goes out of scope here, outside the lock: when it was the last holder, the stream's
  // destructor joins its reader.
}

// Copying the map copies its shared pointers, so the caller keeps those recognisers even after
// they are removed.
SlidingWindowAsrSession::StreamTable SlidingWindowAsrSession::activeStreams() const {
  std::scoped_lock lock(mutex_);
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                         AudioSource source, std::stop_token stop) {
  const std::function<std::shared_ptr<StreamingAsrManager>()> make = [&] {
    logger_.info(fmt::format("Creating {} engine for source: {}", displayName(variant), caseName(source)));
    // Each engine loads its own models under the caller's stop token; the shared set is not
    // touched.
    auto engine = createManager(variant);
    engine->loadModels(stop);
    return engine;
  };
  return createOnce(mutex_, changed_, engines_, creatingEngines_, source, stop, logger_,
                    fmt::format("Engine already exists for source: {}. Returning existing engine.", caseName(source)),
                    make);
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::scoped_lock lock(mutex_);
  const auto found = engines_.find(source);
  return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  std::shared_ptr<StreamingAsrManager> removed;
  {
    std::scoped_lock lock(mutex_);
    const auto found = engines_.find(source);
    if (found == engines_.end()) return;
    removed = std::move(found->second);
    engines_.erase(found);
  }
  // `removed` goes out of scope after the log, outside the lock, like in removeStream().
  logger_.info(fmt::format("Removed engine for source: {}", caseName(source)));
}

void SlidingWindowAsrSession::cleanup() noexcept {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  // Snapshots are taken so that cancel() and reset() run without mutex_, letting other calls go on
  // meanwhile.
  StreamTable streams;
  EngineTable engines;
  {
    std::scoped_lock lock(mutex_);
    streams = streams_;
    engines = engines_;
  }
  for (const auto& [source, stream] : streams) {
    stream->cancel();
    logger_.info(fmt::format("Cancelled stream for source: {}", caseName(source)));
  }
  for (const auto& [source, engine] : engines) {
    try {
      // An empty stop token means the reset cannot be cancelled.
      engine->reset(std::stop_token());
    } catch (...) {
      // A failed reset leaves the engine to its holders; the session forgets it all the same.
    }
    logger_.info(fmt::format("Reset engine for source: {}", caseName(source)));
  }
  std::optional<AsrModels> models;
  {
    std::scoped_lock lock(mutex_);
    // Only what was cancelled or reset is forgotten; a recogniser stored meanwhile is kept.
    for (const auto& [source, stream] : streams) {
      // Comparing pointers leaves a recogniser stored for the same source after the snapshot
      // untouched.
      if (auto found = streams_.find(source); found != streams_.end() && found->second == stream) streams_.erase(found);
    }
    for (const auto& [source, engine] : engines) {
      if (auto found = engines_.find(source); found != engines_.end() && found->second == engine) engines_.erase(found);
    }
    // After this, hasLoadedModels() is false and the next createStream() loads again.
    models = std::exchange(loadedModels_, std::nullopt);
  }
  // The snapshots and the set are released here, outside the lock, so any destructor of a last
  // holder runs without mutex_.
  streams.clear();
  engines.clear();
  models.reset();
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

bool SlidingWindowAsrSession::hasLoadedModels() const {
  std::scoped_lock lock(mutex_);
  return loadedModels_.has_value();
}

void SlidingWindowAsrSession::setModelsLoadedObserver(std::function<void()> observer) {
  std::scoped_lock lock(mutex_);
  modelsLoadedObserver_ = std::move(observer);
}

}  // namespace tesselaudio
