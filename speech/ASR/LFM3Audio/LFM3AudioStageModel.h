#pragma once

#include <functional>
#include <memory>

namespace platform {
class MLModel;
}

namespace tesselaudio {

// One stage model of one backbone function: loaded already, or loaded on first use by a loader
// that may run on any thread and throws the loading errors. A value.
struct LFM3AudioStageModel {
  using Loader = std::function<std::shared_ptr<platform::MLModel>()>;

  static LFM3AudioStageModel loaded(std::shared_ptr<platform::MLModel> model) { return {std::move(model), {}}; }
  static LFM3AudioStageModel deferred(Loader loader) { return {nullptr, std::move(loader)}; }

  bool isDeferred() const { return !model; }
  // The model, loading it when deferred.
  std::shared_ptr<platform::MLModel> load() const { return model ? model : loader(); }

  std::shared_ptr<platform::MLModel> model;
  Loader loader;
};

}  // namespace tesselaudio
