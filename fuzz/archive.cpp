// Update archives: any bytes as a gzip-compressed tar, unpacked into a folder. Whatever the archive
// holds, nothing is written outside that folder and no link inside it leads out.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/FuzzFolder.h"
#include "platform/update/ArchiveExtractor.h"
#include "platform/update/UpdateError.h"

namespace {

namespace fs = std::filesystem;

// Written beside the destination's parents before each run. Afterward, a change to its content or
// its link count means extraction reached outside.
constexpr std::string_view kSentinel = "left alone";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "archive: %s\n", what.c_str());
  std::abort();
}

// A lexical check only, so callers pass canonical paths. The folder itself gives "." and counts as
// inside, and a path with nothing in common gives an empty result and counts as outside.
bool isInside(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// The scratch folder holds exactly the archive, the sentinel and the destination's parents.
void checkNothingOutside(const fs::path& root, const fs::path& destination) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& path = it->path();
    // What lies inside the destination belongs to the extractor. Disabling recursion keeps it out
    // of this check.
    if (path == destination) {
      it.disable_recursion_pending();
      continue;
    }
    if (path != root / "archive.tar.gz" && path != root / "a" && path != root / "a" / "sentinel" &&
        path != root / "a" / "b") {
      fail("written outside the destination: " + path.string());
    }
  }
  const auto sentinel = root / "a" / "sentinel";
  std::ifstream file(sentinel, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  struct stat status {};
  // lstat looks at the sentinel entry itself, not through a link. A link count above one means a
  // hard link to it was made.
  if (content != kSentinel || ::lstat(sentinel.c_str(), &status) != 0 || status.st_nlink != 1) {
    fail("a file outside the destination was changed or linked to");
  }
}

void checkLinksStayInside(const fs::path& destination) {
  // Both sides are canonical, so a chain of links that starts inside and ends outside is caught.
  // Resolution errors, such as a link loop, skip the entry.
  const auto real = fs::canonical(destination);
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (!entry.is_symlink()) continue;
    std::error_code error;
    const auto target = fs::weakly_canonical(entry.path(), error);
    if (!error && target != real && !isInside(target, real)) {
      fail("a link leads out of the destination: " + entry.path().string());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzzsupport::scratchFolder();
  // Each input starts from an empty scratch folder, so nothing a previous input left can mask or
  // cause a failure.
  fuzzsupport::emptyFolder(root);
  const auto destination = root / "a" / "b" / "destination";
  fs::create_directories(destination);
  const std::string sentinel(kSentinel);
  fuzzsupport::writeFile(root / "a" / "sentinel",
                         {reinterpret_cast<const std::uint8_t*>(sentinel.data()), sentinel.size()});
  fuzzsupport::writeFile(root / "archive.tar.gz", {data, size});
  try {
    // Refusal with UpdateError is an accepted outcome, and the checks below run either way, since
    // a refused archive may already have written part of itself. Any other exception escapes and
    // ends the run.
    platform::ArchiveExtractor::extract(root / "archive.tar.gz", destination);
  } catch (const platform::UpdateError&) {
  }
  checkNothingOutside(root, destination);
  checkLinksStayInside(destination);
  return 0;
}
