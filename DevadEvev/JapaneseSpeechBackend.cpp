#include "DevadEvev/JapaneseSpeechBackend.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "DevadEvev/LiveTranscriber.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLModelError.h"
#include "platform/speech/SpeechError.h"
#include "platform/speech/SpeechRecognition.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Channel.h"
#include "platform/sys/FileError.h"
#include "platform/sys/LogDetail.h"
#include "platform/sys/StandardPaths.h"
#include "platform/sys/Uuid.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/AsrModelVersion.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "speech/Shared/Repo.h"

namespace devadevev {

namespace {

namespace fs = std::filesystem;
using platform::AnalyzerInput;
using platform::AttributedString;
using platform::AudioFormat;
using platform::CancellationError;
using platform::Channel;
using platform::Error;
using platform::FileError;
using platform::MLModelError;
using platform::PcmBuffer;
using platform::SpeechError;
using platform::SpeechRecognition;
using platform::SpeechTranscriber;
namespace StandardPaths = platform::StandardPaths;
using platform::Uuid;
using tesselaudio::AsrManager;
using tesselaudio::AsrModels;
using tesselaudio::AsrModelVersion;
using tesselaudio::TokenTiming;
using Result = SpeechTranscriber::Result;

constexpr const char* kLocale = "ja-JP";
constexpr double kSampleRate = 16000;
constexpr double kSampleSeconds = 1 / kSampleRate;
constexpr double kFrameSeconds = 0.08;
// A stretch without a sentence end is settled once it spans more than this.
constexpr double kLongestUnfinishedSeconds = 20;
// Up to this much of a file stretch stays in memory; the rest goes to a WAV file.
constexpr std::int64_t kHeldSamples = 240000;
// Shorter stretches carry no speech the recogniser can take.
constexpr std::int64_t kShortestStretchSamples = 4800;

const AsrModelVersion kVersion = AsrModelVersion::tdtJa;

// Channel 0 of `input` (already 16 kHz mono float32).
std::span<const float> samplesOf(const AnalyzerInput& input) {
  if (!input.buffer || input.buffer->frameLength() == 0) return {};
  const float* const* planes = input.buffer->floatChannelData();
  if (!planes) return {};
  return {planes[0], input.buffer->frameLength()};
}

bool endsSentence(const std::string& text) {
  for (const char* terminator : {"。", "？", "！", "?", "!"}) {
    if (text.ends_with(terminator)) return true;
  }
  return false;
}

// Runs of tokens as one result: a run per token, as the recogniser renders it alone ("<unk>"
// gives nothing), times moved by `offset`. None when no token renders.
std::optional<Result> makeResult(const AsrManager& renderer, std::span<const TokenTiming> tokens, double offset,
                                 bool isFinal) {
  Result result;
  result.isFinal = isFinal;
  std::optional<double> start;
  double end = 0;
  for (const auto& token : tokens) {
    std::string text = renderer.convertTokensToText({token.tokenId});
    if (result.text.runs.empty()) text.erase(0, text.find_first_not_of(" \t\n"));
    if (text.empty()) continue;
    const double tokenStart = offset + token.startTime;
    const double tokenEnd = std::max(tokenStart, offset + token.endTime);
    result.text.runs.push_back({std::move(text), AttributedString::TimeRange{tokenStart, tokenEnd - tokenStart}});
    if (!start) start = tokenStart;
    end = std::max(end, tokenEnd);
  }
  if (!start) return std::nullopt;
  result.rangeStart = *start;
  result.rangeDuration = end - *start;
  return result;
}

// Turns the token revisions of a sliding-window recogniser into final and volatile results.
class TokenResults {
 public:
  TokenResults(const AsrManager& renderer, const std::map<int, std::string>& vocabulary,
               const Channel<Result>::Sender& results)
      : renderer_(renderer), vocabulary_(vocabulary), results_(results) {}

  void apply(const tesselaudio::SlidingWindowTokenUpdate& update) {
    const auto& revision = update.revision;
    tokens_.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(revision.retainedTokenCount, 0,
                                                                     static_cast<std::int64_t>(tokens_.size()))));
    for (TokenTiming token : update.tokens) {
      // The stream carries no durations, so a token would end where the next one starts, across
      // any silence between them: hold it to one encoder frame.
      token.endTime = std::min(token.endTime, token.startTime + kFrameSeconds);
      tokens_.push_back(std::move(token));
    }
    // Settled tokens the decoder takes back (it never should) are settled again as decoded anew.
    sent_ = std::min(sent_, tokens_.size());
    const std::size_t finalCount = revision.isTerminal ? tokens_.size() : finalCountOf(revision.stableTokenCount);
    settle(finalCount, revision.isTerminal);
    if (!revision.isTerminal) sendVolatile();
  }

