/*
 * Turns a stream of mel frames into encoder calls. push() buffers frames and cuts off full blocks
 * of 8·n frames, and the final push adds one last call for whatever remains. makeCall builds each
 * call's mel block (the previous 8 frames of context, then the new frames), the stage masks, the
 * attention mask and the row count. It then advances the context and the token count, so calls
 * must be made in stream order.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"

#include <algorithm>
#include <tuple>

namespace tesselaudio {

namespace {

constexpr int kBands = LFM3AudioMelBuffer::kBands;

int ceilDiv(int value, int divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

std::vector<LFM3AudioEncoderCall> LFM3AudioEncoderPlanner::push(const LFM3AudioMelBuffer& frames, bool isFinal) {
  std::vector<LFM3AudioEncoderCall> calls;
  // After the final push, later frames are dropped.
  if (finished) return calls;
  pending.append(frames);
  const int block = kFramesPerToken * tokensPerCall;
  while (pending.frames >= block) {
    // On the final push a last full block is the final call itself, not a call plus an empty one.
    if (isFinal && pending.frames == block) break;
    calls.push_back(makeCall(pending.columns(0, block), false));
    pending = pending.columns(block, pending.frames);
  }
  if (!isFinal) return calls;
  calls.push_back(makeCall(pending, true));
  pending = {};
  finished = true;
  return calls;
}

LFM3AudioEncoderCall LFM3AudioEncoderPlanner::makeCall(const LFM3AudioMelBuffer& frames, bool final) {
  LFM3AudioEncoderCall call;
  call.mel = melBlock(frames);
  const bool first = !context.has_value();
  // Once context exists, the valid length includes its 8 frames.
  std::tie(call.m1, call.m2) = stageMasks(first, first ? frames.frames : frames.frames + kContextFrames);
  // A final call rounds partial tokens up (4 frames give 1 row). A normal call always holds full
  // blocks.
  call.outputRows = final ? ceilDiv(frames.frames, kFramesPerToken) : frames.frames / kFramesPerToken;
  // Built from tokens before this call's rows are added, so it must come before keepContext and
  // the count update.
  call.mask = attentionMask();
  keepContext(frames, call.outputRows);
  tokens += call.outputRows;
  return call;
}

std::vector<float> LFM3AudioEncoderPlanner::melBlock(const LFM3AudioMelBuffer& frames) const {
  const int columns = kFramesPerToken * tokensPerCall + kContextFrames;
  // Frames past the block are ignored, and a short block leaves zero padding at its end.
  const int count = std::min(frames.frames, columns - kContextFrames);
  std::vector<float> mel(static_cast<size_t>(kBands) * columns, 0.0f);
  for (int band = 0; band < kBands; ++band) {
    float* row = mel.data() + static_cast<size_t>(band) * columns;
    if (context) std::copy_n(context->data() + band * kContextFrames, kContextFrames, row);
    std::copy_n(frames.data.data() + static_cast<size_t>(band) * frames.frames, count, row + kContextFrames);
  }
  return mel;
}

std::pair<std::vector<float>, std::vector<float>> LFM3AudioEncoderPlanner::stageMasks(bool first, int length) const {
  auto stage = [&](int shift, int size) {
    // On the first call, valid positions start past the empty context, which is 8 >> 1 = 4
    // positions in m1 and 8 >> 2 = 2 positions in m2.
    const int offset = first ? (kContextFrames >> shift) : 0;
    // With n = 12 and a first call of 96 frames, m1 marks 4..51 of 52 and m2 marks 2..25 of 26. A
    // later call of 104 frames fills all 52 and all 26 positions.
    const int count = ceilDiv(length, 1 << shift);
    std::vector<float> mask(static_cast<size_t>(size), 0.0f);
    for (int i = offset; i < std::min(size, offset + count); ++i) mask[static_cast<size_t>(i)] = 1.0f;
    return mask;
  };
  return {stage(1, 4 * tokensPerCall + 4), stage(2, 2 * tokensPerCall + 2)};
}

std::vector<float> LFM3AudioEncoderPlanner::attentionMask() const {
  const int n = tokensPerCall;
  const int width = fifo + n;
  // After 100 tokens, held is 31. Cache columns 0..30 then stand for tokens 69..99, and the
  // columns from 31 on are this call's tokens.
  const int held = std::min(fifo, tokens);  // earlier tokens the cache really holds
  std::vector<float> mask(static_cast<size_t>(n) * width, kMasked);
  for (int j = 0; j < n; ++j) {
    const int u = held + j;
    for (int k = 0; k < width; ++k) {
      const int v = held - fifo + k;
      // A column is allowed when it is a real token, not a later one, and within the window. On
      // the first call held is 0, so columns 0..30 stay masked and token j sees columns 31..31 +
      // j.
      if (v >= 0 && v <= u && v > u - window) mask[static_cast<size_t>(j) * width + k] = 0.0f;
    }
  }
  return mask;
}

void LFM3AudioEncoderPlanner::keepContext(const LFM3AudioMelBuffer& frames, int outputRows) {
  // A call with no rows keeps the earlier context.
  if (outputRows == 0) return;
  std::vector<float> next(static_cast<size_t>(kBands) * kContextFrames, 0.0f);
  // Takes the 8 frames that end at the last real row. 12 rows keep frames 88..95. A final call of
  // 4 frames with 1 row starts at 0, copies frames 0..3 and leaves 4..7 zero.
  const int start = kFramesPerToken * outputRows - kContextFrames;
  for (int band = 0; band < kBands; ++band) {
    for (int t = 0; t < kContextFrames; ++t) {
      const int frame = start + t;
      if (frame >= 0 && frame < frames.frames)
        next[static_cast<size_t>(band) * kContextFrames + t] = frames.data[static_cast<size_t>(band) * frames.frames + frame];
    }
  }
  context = std::move(next);
}

}  // namespace tesselaudio
