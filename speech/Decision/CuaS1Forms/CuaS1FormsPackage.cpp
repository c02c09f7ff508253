#include "speech/Decision/CuaS1Forms/CuaS1FormsPackage.h"

#include <set>
#include <system_error>

#include "platform/sys/FileError.h"
#include "platform/sys/StandardPaths.h"
#include "platform/sys/Uuid.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::FileError;

// `path` with every link resolved. Throws FileError for a link to nothing or a loop of links.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  auto result = fs::canonical(path, error);
  if (error) throw FileError::fromErrno("resolve", path, error.value());
  return result;
}

// Whether any item below `root` (hidden ones included, folder links not followed) is a symbolic
// link. A folder that cannot be listed at all has none.
bool containsLink(const fs::path& root) {
  std::error_code error;
  fs::recursive_directory_iterator walk(root, error);
  if (error) return false;
  for (const fs::recursive_directory_iterator end; walk != end;) {
    const bool link = walk->is_symlink(error);
    if (error) throw FileError::fromErrno("inspect", walk->path(), error.value());
    if (link) return true;
    walk.increment(error);
    if (error) throw FileError::fromErrno("list", root, error.value());
  }
  return false;
}

// Copies `from` to `to` with every link replaced by what it leads to. `ancestors` are the resolved
// folders on the way down; meeting one again means a cycle. Anything that is neither a folder nor
// a regular file is refused: a link to a FIFO would block the copy and one to a device would never
// end it.
void copyResolvingLinks(const fs::path& from, const fs::path& to, std::set<fs::path> ancestors) {
  const auto source = resolved(from);
  std::error_code error;
  const auto type = fs::status(source, error).type();
  if (error) throw FileError::fromErrno("inspect", source, error.value());

  if (type == fs::file_type::directory) {
    if (ancestors.contains(source)) throw CuaS1FormsError::invalidModel("Package contains a symbolic-link cycle");
    ancestors.insert(source);
    fs::create_directory(to, error);
    if (error) throw FileError::fromErrno("create directory", to, error.value());
    fs::directory_iterator entries(source, error);
    if (error) throw FileError::fromErrno("list", source, error.value());
    for (const fs::directory_iterator end; entries != end;) {
      copyResolvingLinks(entries->path(), to / entries->path().filename(), ancestors);
      entries.increment(error);
      if (error) throw FileError::fromErrno("list", source, error.value());
    }
  } else if (type == fs::file_type::regular) {
    fs::copy_file(source, to, error);
    if (error) throw FileError::fromErrno("copy", source, error.value());
  } else {
    throw CuaS1FormsError::invalidModel("Package contains an unsupported file: " + source.string());
  }
}

// The last component of `path`, a trailing separator ignored.
fs::path lastComponent(const fs::path& path) {
  const auto name = path.filename();
  return name.empty() ? path.parent_path().filename() : name;
}

}  // namespace

CuaS1FormsPackage CuaS1FormsPackage::prepare(const fs::path& package) {
  std::error_code error;
  auto location = fs::weakly_canonical(package, error);
  if (error) location = package;
  if (!containsLink(location)) return {location, std::nullopt};

  const auto temporary = platform::StandardPaths::temporaryDirectory() / platform::Uuid::random().toString();
  fs::create_directories(temporary, error);
  if (error) throw FileError::fromErrno("create directory", temporary, error.value());
  const auto destination = temporary / lastComponent(package);
  try {
    copyResolvingLinks(location, destination, {});
  } catch (...) {
    fs::remove_all(temporary, error);
    throw;
  }
  return {destination, temporary};
}

}  // namespace tesselaudio
