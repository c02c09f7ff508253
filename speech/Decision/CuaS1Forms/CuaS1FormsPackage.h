#pragma once

#include <filesystem>
#include <optional>

namespace tesselaudio {

// A decision-model package made ready for the compiler. A package with symbolic links inside (as
// one taken straight from a download cache has) is copied into a temporary folder with every link
// replaced by what it leads to, so that the compiler sees ordinary files only. A value; the
// functions are safe from any thread.
struct CuaS1FormsPackage {
  // The package to compile: the caller's package with the links of its path resolved, or its
  // link-free copy.
  std::filesystem::path url;
  // The temporary folder holding the copy, or none when no copy was made. Whoever prepared the
  // package removes it once compiling has ended.
  std::optional<std::filesystem::path> temporaryDirectory;

  // Resolves the links of `package`'s path and looks below it for symbolic links. Without any,
  // returns the resolved path and no temporary folder (also when the package cannot be walked, so
  // that the compiler reports the problem). Otherwise copies the resolved package, links resolved,
  // to $TMPDIR/<new UUID>/<last component of `package` as given> and returns that copy and folder.
  // Only folders and regular files are copied.
  // Throws CuaS1FormsError::invalidModel "Package contains a symbolic-link cycle" for a folder link
  // that leads back to a folder being copied, "Package contains an unsupported file: <path>" for
  // anything that is neither (a FIFO, a device); platform::FileError for a failed file-system call
  // (a link to nothing, say). A failed copy leaves no temporary folder behind.
  static CuaS1FormsPackage prepare(const std::filesystem::path& package);

  bool operator==(const CuaS1FormsPackage&) const = default;
};

}  // namespace tesselaudio
