#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/MLBatchProvider.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/ml/MLState.h"

namespace platform {

// A loaded model: a network read from a compiled-model folder (`Name.mlmodelc/`, see
// platform/ml/ModelBundle.h for its files) and run on the CPU. Immutable once loaded; predictions may
// run from several threads at once. The model needs nothing from its folder after loading.
//
//   auto model = std::make_shared<MLModel>(folder / "Encoder.mlmodelc", MLModelConfiguration{});
//   MLDictionaryFeatureProvider inputs({{"x", array}});
//   auto outputs = model->prediction(inputs);
//   auto y = outputs->featureValue("y")->multiArrayValue();
class MLModel {
 public:
  // Loads the folder's network (the configuration's function, or the default one).
  // Throws MLModelError: io for a missing folder, unsupportedModelFormat for a folder without
  // model.onnx, invalidModel for a file that does not parse or does not fit together,
  // unsupportedOperator / unsupportedElementType naming what the executor lacks, and
  // unsupportedElementType naming an input or output that is a sequence, an optional or strings,
  // parameters for a negative prediction memory budget, invalidModel before reading any weight when
  // the weights together are above that budget. Throws CancellationError once `stop` is requested
  // (looked at as a prediction does: between weights and nodes, and as large weights are read).
  MLModel(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration = {}, std::stop_token stop = {});
  ~MLModel();
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  const MLModelDescription& modelDescription() const;
  const MLModelConfiguration& configuration() const;
  // The folder this model was loaded from, as given.
  const std::filesystem::path& contentsOf() const;
  // The named functions of that folder when the model was loaded (see functionNames).
  const std::vector<std::string>& folderFunctionNames() const;

  // Runs one prediction. Every input of the description must be given as a multi-array of its shape
  // (any element type; it converts) or, for a one-element input, as an integer or double value.
  // Outputs are arrays of the model's own, or the caller's arrays in options.outputBackings. The
  // returned provider belongs to the caller; once the caller holds nothing of it any more (provider,
  // values or arrays), a later prediction fills the same arrays again instead of making new ones, so
  // a steady stream of predictions allocates nothing. Throws MLModelError: featureType for a missing input, a wrong shape, or a
  // backing that names no output or has the wrong shape, for an input value outside the range of the
  // input's own integer type (300 for uint8) and for an integer output value that does not fit the
  // output array (integer outputs cross as int32); generic when the network fails, invalidModel naming
  // the node for a tensor the network would make above the runtime's bound (ml::kMaxTensorElements)
  // or beyond the configuration's prediction memory budget. Throws CancellationError once
  // options.stopToken is stopped, also inside a long node; the model stays usable.
  // REQUIRES: the model is not stateful (use the form with a state).
  std::unique_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from,
                                                const MLPredictionOptions& options = {}) const;

  // The same for a stateful model: the state's buffers are fed as inputs and replaced by the new
  // values afterwards, all of them together once the prediction succeeded. Throws as above, and then
  // leaves every buffer of the state as it was.
  std::unique_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from, MLState& state,
                                                const MLPredictionOptions& options = {}) const;

  // One prediction per provider of the batch, in order. Throws the first failure.
  std::unique_ptr<MLBatchProvider> predictions(const MLBatchProvider& fromBatch,
                                               const MLPredictionOptions& options = {}) const;

  // The predictions this model has been asked to run since it was loaded, failed ones included
  // (a batch counts one per provider). Safe from any thread.
  std::uint64_t predictionCount() const;

  // A fresh, zero-filled state for this model. Throws MLModelError(featureType) when the model has none.
  std::shared_ptr<MLState> makeState() const;

  // Compiles a package `Name.mlpackage/` (see ModelBundle.h): checks that its networks parse and use
  // only supported operators and element types, then writes `Name.mlmodelc/` into a new temporary
  // folder under $TMPDIR and returns its path. A model loaded from that path removes the temporary
  // folder when it goes away; a folder no model loaded is removed when the process exits normally.
  // Throws MLModelError(compile) naming the package and the problem, and then leaves nothing behind
  // in $TMPDIR; CancellationError, leaving nothing either, once `stop` is requested while the
  // networks are checked.
  static std::filesystem::path compileModel(const std::filesystem::path& at, std::stop_token stop = {});

  // Compiles the package at `packageURL` (as compileModel) and loads the result with `configuration`.
  // The compiled folder in $TMPDIR goes away with the returned model, and at once when loading fails.
  // Throws MLModelError(compile) when compiling fails and the loading errors of the constructor;
  // `stop` ends the compilation as well as the load.
  static std::shared_ptr<MLModel> compileAndLoad(const std::filesystem::path& packageURL,
                                                 const MLModelConfiguration& configuration = {}, std::stop_token stop = {});

  // The named functions of a model folder (compiled or package), read without loading the networks;
  // empty when it has none. Throws MLModelError(io / invalidModel) like loading.
  static std::vector<std::string> functionNames(const std::filesystem::path& contentsOf);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
