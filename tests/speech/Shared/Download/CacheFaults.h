#pragma once

// Interposes the C library's fopen and renameat for the whole process, so that a test meets a
// network file that cannot be opened (too many open files, an I/O error, no memory) the way the
// model runtime reads it, or a models folder whose set folder cannot be moved (a mount point, another
// file system) when the cache tries. Each answers as the C library does until told otherwise. Safe
// from any thread.
namespace cachefaults {

// fopen of a path that ends in `suffix` fails with `error` (0: it opens). `suffix` must outlive the
// setting (a string literal).
void setOpenError(const char* suffix, int error);
// renameat fails with `error` (0: it renames).
void setRenameatError(int error);

}  // namespace cachefaults
