/*
 * Maps one weight table file into memory, first checking that the file exists and then that its
 * size is exactly the expected byte count, and turns either failure into an LFM3AudioError that
 * names the file.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioTables.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/sys/MappedFile.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"

namespace tesselaudio::LFM3AudioTables {

std::shared_ptr<const platform::MappedFile> mapped(const std::filesystem::path& url, std::int64_t expectedBytes) {
  const std::string name = url.filename().string();
  std::error_code error;
  // The error_code overload keeps exists() from throwing, so a path whose status cannot be read is
  // also reported as modelNotFound instead of as a filesystem exception.
  if (!std::filesystem::exists(url, error)) throw LFM3AudioError::modelNotFound(name);
  auto file = platform::MappedFile::mapIfSafe(url);
  if (static_cast<std::int64_t>(file->size()) != expectedBytes) {
    throw LFM3AudioError::invalidModel(fmt::format("{} is {} bytes, expected {}", name, file->size(), expectedBytes));
  }
  return file;
}

}  // namespace tesselaudio::LFM3AudioTables
