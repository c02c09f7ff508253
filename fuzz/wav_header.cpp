// The in-place WAV reader: any bytes give either no layout or one whose samples lie inside them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "speech/Shared/PcmWavLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  for (const std::int64_t sampleRate : {16000, 48000}) {
    const auto layout = tesselaudio::PcmWavLayout::parse(bytes, sampleRate);
    if (!layout) continue;
    const auto total = static_cast<std::int64_t>(size);
    if (layout->dataOffset < 0 || layout->sampleCount < 0 || layout->dataOffset > total ||
        layout->sampleCount > (total - layout->dataOffset) / 2) {
      std::fprintf(stderr, "wav_header: samples outside the file\n");
      std::abort();
    }
  }
  return 0;
}
