#pragma once

#include <memory>
#include <stop_token>

#include "platform/speech/AssetInstallationRequest.h"

namespace platform {

class SpeechTranscriber;

// The inventory of installed speech models.
namespace AssetInventory {

// An installation request when the models `transcriber` needs are missing, null when they are
// installed or the transcriber has no backend (it cannot run anyway). Throws the backend's error,
// or CancellationError when `stop` is requested while the backend looks.
std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(
    const SpeechTranscriber& transcriber, std::stop_token stop = {});

}  // namespace AssetInventory

}  // namespace platform
