#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {
class MappedFile;
}

// Weight tables of the LFM3 audio model set read straight from their files. Stateless; safe from
// any thread.
namespace tesselaudio::LFM3AudioTables {

// The bytes of the file at `url`, memory-mapped (paged in on use, never copied up front), checked
// to be exactly `expectedBytes` long. The bytes stay valid as long as any copy of the returned
// pointer lives.
// Throws LFM3AudioError::modelNotFound(<file name>) when no file is there;
// LFM3AudioError::invalidModel("<file name> is <n> bytes, expected <expectedBytes>") for another
// size; platform::FileError when it cannot be opened or read.
std::shared_ptr<const platform::MappedFile> mapped(const std::filesystem::path& url, std::int64_t expectedBytes);

}  // namespace tesselaudio::LFM3AudioTables