 private:
  std::size_t finalCountOf(std::int64_t stableTokenCount) const {
    std::vector<std::string> texts;
    texts.reserve(tokens_.size());
    for (const auto& token : tokens_) {
      const auto text = vocabulary_.find(static_cast<int>(token.tokenId));
      texts.push_back(text == vocabulary_.end() ? std::string() : text->second);
    }
    if (!AsrManager::trailingWordStartIndex(texts)) return tokens_.size();
    return static_cast<std::size_t>(std::clamp<std::int64_t>(stableTokenCount, 0,
                                                             static_cast<std::int64_t>(tokens_.size())));
  }

  // Sends the unsent final tokens up to the last sentence end, or all of them when they span too
  // long or the stream is over.
  void settle(std::size_t finalCount, bool everything) {
    if (finalCount <= sent_) return;
    std::size_t end = sent_;
    for (std::size_t i = sent_; i < finalCount; ++i) {
      if (endsSentence(renderer_.convertTokensToText({tokens_[i].tokenId}))) end = i + 1;
    }
    if (everything || tokens_[finalCount - 1].endTime - tokens_[sent_].startTime > kLongestUnfinishedSeconds) {
      end = finalCount;
    }
    if (end == sent_) return;
    const std::span<const TokenTiming> settled(tokens_.data() + sent_, end - sent_);
    sent_ = end;
    lastVolatile_.reset();
    if (auto result = makeResult(renderer_, settled, 0, true)) results_.send(std::move(*result));
  }

  void sendVolatile() {
    if (sent_ >= tokens_.size()) return;
    auto result = makeResult(renderer_, std::span<const TokenTiming>(tokens_).subspan(sent_), 0, false);
    if (!result || (lastVolatile_ && *lastVolatile_ == result->text)) return;
    lastVolatile_ = result->text;
    results_.send(std::move(*result));
  }

  const AsrManager& renderer_;
  const std::map<int, std::string>& vocabulary_;
  const Channel<Result>::Sender& results_;
  std::vector<TokenTiming> tokens_;
  std::size_t sent_ = 0;
  std::optional<AttributedString> lastVolatile_;
};

// Places inputs on the analyzer's time line: an input without a start follows the previous one,
// a gap before an input becomes silence, and samples placed before the current end are dropped,
// so that time never runs backwards.
class TimeLine {
 public:
  struct Placement {
    std::int64_t silence = 0;  // samples of silence before the input
    std::int64_t skipped = 0;  // leading samples of the input that are dropped
  };

  // Where `input` of `size` samples goes.
  Placement place(const AnalyzerInput& input, std::int64_t size) {
    if (input.bufferStartTime && std::isfinite(*input.bufferStartTime)) {
      placedAt_ = std::llround(std::max(0.0, *input.bufferStartTime) * kSampleRate);
      // Within one sample of the end is the end.
      if (std::abs(placedAt_ - count_) <= 1) placedAt_ = count_;
    }
    Placement placement;
    placement.silence = std::max<std::int64_t>(placedAt_ - count_, 0);
    placement.skipped = std::clamp<std::int64_t>(count_ - placedAt_, 0, size);
    placedAt_ += size;
    count_ += placement.silence + size - placement.skipped;
    return placement;
  }

 private:
  std::int64_t placedAt_ = 0;  // where the next input without a start begins
  std::int64_t count_ = 0;     // samples appended so far
};

