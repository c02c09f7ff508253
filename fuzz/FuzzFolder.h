#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace fuzzsupport {

// The fuzz target's scratch folder: one fresh folder under $TMPDIR for the whole process, removed
// when it ends. Fuzz targets run one input at a time on one thread.
const std::filesystem::path& scratchFolder();

// Replaces the file at `path` with `data`. Aborts when it cannot: a target that cannot write its
// input tests nothing.
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// Removes everything inside `folder` and leaves it empty. Aborts when it cannot.
void emptyFolder(const std::filesystem::path& folder);

}  // namespace fuzzsupport
