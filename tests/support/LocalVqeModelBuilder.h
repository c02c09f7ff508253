#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"

#include "tests/support/ModelBuilder.h"

// A stand-in for the LocalVQE networks, built in code: a delay line of 256 samples.
//   inputs   "mic" f32 [1, N], "ref" f32 [1, N], the state "in_tail" f32 [1, 256]
//   d = mic − 0.5·ref, c = Concat(in_tail, d)
//   outputs  "enhanced" = the first N values of c, "out_tail" = its last 256 values
// So a stream's aligned output is exactly mic − 0.5·ref. The options below break the stream
// contract or the outputs on purpose.
namespace testsupport {

struct LocalVqeStandInOptions {
  // The samples of one call, N.
  std::int64_t samples = 256;
  // The shape of "mic" when not [1, N] (its elements must still number N).
  std::vector<std::int64_t> micShape = {};
  bool withRef = true;
  // "in_tail" and "out_tail".
  bool withState = true;
  // An input "in_h" f32 [1, 1] without an "out_h".
  bool unmatchedState = false;
  bool withEnhanced = true;
  // A second state "count" f32 [1, 1]: "out_count" = in_count + 1, and in_count is added to every
  // value of "enhanced". So the output of a clip's k-th call (from 0) is off by k.
  bool countsCalls = false;
  // "enhanced" holds only its first this many values (N when 0).
  std::int64_t enhancedLength = 0;
  ElementType enhancedType = ElementType::float32;
  // An extra output "busy" at the end of a chain of this many additions over d: each prediction
  // takes longer, and nothing else changes.
  int busyNodes = 0;
};

// The bundle name of the real model with N samples per call: "localvqe-v1.2-1.3M-16ms" for 256,
// "localvqe-v1.3-4.8M-256ms" for 4,096.
std::string localVqeModelName(std::int64_t samples);

// The stand-in's network, named localVqeModelName(options.samples).
ModelBuilder localVqeStandIn(const LocalVqeStandInOptions& options = {});

// The stand-in written into `folder` and loaded.
std::shared_ptr<platform::MLModel> loadLocalVqeStandIn(const std::filesystem::path& folder,
                                                       const LocalVqeStandInOptions& options = {});

}  // namespace testsupport
