#pragma once

#include <filesystem>

// Interposes the C library's fopen, renameat and statx for the whole process, so that a test meets a
// network file that cannot be opened (too many open files, an I/O error, no memory) the way the
// model runtime reads it, a models folder whose set folder cannot be moved (a mount point, another
// file system) when the cache tries, or a folder that the mount table puts on a disk of its own.
// Each answers as the C library does until told otherwise. Safe from any thread.
namespace cachefaults {

// fopen of a path that ends in `suffix` fails with `error` (0: it opens). `suffix` must outlive the
// setting (a string literal).
void setOpenError(const char* suffix, int error);
// fopen of a path that ends in `suffix` calls `hook` first, on the opening thread (null: none).
void setOpenHook(const char* suffix, void (*hook)());
// renameat fails with `error` (0: it renames).
void setRenameatError(int error);
// statx puts everything that really lies in `folder` (links resolved as the kernel would: the last
// one only without AT_SYMLINK_NOFOLLOW) on a mount of its own, as if another disk were mounted
// there; an empty path ends it. Only the mount id and device change.
void setOtherMount(const std::filesystem::path& folder);

}  // namespace cachefaults
