#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace tesselaudio {

// The detector's recurrent state carried from one chunk to the next. A value whose arrays are
// fixed once it is made: copies share them, and the states of one process() call share one block.
struct VadState {
  // Context samples put before each chunk.
  static constexpr int contextLength = 64;
  // The length of each of the two model states.
  static constexpr int modelStateLength = 128;
  // Floats one state holds: hidden state, cell state, context.
  static constexpr int floatsPerState = 2 * modelStateLength + contextLength;

  // A fixed run of floats; reads like a const std::vector<float>.
  class Values {
   public:
    using value_type = float;
    using const_iterator = const float*;
    using iterator = const float*;

    Values() = default;
    // Takes its own copy of `values`.
    Values(const std::vector<float>& values);  // NOLINT: a state is made from plain arrays
    Values(std::initializer_list<float> values) : Values(std::vector<float>(values)) {}
    // `size` floats at `data` inside `block`, which keeps them alive.
    Values(std::shared_ptr<const float[]> block, const float* data, std::size_t size)
        : block_(std::move(block)), data_(data), size_(size) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const float* data() const { return data_; }
    const float* begin() const { return data_; }
    const float* end() const { return data_ + size_; }
    float operator[](std::size_t i) const { return data_[i]; }
    operator std::span<const float>() const { return {data_, size_}; }  // NOLINT: read as a span
    std::vector<float> toVector() const { return {begin(), end()}; }

    bool operator==(const Values& other) const { return std::ranges::equal(*this, other); }

   private:
    std::shared_ptr<const float[]> block_;
    const float* data_ = nullptr;
    std::size_t size_ = 0;
  };

  // The model's hidden state after the last chunk (128 values).
  Values hiddenState;
  // The model's cell state after the last chunk (128 values).
  Values cellState;
  // The last contextLength samples of the last chunk.
  Values context;

  // 128, 128 and 64 zeros: the state before the first chunk of any stream or recording.
  static VadState initial();

  // Room for `count` states of floatsPerState floats each, side by side.
  static std::shared_ptr<float[]> allocateBlock(std::size_t count);
  // The state whose floats (hidden, cell, context) are the floatsPerState at `at` inside `block`.
  static VadState inBlock(const std::shared_ptr<float[]>& block, const float* at);

  bool operator==(const VadState&) const = default;
};

}  // namespace tesselaudio
