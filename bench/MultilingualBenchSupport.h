#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/support/TemporaryFolder.h"

namespace benchsupport {

// A recogniser whose model folder is written and loaded once per process under `name`: Google
// Benchmark calls a benchmark's function once per trial and per repetition, and writing and loading
// the stand-in models cost more than the timed work. `make` writes its folder under the path it is
// given and loads it. Each name keeps its own recogniser, so no benchmark sees another's settings.
inline tesselaudio::StreamingNemotronMultilingualAsrManager& loadedOnce(
    const std::string& name,
    const std::function<std::shared_ptr<tesselaudio::StreamingNemotronMultilingualAsrManager>(
        const std::filesystem::path&)>& make) {
  static testsupport::TemporaryFolder scratch;
  // Never freed: a recogniser's kept threads may outlast the process's static objects.
  static auto* loaded = new std::map<std::string, std::shared_ptr<tesselaudio::StreamingNemotronMultilingualAsrManager>>;
  auto& slot = (*loaded)[name];
  if (!slot) slot = make(scratch.path() / name);
  return *slot;
}

}  // namespace benchsupport
