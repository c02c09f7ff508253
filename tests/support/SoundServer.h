#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "tests/support/ScopedVariable.h"

namespace testsupport {

// A private PulseAudio server whose only capture device is a sine tone (source "tone"), on a
// socket in a folder of its own. While the object lives, this process's sound clients (Qt's and
// the PulseAudio library's) reach it and no other server, and keep their files in that folder.
// kill() ends it as a crash would; start() brings it back on the same socket.
class SoundServer {
 public:
  // True when the pulseaudio program is installed.
  static bool available();

  // Points this process at the server's socket; the server does not run yet. For tests that run
  // one process per test: the environment is the process's.
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts the server and waits until it takes clients. Throws std::runtime_error when it does
  // not within ten seconds.
  void start();

  // Ends the server at once (SIGKILL) and waits for it.
  void kill();

 private:
  std::filesystem::path folder_;
  std::vector<std::unique_ptr<ScopedVariable>> environment_;
  pid_t server_ = -1;
};

}  // namespace testsupport
