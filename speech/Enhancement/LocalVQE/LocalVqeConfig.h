#pragma once

#include "platform/ml/MLComputeUnits.h"
#include "speech/Enhancement/LocalVQE/LocalVqeChunk.h"
#include "speech/Enhancement/LocalVQE/LocalVqeVariant.h"

namespace tesselaudio {

// Which LocalVQE model a manager loads (size and call length) and how it runs. A value.
struct LocalVqeConfig {
  LocalVqeVariant variant = LocalVqeVariant::v13;
  LocalVqeChunk chunk = LocalVqeChunk::batch256ms;
  platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuOnly;

  // The larger model in 256 ms calls on the CPU: the member defaults above.
  static LocalVqeConfig default_();

  bool operator==(const LocalVqeConfig&) const = default;
};

}  // namespace tesselaudio
