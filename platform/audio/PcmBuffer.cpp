/*
 * Builds PcmBuffer storage and turns interleaved capture bytes into its float planes. make sizes
 * one plane per channel, or a single plane for interleaved formats, allocates each zero-filled and
 * records a raw block descriptor for it. Only float32 non-interleaved buffers also get the float
 * plane pointers that deinterleave writes through. deinterleave sets the frame length after each
 * fill.
 */
#include "platform/audio/PcmBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>

namespace platform {

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {}

std::unique_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  const std::uint64_t sampleBytes = format.bytesPerSample();
  if (sampleBytes == 0) return nullptr;
  const std::uint32_t planes = format.isInterleaved() ? 1 : format.channelCount();
  const std::uint32_t channelsPerPlane = format.isInterleaved() ? format.channelCount() : 1;
  // Worked size: stereo float32 at capacity 4096 gives 2 planes of 4 × 1 × 4096 = 16384 bytes when
  // non-interleaved, or 1 plane of 4 × 2 × 4096 = 32768 when interleaved; the product is taken in
  // 64 bits.
  const std::uint64_t planeBytes = sampleBytes * channelsPerPlane * frameCapacity;
  // dataByteSize is 32-bit, so a larger plane is refused rather than wrapped.
  if (planeBytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;

  std::unique_ptr<PcmBuffer> buffer(new PcmBuffer(format, frameCapacity));
  try {
    for (std::uint32_t p = 0; p < planes; ++p) {
      // At least one byte, so that every plane has an address even at capacity 0.
      buffer->storage_.emplace_back(new std::byte[std::max<std::uint64_t>(planeBytes, 1)]());
      buffer->buffers_.push_back(AudioBuffer{channelsPerPlane, static_cast<std::uint32_t>(planeBytes),
                                             buffer->storage_.back().get()});
    }
  } catch (const std::bad_alloc&) {
    // A failed allocation becomes the null result that make promises; planes already allocated are
    // freed along with the buffer.
    return nullptr;
  }
  // For any other format floatPlanes_ stays empty, which is how floatChannelData reports null.
  if (format.commonFormat() == CommonFormat::pcmFormatFloat32 && !format.isInterleaved()) {
    for (auto& b : buffer->buffers_) buffer->floatPlanes_.push_back(static_cast<float*>(b.data));
  }
  return buffer;
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
  assert(frames <= frameCapacity_);
  // The assert is gone in release builds, and this clamp still keeps frameLength within capacity.
  frameLength_ = std::min(frames, frameCapacity_);
}

void deinterleave(const char* data, std::uint32_t frames, InterleavedSamples samples, PcmBuffer& out) {
  auto* planes = out.floatChannelData();
  // A buffer without float planes is left untouched, frame length included.
  if (!planes) return;
  frames = std::min(frames, out.frameCapacity());
  const std::uint32_t channels = out.format().channelCount();
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      // Index of channel c in frame i; for stereo, frame 3 channel 1 is sample 7, at byte 28 for
      // float32.
      const std::size_t sample = std::size_t(i) * channels + c;
      if (samples == InterleavedSamples::float32) {
        float v;
        // memcpy reads from the char data whatever its alignment.
        std::memcpy(&v, data + sample * 4, 4);
        planes[c][i] = v;
      } else {
        std::int16_t v;
        std::memcpy(&v, data + sample * 2, 2);
        // Dividing by 32768 maps -32768..32767 onto -1.0 up to just below 1.0.
        planes[c][i] = float(v) / 32768.0f;
      }
    }
  }
  out.setFrameLength(frames);
}

}  // namespace platform
