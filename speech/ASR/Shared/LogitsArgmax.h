#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "speech/Shared/ModelOutputReads.h"

namespace platform {
class MLMultiArray;
}

// Reading the logits a model returns as a multi-array of shape [batch, frames, vocabulary]: the best
// token per frame for greedy decoding, and the first rows as plain arrays. Both read batch entry 0,
// row t from element t × strides[1] and its values every strides[2] elements, on the axes an
// engine's check placed the logits on (checkOutputShape), or else on placement(). Float32 logits
// are read in place; float16 logits are converted once, for exactly the rows read; float64 and
// int32 logits are read as what they are. Pure functions; safe from any thread while nobody writes
// the array.
//
//   const OutputAxes axes = checkScoreRows(*logits, "logits", kFloatOutputTypes, OutputRead::strided,
//                                          {{1, 0, kScoreRow}}, idCount, kFail);
//   std::vector<int> ids = LogitsArgmax::argmaxPerFrame(*logits, axes, validFrames, "logits", kFail);
namespace tesselaudio::LogitsArgmax {

// The axes the reads without placed axes use: those of an engine's check of [1, frames,
// vocabulary] (axes of 1 dropped, so [T, 1, V] holds T frames), else batch entry 0 of a larger
// batch or of none. Throws platform::InvalidArgumentError for an array that is neither (a rank
// below 2, a flat run of scores).
OutputAxes placement(const platform::MLMultiArray& logits);

// The token id of the highest-ranking score of each of the first `frames` frames of `logits`
// placed on `axes` ([batch, frames, vocabulary]; batch entry 0 is read; the lowest id among
// equals; NaN below every number): its place in the row, 0 ..< the row's width. Whether the
// vocabulary has a piece for it is the caller's to ask: a vocabulary file may stop short of the
// network's row. `frames` beyond the array's frame count reads only the frames it has; 0 reads nothing.
// Throws platform::InvalidArgumentError for a negative `frames` or axes of another rank, and
// through `fail` naming the output `name` for a frame that holds no number (also a frame of width 0)
// or peaks at a place no int holds (checkedTokenId).
std::vector<int> argmaxPerFrame(const platform::MLMultiArray& logits, const OutputAxes& axes, int frames,
                                std::string_view name, OutputFailure fail);
// The same on placement(logits).
std::vector<int> argmaxPerFrame(const platform::MLMultiArray& logits, int frames, std::string_view name,
                                OutputFailure fail);

// The first min(`count`, frames in the array) rows of batch entry 0, each with one value per
// vocabulary entry, as floats; none for a count of 0 or below.
// Throws platform::InvalidArgumentError for axes of another rank.
std::vector<std::vector<float>> leadingRows(const platform::MLMultiArray& logits, const OutputAxes& axes, int count);
// The same on placement(logits).
std::vector<std::vector<float>> leadingRows(const platform::MLMultiArray& logits, int count);

}  // namespace tesselaudio::LogitsArgmax
