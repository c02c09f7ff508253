/*
 * Gives LiveModelServices its defaults. The clock, microphone check, transcriber and diarizer
 * factories, and file transcription and diarization call the real platform and recognition code.
 * The desktop, clipboard, file chooser and consent prompt do nothing or answer no. configured()
 * differs from the defaults only in taking its language-model configuration from the settings.
 */
#include "app/Model/LiveModelServices.h"

#include "app/Model/Clipboard.h"
#include "app/Model/DesktopServices.h"
#include "app/Model/LanguageModelSettings.h"
#include "app/Model/ModelClock.h"
#include "platform/audio/DeviceAudioInput.h"
#include "platform/lm/LanguageModelConfiguration.h"
#include "platform/lm/SystemLanguageModel.h"

namespace veltovoice {

namespace {

// Both show calls report false, so callers see that nothing was shown; addresses are ignored.
class NoDesktop : public DesktopServices {
 public:
  bool showFileSelected(const std::filesystem::path&) override { return false; }
  bool openFolder(const std::filesystem::path&) override { return false; }
  void openAddress(const std::string&) override {}
};

// Copied text is dropped.
class NoClipboard : public Clipboard {
 public:
  void setText(const std::string&) override {}
};

}  // namespace

LiveModelServices::LiveModelServices()
    : clock(ModelClock::system()),
      microphoneAuthorized([] { return platform::DeviceAudioInput::deviceExists(); }),
      makeTranscriber([] { return std::make_unique<devadevev::LiveTranscriber>(); }),
      makeDiarizer([] { return std::make_unique<devadevev::SpeakerDiarizer>(); }),
      desktop(std::make_shared<NoDesktop>()),
      clipboard(std::make_shared<NoClipboard>()),
      chooseFile([](const std::string&, const std::vector<std::string>&) {
        // An empty path reads as the user cancelling.
        return std::optional<std::filesystem::path>();
      }),
      askConsent([](const ConsentQuestion&) { return false; }),
      transcribeFile([](const std::filesystem::path& file, const std::vector<TimeRange>& ranges,
                        const std::function<void(double)>& onProgress, std::stop_token stop) {
        return devadevev::FileTranscriber::transcribe(file, ranges, onProgress, stop);
      }),
      diarizeFile([](const std::filesystem::path& file, const std::vector<TimeRange>& ranges,
                     const std::filesystem::path& modelsDirectory,
                     const std::function<void(double)>& onProgress, std::stop_token stop) {
        return devadevev::SpeakerDiarizer::diarize(file, ranges, modelsDirectory, onProgress, stop);
      }),
      languageModel(
          std::make_shared<platform::SystemLanguageModel>(platform::LanguageModelConfiguration{})) {}

// The defaults are built first, so the language model made with an empty configuration is replaced
// by one built from the settings.
LiveModelServices LiveModelServices::configured() {
  LiveModelServices services;
  services.languageModel =
      std::make_shared<platform::SystemLanguageModel>(LanguageModelSettings::configured());
  return services;
}

}  // namespace veltovoice
