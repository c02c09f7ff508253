/*
 * Asks the transcriber's backend, with the stop token, whether the locale's models are installed.
 * A request bound to that backend and locale is returned only when they are missing.
 */
#include "platform/speech/AssetInventory.h"

#include "platform/speech/SpeechBackend.h"
#include "platform/speech/SpeechTranscriber.h"

namespace platform::AssetInventory {

std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(
    const SpeechTranscriber& transcriber, std::stop_token stop) {
  const auto& backend = transcriber.backend();
  if (!backend || backend->assetsInstalled(transcriber.locale(), std::move(stop))) return nullptr;
  return std::make_unique<AssetInstallationRequest>(backend, transcriber.locale());
}

}  // namespace platform::AssetInventory
