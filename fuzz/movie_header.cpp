// Voice Memos recordings: the MP4/QuickTime atom reader and the transcript stored in the movie
// atom, on any bytes as a file; and the same bytes as a transcript document.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzFolder.h"
#include "platform/sys/FileError.h"
#include "voicememos/MovieHeader.h"
#include "voicememos/Transcript.h"
#include "voicememos/VoiceMemosError.h"

namespace {

using voicememos::MovieHeader;
using voicememos::Transcript;
using voicememos::VoiceMemosError;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "movie_header: %s\n", what);
  std::abort();
}

// Written as !(lower <= upper) so that a NaN bound fails as well as a backward range.
void checkTranscript(const Transcript& transcript) {
  for (const auto& segment : transcript.segments) {
    if (segment.timeRange && !(segment.timeRange->lowerBound <= segment.timeRange->upperBound)) {
      fail("a segment's time range runs backwards");
    }
  }
}

// VoiceMemosError is the documented refusal; any other exception reaches the fuzzer.
void decodeTranscript(std::span<const std::uint8_t> data) {
  try {
    checkTranscript(Transcript::fromData(data));
  } catch (const VoiceMemosError&) {
  }
}

void readRecording(const std::filesystem::path& path) {
  try {
    // No header means the bytes hold no movie atom; nothing else is checked for them.
    const auto header = MovieHeader::contentsOf(path);
    if (!header) return;
    // The reader must hold to its own size limit on a loaded movie atom.
    if (header->bytes.size() > MovieHeader::kMaxMovieBytes) fail("a movie atom above the limit was loaded");
    if (const auto duration = header->duration(); duration && std::isnan(*duration)) fail("a NaN duration");
    // The transcript embedded in the movie atom goes through the same decoder and checks as raw
    // bytes do.
    if (const auto document = header->transcriptData()) decodeTranscript(*document);
    if (const auto transcript = Transcript::contentsOf(path)) checkTranscript(*transcript);
  } catch (const VoiceMemosError&) {
  } catch (const platform::FileError&) {
  }
}

}  // namespace

// The same bytes are tried both as a recording file and as a bare transcript document.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzzsupport::scratchFolder() / "recording.m4a";
  fuzzsupport::writeFile(path, {data, size});
  readRecording(path);
  decodeTranscript({data, size});
  return 0;
}
