#pragma once

// Interposes the C library's renameat2, link and flock for the whole process, so that a test (or a
// child process of one) meets a file system that refuses them as NFS, 9p, vboxsf or a FUSE server
// does, or is killed at a given rename. Each answers as the C library does until told otherwise.
// Safe from any thread.
namespace filesystemfaults {

// renameat2 fails with `error` (0: it renames).
void setRenameError(int error);
// link fails with `error` (0: it links).
void setLinkError(int error);
// flock fails with `error` (0: it locks).
void setLockError(int error);
// The process kills itself (SIGKILL) once it has made `renames` calls of renameat2 (-1: never).
void killAfterRenames(int renames);
// The calls of renameat2 so far (a forked child starts with its parent's count).
int renameCount();

}  // namespace filesystemfaults
