#pragma once

#include <filesystem>
#include <vector>

namespace testsupport {

// Writes stand-ins of the LFM3 audio pack's networks as the pack lays them out
// (<root>/coreml/<name>.mlmodelc), built from operators the executor has.
//
// The encoder "AudioEncoder-fp16" has one function "n<n>" per key. Every function takes the real
// inputs ("mel", "m1", "m2", "mask", the states "conv" [1, 4], "k" and "v" [1, 8]) and gives
// "conv_out" = conv + 1, "k_out" = k, "v_out" = v, and "emb" [n, 2048]: every row the chosen
// `row`, except column 64, which is conv[0], the number of calls since the last reset.
class Lfm3PackBuilder {
 public:
  explicit Lfm3PackBuilder(std::filesystem::path root) : root_(std::move(root)) {}

  // Writes the encoder with functions n<key> for `keys`; `shortEmb` makes every "emb" one row short.
  // Returns the bundle's path. REQUIRES: row.size() == 2048.
  std::filesystem::path writeEncoder(const std::vector<int>& keys, const std::vector<float>& row,
                                     bool shortEmb = false) const;

 private:
  std::filesystem::path root_;
};

}  // namespace testsupport
