#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ml/MLModel.h"

#include "tests/support/ModelBuilder.h"

// A stand-in for the decision model "cua_s1_forms_fp16_options32", built in code with the real
// interface: inputs "context_ids" i32 [1, 224], "option_ids" i32 [1, 32, 96], "option_mask"
// i32 [1, 32]. Its outputs are easy to predict:
//   "logits"         f32 [1, 32]  the sum of each slot's 96 byte ids ÷ 1000
//   "probabilities"  f32 [1, 32]  Softmax(logits + (mask − 1) · 10⁴) · mask: padding slots get 0
// The options below break the interface or the outputs on purpose.
namespace testsupport {

struct CuaS1FormsStandInOptions {
  // An input "extra" i32 [1, 1] besides the three.
  bool extraInput = false;
  bool withContextIds = true;
  ElementType optionMaskType = ElementType::int32;
  std::int64_t contextLength = 224;
  ElementType logitsType = ElementType::float32;
  // The first this many slots of "logits" are given.
  std::int64_t logitsSlots = 32;
  // Added slot by slot to the logits before the softmax, and to the probabilities after it: 32
  // values each, or none.
  std::vector<double> logitsOffset = {};
  std::vector<double> probabilitiesOffset = {};
  // The constants go to "weights.bin" beside model.onnx.
  bool externalWeights = false;
};

// The stand-in's network, named "cua_s1_forms_fp16_options32".
ModelBuilder cuaS1FormsStandIn(const CuaS1FormsStandInOptions& options = {});

// 32 zeros with `value` at `slot`: an offset for one slot.
std::vector<double> cuaS1FormsSlotOffset(std::size_t slot, double value);

// The stand-in written into `folder` and loaded.
std::shared_ptr<platform::MLModel> loadCuaS1FormsStandIn(const std::filesystem::path& folder,
                                                         const CuaS1FormsStandInOptions& options = {});

}  // namespace testsupport
