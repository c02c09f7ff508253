// The FFmpeg-backed audio file reader on any bytes: open, read, seek and read again, each within
// the errors it documents.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/FuzzFolder.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"

namespace {

constexpr std::uint32_t kBlockFrames = 4096;
// Enough blocks to cross a few packets; a file declaring hours of audio is not read to its end.
constexpr int kMaxBlocks = 8;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "audio_file: %s\n", what);
  std::abort();
}

void readSome(platform::AudioFile& file, platform::PcmBuffer& buffer) {
  for (int block = 0; block < kMaxBlocks; ++block) {
    const auto before = file.framePosition();
    file.read(buffer, kBlockFrames);
    if (buffer.frameLength() > kBlockFrames) fail("a read overfills its buffer");
    if (file.framePosition() != before + buffer.frameLength()) fail("the position does not follow the read");
    if (file.framePosition() > file.length()) fail("a read passes the file's length");
    if (buffer.frameLength() == 0) return;
  }
}

void readFile(const std::filesystem::path& path) {
  try {
    platform::AudioFile file(path);
    if (file.length() < 0) fail("a negative length");
    auto buffer = platform::PcmBuffer::make(file.processingFormat(), kBlockFrames);
    if (!buffer) return;
    readSome(file, *buffer);
    file.setFramePosition(file.length() / 2);
    readSome(file, *buffer);
  } catch (const platform::AudioError&) {
  }
  platform::AudioFile::duration(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzzsupport::scratchFolder() / "recording";
  fuzzsupport::writeFile(path, {data, size});
  readFile(path);
  return 0;
}
