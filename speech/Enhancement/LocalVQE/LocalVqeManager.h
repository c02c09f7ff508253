#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "speech/Enhancement/LocalVQE/LocalVqeConfig.h"
#include "speech/Enhancement/LocalVQE/LocalVqeStream.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}  // namespace platform

namespace tesselaudio {

// LocalVQE, a neural voice-quality model that removes the echo of a far-end signal (the reference:
// what the loudspeaker played) and background noise from a microphone signal, at 16 kHz. A
// manager owns one loaded model for its whole life and enhances whole signals and files; live
// audio goes through the streams it makes (LocalVqeStream). Model files: see
// ModelNames::LocalVQE, in the repository Repo::localVqe (cache folder "localvqe").
//
// Safe from any thread: the manager keeps nothing between calls, and several calls run in
// parallel, each on a stream of its own over the one shared model.
//
//   LocalVqeManager manager(LocalVqeConfig::default_());   // downloads and loads the model
//   std::vector<float> clean = manager.process(mic, speaker);
//   auto stream = manager.makeStream();                    // for live audio
class LocalVqeManager {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int hopSize = 256;
  // The model's output lags its input by this many samples; streams take the lag off.
  static constexpr int outputDelaySamples = 256;

  // Loads the configuration's model from the default models root (MLModelConfigurationUtils::
  // defaultModelsDirectory()), downloading it into "localvqe" when missing, with the model hub's
  // one purge-and-retry after a failed load (ModelHub::loadModels). Logs "LocalVQE v1.3/256ms
  // loaded in 0.42s". Throws the hub's download and load errors unchanged (CancellationError when
  // `stop` is requested); LocalVqeError::modelLoadingFailed "<file> missing after download" when
  // the model is not among those loaded.
  explicit LocalVqeManager(const LocalVqeConfig& config = LocalVqeConfig::default_(),
                           const ProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // Loads the configuration's model file from `modelDirectory`: no download, nothing logged.
  // Throws LocalVqeError::modelLoadingFailed "<model path>: <load error>".
  LocalVqeManager(const LocalVqeConfig& config, const std::filesystem::path& modelDirectory);
  // Takes a model loaded elsewhere, unexamined: a model breaking the stream contract fails when a
  // stream is made. A null model makes a manager whose operations throw LocalVqeError::
  // notInitialized.
  LocalVqeManager(const LocalVqeConfig& config, std::shared_ptr<const platform::MLModel> model);

  ~LocalVqeManager();
  LocalVqeManager(const LocalVqeManager&) = delete;
  LocalVqeManager& operator=(const LocalVqeManager&) = delete;

  const LocalVqeConfig& config() const { return config_; }
  bool isAvailable() const { return model_ != nullptr; }

  // A new stream over the manager's model with the configuration's samplesPerCall, owned by the
  // caller. Throws LocalVqeError::notInitialized without a model; the stream's modelLoadingFailed
  // errors when the model breaks its contract.
  std::unique_ptr<LocalVqeStream> makeStream() const;

  // Enhances a whole microphone signal against a whole reference signal of the same length and
  // returns as many samples, aligned with the input. Runs ceil((n + 256) / samplesPerCall)
  // predictions for n samples, none for n = 0. Throws what makeStream() throws (before any audio is
  // looked at); LocalVqeError::lengthMismatch; CancellationError; LocalVqeError::
  // modelProcessingFailed. No partial output.
  std::vector<float> process(std::span<const float> mic, std::span<const float> reference,
                             std::stop_token stop = {}) const;
  // The same with silence as the reference.
  std::vector<float> process(std::span<const float> mic, std::stop_token stop = {}) const;
  // The same for audio files read at 16 kHz mono: the reference is cut or padded with silence to
  // the microphone's length, and silence without `referenceURL`. Throws the converter's and the
  // file layer's errors unchanged, then as above.
  std::vector<float> process(const std::filesystem::path& micURL,
                             const std::optional<std::filesystem::path>& referenceURL,
                             std::stop_token stop = {}) const;

 private:
  // Constant after construction.
  const AppLogger logger_{"LocalVqeManager"};
  const LocalVqeConfig config_;
  const AudioConverter audioConverter_;
  std::shared_ptr<const platform::MLModel> model_;
};

}  // namespace tesselaudio
