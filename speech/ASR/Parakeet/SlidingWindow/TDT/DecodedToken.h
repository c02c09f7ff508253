#pragma once

#include <cstdint>

namespace tesselaudio {

// One decoded token as the long-audio path passes it between window decoding, merging and repair.
// Lists of them are in emission order. A value.
struct DecodedToken {
  std::int64_t token = 0;       // vocabulary id
  std::int64_t timestamp = 0;   // global encoder frame of the emission (80 ms each)
  float confidence = 0;
  std::int64_t duration = 0;    // encoder frames

  bool operator==(const DecodedToken&) const = default;
};

}  // namespace tesselaudio
