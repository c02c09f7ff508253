#pragma once

#include <cstddef>
#include <filesystem>

namespace testsupport {

// A real small disk: a tmpfs of a given size mounted on a fresh folder, in a mount namespace of this
// process's own, so that writes past its size fail with ENOSPC as on a full disk and nothing
// outside the process sees it. Process-wide: for tests that run one process each; make it before
// the test starts a thread that should see it (threads made later do). available() is false where
// the system refuses (no privilege for mounts): such a test skips.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return mounted_; }
  const std::filesystem::path& path() const { return folder_; }
  // Gives the disk a new size, keeping what it holds. Returns false when the system refuses.
  bool resize(std::size_t bytes);

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace testsupport
