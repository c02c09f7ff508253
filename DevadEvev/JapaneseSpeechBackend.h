#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "DevadEvev/LiveTranscriber.h"
#include "platform/speech/SpeechBackend.h"
#include "platform/speech/SpeechError.h"

namespace tesselaudio {
struct AsrModels;
class DownloadError;
}

namespace devadevev {

// The speech backend over the speech library's Japanese Parakeet recogniser ("ja-JP" only). One
// model set, loaded at most once per process from <models root>/parakeet-ja and kept, serves both
// live recognition (sliding windows with volatile and final results) and file recognition (final
// results per stretch of contiguous input). Safe from any thread.
//
// The set counts as installed when each of its four bundles holds its network model.onnx (a
// coremldata.bin beside it is optional) and vocab.json is there. A set the application did not
// download (no download record) is the user's: it is loaded as it is, and never fetched into,
// replaced or removed, whatever its load does. Fetching reads the hub's listing first and takes
// nothing when a bundle there holds no model.onnx (the public hub's Core ML bundles). A fetch goes
// to a staging folder beside the set (<models root>/.parakeet-ja.incoming, kept after a failure so
// that the next one resumes) and replaces a downloaded set in the model folder only once whole.
//
//   platform::SpeechBackend::install(
//       std::make_shared<devadevev::JapaneseSpeechBackend>(modelsRoot));
class JapaneseSpeechBackend : public platform::SpeechBackend {
 public:
  explicit JapaneseSpeechBackend(std::filesystem::path modelsRoot);
  ~JapaneseSpeechBackend() override;

  JapaneseSpeechBackend(const JapaneseSpeechBackend&) = delete;
  JapaneseSpeechBackend& operator=(const JapaneseSpeechBackend&) = delete;

  // <models root>/parakeet-ja.
  const std::filesystem::path& modelFolder() const { return folder_; }
  // The application's model folder: $XDG_DATA_HOME/VeltoVoice/Models/parakeet-ja.
  static std::filesystem::path defaultModelFolder();

  // "ja-JP" for "ja-JP", nothing otherwise. Loads nothing.
  std::optional<std::string> supportedLocale(const std::string& locale) override;

  // True once a set is loaded; otherwise, when the set is installed in the model folder (no
  // network), loads it and answers true. False for other locales and for a set that is not
  // installed. Throws SpeechError::unsupportedLocale when the set cannot run here or fails to load,
  // the user's as well as a downloaded one (the log detail says why);
  // LiveTranscriber::Failure::unsupportedLocale saying that memory ran short when it did; and
  // CancellationError once `stop` is requested, the load and any recovery it fetches ending with it
  // (what was fetched stays staged for a resume).
  bool assetsInstalled(const std::string& locale, std::stop_token stop) override;

  // Loads the installed set, or reads the hub's listing of the set, fetches it into the staging
  // folder, puts it in place of the model folder's content and loads it.
  // Throws LiveTranscriber::Failure::modelsUnavailable, naming the model folder, when the user's
  // set there is incomplete (nothing is fetched), the listing cannot be read or the fetch fails
  // (also when the files do not come as one listing names them);
  // LiveTranscriber::Failure::notRunnableHere (modelsNotRunnable) when the listing holds a bundle without model.onnx
  // (nothing is downloaded then): the model folder stays as it was. Throws
  // SpeechError::unsupportedLocale when the set, fetched or in place, fails to load (the memory
  // notice as above when memory ran short), and CancellationError.
  void downloadAndInstall(const std::string& locale, std::stop_token stop) override;

  // 16 kHz mono float32, non-interleaved, for "ja-JP".
  std::optional<platform::AudioFormat> bestAvailableAudioFormat(
      const std::string& locale, const platform::SpeechTranscriber::Options& options) override;

  // A live recognition for options with volatile results, else a file recognition. Loads the set
  // when it is installed on disk, until `stop`. Throws as assetsInstalled and
  // ASRError::notInitialized when no set is installed.
  std::unique_ptr<platform::SpeechRecognition> prepare(const std::string& locale,
                                                       const platform::SpeechTranscriber::Options& options,
                                                       const platform::AudioFormat& format,
                                                       std::stop_token stop) override;

 private:
  // The loaded set; loads it from the model folder when it is complete there, until `stop`; null
  // otherwise.
  std::shared_ptr<const tesselaudio::AsrModels> models(std::stop_token stop);
  // Loads the set from the model folder. REQUIRES: loadMutex_ held.
  std::shared_ptr<const tesselaudio::AsrModels> loadLocked(std::stop_token stop);
  // Whether the model folder holds the whole set with a network in every bundle.
  bool installedOnDisk() const;
  // What the model folder lacks of the set, for the log.
  std::string missingItems() const;
  // Fetches the set through model delivery's staging folder; it lands in the model folder whole.
  // REQUIRES: loadMutex_ held; the model folder holds no set of the user's.
  void fetchSet(std::stop_token stop);
  // Runs `step` (a fetch or a load) with a set that cannot run here thrown as
  // SpeechError::unsupportedLocale, remembering an operator or element type the runtime lacks.
  template <typename Step>
  auto guardingRunnability(Step step) -> decltype(step());
  void markUnrunnable(const std::string& why);
  // The load failure of the set in the model folder, the exception being handled as its reason
  // for the log. REQUIRES: called inside a catch block.
  platform::SpeechError cannotLoad() const;
  // Whether the failure being handled is the runtime's refusal of the set's content, which model
  // delivery remembers, and a note of this version says so. REQUIRES: called inside a catch block.
  bool isRemembered() const;
  // The notice that memory ran short while the set loaded. REQUIRES: called inside a catch block.
  LiveTranscriber::Failure ranShortOfMemory() const;
  // The notice of such a refusal, saying how to try again. REQUIRES: called inside a catch block.
  LiveTranscriber::Failure refused() const;
  // The refusal of a hub whose listing of the set holds no model.onnx.
  LiveTranscriber::Failure notRunnableHere(const tesselaudio::DownloadError& error) const;

  // Constant after construction.
  const std::filesystem::path folder_;

  // Serialises loads, so that a set is loaded at most once.
  std::mutex loadMutex_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<const tesselaudio::AsrModels> models_;
  // Set once a load met an operator or element type the runtime lacks: model delivery has purged
  // and fetched that set once already, so it is not tried again.
  std::optional<std::string> unrunnable_;
};

}  // namespace devadevev