std::shared_ptr<const PcmBuffer> bufferOf(const std::vector<float>& samples) {
  std::shared_ptr<PcmBuffer> buffer =
      PcmBuffer::make(AudioFormat::float32(kSampleRate, 1), static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return buffer;
}

// Live recognition: the inputs stream into a sliding-window recogniser whose token revisions
// become results.
class LiveRecognition : public SpeechRecognition {
 public:
  explicit LiveRecognition(std::shared_ptr<const AsrModels> models) : models_(std::move(models)) {}

  void run(Channel<AnalyzerInput>::Receiver& inputs, const Channel<Result>::Sender& results,
           std::stop_token stop) override {
    const auto recogniser = tesselaudio::SlidingWindowAsrManager::make(tesselaudio::SlidingWindowAsrConfig::default_());
    recogniser->loadModels(*models_);
    auto tokens = recogniser->tokenUpdates();
    recogniser->startStreaming();

    // A failing token stream interrupts the wait for input as a stop does.
    std::stop_source interrupt;
    const std::stop_callback forward(stop, [&] { interrupt.request_stop(); });
    std::exception_ptr tokenError;
    std::jthread reader([&, renderer = recogniser->asrManager()] {
      try {
        TokenResults settled(*renderer, models_->vocabulary, results);
        while (auto update = tokens.receive()) settled.apply(*update);
      } catch (...) {
        tokenError = std::current_exception();
        interrupt.request_stop();
      }
    });

    try {
      TimeLine timeLine;
      while (auto input = inputs.receive(interrupt.get_token())) {
        const auto samples = samplesOf(*input);
        const auto placement = timeLine.place(*input, static_cast<std::int64_t>(samples.size()));
        if (placement.silence == 0 && placement.skipped == 0) {
          if (!samples.empty()) recogniser->streamAudio(input->buffer);
          continue;
        }
        std::vector<float> placed(static_cast<std::size_t>(placement.silence), 0.0f);
        placed.insert(placed.end(), samples.begin() + placement.skipped, samples.end());
        if (!placed.empty()) recogniser->streamAudio(bufferOf(placed));
      }
      recogniser->finish();
    } catch (...) {
      recogniser->cancel();
      reader.join();
      if (tokenError && !stop.stop_requested()) std::rethrow_exception(tokenError);
      throw;
    }
    reader.join();
    if (tokenError && !stop.stop_requested()) std::rethrow_exception(tokenError);
    if (stop.stop_requested()) throw CancellationError();
  }

 private:
  const std::shared_ptr<const AsrModels> models_;
};

// A stretch of contiguous file audio: the first 15 s in memory, the rest appended to a 16-bit
// WAV file in the temporary folder (removed with the stretch).
class Stretch {
 public:
  explicit Stretch(double start) : start_(start) {}
  ~Stretch() { removeFile(); }

  Stretch(const Stretch&) = delete;
  Stretch& operator=(const Stretch&) = delete;

  double start() const { return start_; }
  double end() const { return start_ + static_cast<double>(count_) * kSampleSeconds; }
  std::int64_t count() const { return count_; }

  void append(std::span<const float> samples) {
    if (!file_ && count_ + static_cast<std::int64_t>(samples.size()) > kHeldSamples) spill();
    if (file_) {
      write(samples);
    } else {
      held_.insert(held_.end(), samples.begin(), samples.end());
    }
    count_ += static_cast<std::int64_t>(samples.size());
  }

  // The stretch's tokens, or nothing for a stretch too short to hold speech.
  std::optional<tesselaudio::ASRResult> transcribe(AsrManager& manager, std::stop_token stop) {
    if (count_ < kShortestStretchSamples) return std::nullopt;
    tesselaudio::TdtDecoderState state(manager.decoderLayerCount());
    if (!file_) return manager.transcribe(std::move(held_), state, std::nullopt, std::move(stop));
    closeFile();
    return manager.transcribeDiskBacked(path_, state, std::nullopt, std::move(stop));
  }

 private:
  void spill() {
    path_ = StandardPaths::temporaryDirectory() / ("veltovoice-stretch-" + Uuid::random().toString() + ".wav");
    file_.reset(std::fopen(path_.c_str(), "wb"));
    if (!file_) throw FileError::fromErrno("open", path_, errno);
    const auto header = tesselaudio::AudioWAV::data({}, kSampleRate, false);
    put(header.data(), header.size());
    write(held_);
    held_ = {};
  }

  void write(std::span<const float> samples) {
    // Through the WAV writer, so that its rule for out-of-range and NaN samples holds here too.
    const auto image = tesselaudio::AudioWAV::data({samples.begin(), samples.end()}, kSampleRate, false);
    put(image.data() + 44, image.size() - 44);
  }

  void put(const void* bytes, std::size_t size) {
    if (size != 0 && std::fwrite(bytes, 1, size, file_.get()) != size) throw FileError::fromErrno("write", path_, errno);
  }

  // Writes the final sizes into the header and closes the file.
  void closeFile() {
    const auto dataBytes = static_cast<std::uint32_t>(count_ * 2);
    const std::uint32_t riffBytes = 36 + dataBytes;
    const auto patch = [&](long offset, std::uint32_t value) {
      const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
      if (std::fseek(file_.get(), offset, SEEK_SET) != 0) throw FileError::fromErrno("seek", path_, errno);
      put(bytes, 4);
    };
    patch(4, riffBytes);
    patch(40, dataBytes);
    if (std::fclose(file_.release()) != 0) throw FileError::fromErrno("close", path_, errno);
  }

  void removeFile() {
    file_.reset();
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  const double start_;
  std::int64_t count_ = 0;
  std::vector<float> held_;
  fs::path path_;
  std::unique_ptr<std::FILE, Closer> file_;
};

// File recognition: contiguous inputs form stretches, each decoded whole into one final result.
class FileRecognition : public SpeechRecognition {
 public:
  explicit FileRecognition(std::shared_ptr<const AsrModels> models) : models_(std::move(models)) {}

  void run(Channel<AnalyzerInput>::Receiver& inputs, const Channel<Result>::Sender& results,
           std::stop_token stop) override {
    AsrManager manager(tesselaudio::ASRConfig::default_(), *models_);
    std::unique_ptr<Stretch> stretch;
    while (auto input = inputs.receive(stop)) {
      const auto samples = samplesOf(*input);
      if (startsStretch(stretch.get(), input->bufferStartTime)) {
        settle(manager, std::exchange(stretch, nullptr), results, stop);
        const double start = input->bufferStartTime && std::isfinite(*input->bufferStartTime)
                                 ? std::max(0.0, *input->bufferStartTime)
                                 : (stretch ? stretch->end() : 0.0);
        stretch = std::make_unique<Stretch>(start);
      }
      stretch->append(samples);
    }
    settle(manager, std::move(stretch), results, stop);
  }

 private:
  static bool startsStretch(const Stretch* stretch, const std::optional<double>& start) {
    if (!stretch) return true;
    if (!start || !std::isfinite(*start)) return false;
    return std::abs(*start - stretch->end()) > kSampleSeconds;
  }

  static void settle(AsrManager& manager, std::unique_ptr<Stretch> stretch, const Channel<Result>::Sender& results,
                     const std::stop_token& stop) {
    if (!stretch) return;
    const auto decoded = stretch->transcribe(manager, stop);
    if (stop.stop_requested()) throw CancellationError();
    if (!decoded || !decoded->tokenTimings) return;
    if (auto result = makeResult(manager, *decoded->tokenTimings, stretch->start(), true)) {
      results.send(std::move(*result));
    }
  }

  const std::shared_ptr<const AsrModels> models_;
};

bool isRunnerLimit(const tesselaudio::UnsupportedModelFormatError& error) {
  const auto* cause = dynamic_cast<const MLModelError*>(error.underlying());
  return cause != nullptr && MLModelError::isBeyondRuntime(cause->errorCode());
}

}  // namespace

JapaneseSpeechBackend::JapaneseSpeechBackend(fs::path modelsRoot)
    : folder_(std::move(modelsRoot) / tesselaudio::Repo(tesselaudio::Repo::parakeetJa).folderName()) {}

JapaneseSpeechBackend::~JapaneseSpeechBackend() = default;

fs::path JapaneseSpeechBackend::defaultModelFolder() {
  return StandardPaths::applicationSupportDirectory() / "VeltoVoice" / "Models" /
         tesselaudio::Repo(tesselaudio::Repo::parakeetJa).folderName();
}

std::optional<std::string> JapaneseSpeechBackend::supportedLocale(const std::string& locale) {
  if (locale == kLocale) return kLocale;
  return std::nullopt;
}

bool JapaneseSpeechBackend::assetsInstalled(const std::string& locale, std::stop_token stop) {
  if (locale != kLocale) return false;
  return models(std::move(stop)) != nullptr;
}

void JapaneseSpeechBackend::downloadAndInstall(const std::string& locale, std::stop_token stop) {
  if (locale != kLocale) return;
  std::scoped_lock load(loadMutex_);
  {
    std::scoped_lock lock(mutex_);
    if (models_) return;
    if (unrunnable_) throw SpeechError::localeCannotRun(kLocale, *unrunnable_);
  }
  if (!installedOnDisk()) {
    if (tesselaudio::ModelCache::isUsersSet(folder_)) {
      // Whatever the user placed stays as it is: nothing is fetched into it or in its place.
      throw LiveTranscriber::Failure::modelsNotFetched(
          folder_, "models for " + folder_.string() + ": the set placed there lacks " + missingItems());
    }
    fetchSet(stop);
  }
  loadLocked(stop);
}

std::optional<AudioFormat> JapaneseSpeechBackend::bestAvailableAudioFormat(const std::string& locale,
                                                                           const SpeechTranscriber::Options&) {
  if (locale != kLocale) return std::nullopt;
  return AudioFormat::float32(kSampleRate, 1);
}

std::unique_ptr<SpeechRecognition> JapaneseSpeechBackend::prepare(const std::string& locale,
                                                                  const SpeechTranscriber::Options& options,
                                                                  const AudioFormat&, std::stop_token stop) {
  auto loaded = locale == kLocale ? models(std::move(stop)) : nullptr;
  if (!loaded) throw tesselaudio::ASRError::notInitialized();
  if (options.reportsVolatileResults) return std::make_unique<LiveRecognition>(std::move(loaded));
  return std::make_unique<FileRecognition>(std::move(loaded));
}

std::shared_ptr<const AsrModels> JapaneseSpeechBackend::models(std::stop_token stop) {
  {
    std::scoped_lock lock(mutex_);
    if (models_) return models_;
  }
  std::scoped_lock load(loadMutex_);
  {
    std::scoped_lock lock(mutex_);
    if (models_) return models_;
    if (unrunnable_) throw SpeechError::localeCannotRun(kLocale, *unrunnable_);
  }
  // Bundles placed while the application runs are picked up here.
  if (!installedOnDisk()) return nullptr;
  return loadLocked(std::move(stop));
}

std::shared_ptr<const AsrModels> JapaneseSpeechBackend::loadLocked(std::stop_token stop) {
  std::shared_ptr<const AsrModels> loaded;
  try {
    loaded = std::make_shared<const AsrModels>(guardingRunnability([&] {
      return AsrModels::load(folder_, std::nullopt, kVersion, tesselaudio::ParakeetEncoderPrecision::int8,
                             std::nullopt, {}, stop);
    }));
  } catch (const CancellationError&) {
    throw;
  } catch (const SpeechError&) {
    throw;
  } catch (const std::exception& error) {
    if (tesselaudio::RetryPolicy::isCancellation(error)) throw;
    if (MLModelError::ranShortOfMemory(std::current_exception())) throw ranShortOfMemory();
    throw cannotLoad();
  }
  std::scoped_lock lock(mutex_);
  models_ = loaded;
  return loaded;
}

bool JapaneseSpeechBackend::installedOnDisk() const { return AsrModels::modelsExist(folder_, kVersion); }

std::string JapaneseSpeechBackend::missingItems() const {
  auto required = AsrModels::getRequiredModels(kVersion, tesselaudio::ParakeetEncoderPrecision::int8);
  required.insert(std::string(AsrModelVersion(kVersion).vocabularyFile()));
  const auto missing = tesselaudio::ModelCache::incompleteFiles(folder_, {required.begin(), required.end()});
  return fmt::format("{} (each bundle needs a {})", fmt::join(missing, ", "), tesselaudio::ModelCache::kCompiledModelFile);
}

void JapaneseSpeechBackend::fetchSet(std::stop_token stop) {
  const auto notFetched = [&](const std::string& why) {
    return LiveTranscriber::Failure::modelsNotFetched(folder_, "models for " + folder_.string() + ": " + why);
  };
  // A full disk or a folder that cannot be replaced is no matter of the hub or of a mirror.
  const auto notPlacedHere = [&] {
    const std::exception_ptr error = std::current_exception();
    return LiveTranscriber::Failure::modelsNotPlaced("日本語の音声認識モデル", error,
                                                     "models for " + folder_.string() + ": " + platform::logDescriptionOf(error));
  };
  try {
    // Model delivery fetches into its staging folder and opens every network there before the set
    // takes the place of the one in the folder: a set that cannot run here fails already here, and
    // the folder stays as it was.
    guardingRunnability([&] {
      return AsrModels::download(folder_, false, kVersion, tesselaudio::ParakeetEncoderPrecision::int8, std::nullopt,
                                 {}, stop);
    });
  } catch (const CancellationError&) {
    throw;
  } catch (const LiveTranscriber::Failure&) {
    throw;
  } catch (const SpeechError&) {
    if (isRemembered()) throw refused();
    throw;
  } catch (const MLModelError&) {
    // The set came whole but does not load: the notice says so rather than that it was not fetched,
    // and how to try again when the refusal is remembered.
    if (MLModelError::ranShortOfMemory(std::current_exception())) throw ranShortOfMemory();
    if (isRemembered()) throw refused();
    throw cannotLoad();
  } catch (const std::bad_alloc&) {
    throw ranShortOfMemory();
  } catch (const tesselaudio::DownloadError& error) {
    if (error.errorCase() == tesselaudio::DownloadError::Case::notRunnableHere) throw notRunnableHere(error);
    // Fetched before and refused by this version; the hub still lists the same files.
    if (error.errorCase() == tesselaudio::DownloadError::Case::doesNotOpen) throw refused();
    if (tesselaudio::RetryPolicy::isCancellation(error)) throw;
    if (auto notPlaced = notPlacedHere()) throw *notPlaced;
    throw notFetched(error.description());
  } catch (const std::exception& error) {
    if (tesselaudio::RetryPolicy::isCancellation(error)) throw;
    if (auto notPlaced = notPlacedHere()) throw *notPlaced;
    // The log keeps the address and the library's words that the error's description leaves out.
    throw notFetched(platform::logDescriptionOf(std::current_exception()));
  }
}

bool JapaneseSpeechBackend::isRemembered() const {
  // Model delivery remembers exactly the refusals of content; a note of another version, or one
  // beside a failure that may pass, says nothing of this failure.
  bool refusal = false;
  try {
    throw;
  } catch (const tesselaudio::UnsupportedModelFormatError&) {
    refusal = true;
  } catch (const SpeechError&) {
    // guardingRunnability's form of a refusal.
    refusal = true;
  } catch (const MLModelError& error) {
    refusal = MLModelError::refusesContent(error.errorCode());
  } catch (...) {
  }
  return refusal && tesselaudio::ModelCache::remembersUnopenable(folder_);
}

LiveTranscriber::Failure JapaneseSpeechBackend::ranShortOfMemory() const {
  return LiveTranscriber::Failure::modelsOutOfMemory(folder_.string() + ": " +
                                                     platform::logDescriptionOf(std::current_exception()));
}

LiveTranscriber::Failure JapaneseSpeechBackend::refused() const {
  return LiveTranscriber::Failure::modelsRefused(tesselaudio::ModelCache::unopenableNotePath(folder_),
                                                 folder_.string() + ": " + platform::logDescriptionOf(std::current_exception()));
}

SpeechError JapaneseSpeechBackend::cannotLoad() const {
  // Whether the set is the user's or was downloaded, it stays as it is; the notice says it could
  // not be read, the log what and why.
  return SpeechError::localeCannotRun(kLocale, folder_.string() + ": " + platform::logDescriptionOf(std::current_exception()));
}

LiveTranscriber::Failure JapaneseSpeechBackend::notRunnableHere(const tesselaudio::DownloadError& error) const {
  return LiveTranscriber::Failure::notRunnableHere(
      folder_, "models for " + folder_.string() + ": the hub " + tesselaudio::ModelRegistry::baseURL() + ": " +
                   error.description());
}

template <typename Step>
auto JapaneseSpeechBackend::guardingRunnability(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const tesselaudio::UnsupportedModelFormatError& error) {
    const std::string why = folder_.string() + ": " + error.description();
    if (isRunnerLimit(error)) markUnrunnable(why);
    throw SpeechError::localeCannotRun(kLocale, why);
  } catch (const MLModelError& error) {
    if (!MLModelError::isBeyondRuntime(error.errorCode())) throw;
    const std::string why = folder_.string() + ": " + error.description();
    markUnrunnable(why);
    throw SpeechError::localeCannotRun(kLocale, why);
  }
}

void JapaneseSpeechBackend::markUnrunnable(const std::string& why) {
  std::scoped_lock lock(mutex_);
  unrunnable_ = why;
}

}  // namespace devadevev
