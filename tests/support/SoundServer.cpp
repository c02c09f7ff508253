/*
 * Runs a private pulseaudio process for tests and points this process's sound clients at it. The
 * constructor makes a folder under /tmp and sets the server address, cookie, HOME and XDG folders
 * into it through ScopedVariable objects. start() forks, execs pulseaudio on a unix socket in that
 * folder and polls until a connect succeeds. kill() sends SIGKILL and reaps the child. server_
 * holds the child's pid, or -1 when none runs, so start() after kill() launches a fresh server on
 * the same socket path.
 */
#include "tests/support/SoundServer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

namespace {

// Tries each PATH entry in order and returns the first executable "pulseaudio", or an empty
// string; an unset PATH falls back to /usr/bin:/bin.
std::string pulseaudioProgram() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  // Looping while start <= size lets the entry after the last colon be tried; an empty entry gives
  // a path relative to the working folder.
  for (std::size_t start = 0; start <= folders.size();) {
    const auto end = std::min(folders.find(':', start), folders.size());
    const auto candidate = std::filesystem::path(folders.substr(start, end - start)) / "pulseaudio";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

bool socketAccepts(const std::filesystem::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps a terminating zero because at most sizeof sun_path minus one bytes
  // are copied; longer paths are cut short.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

bool SoundServer::available() { return !pulseaudioProgram().empty(); }

SoundServer::SoundServer() {
  // A socket's path has room for about a hundred bytes, which the build tree's folders can pass.
  char pattern[] = "/tmp/velto-sound-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  folder_ = pattern;
  std::filesystem::create_directories(folder_ / "home");
  std::filesystem::create_directories(folder_ / "run");
  std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
  const auto set = [&](const char* name, const std::filesystem::path& value) {
    environment_.push_back(std::make_unique<ScopedVariable>(name, value.string()));
  };
  set("PULSE_SERVER", "unix:" + (folder_ / "native").string());
  set("PULSE_COOKIE", folder_ / "cookie");
  set("HOME", folder_ / "home");
  set("XDG_CONFIG_HOME", folder_ / "home");
  set("XDG_RUNTIME_DIR", folder_ / "run");
}

SoundServer::~SoundServer() {
  kill();
  environment_.clear();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void SoundServer::start() {
  if (server_ > 0) return;
  const std::string program = pulseaudioProgram();
  const std::string socketPath = (folder_ / "native").string();
  // A socket file left by a killed server is removed so the new server can create it again at the
  // same path.
  std::filesystem::remove(socketPath);
  const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socketPath;
  const std::string log = (folder_ / "server.log").string();
  server_ = ::fork();
  if (server_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  // In the child, output goes to server.log; if exec fails, also when no program was found,
  // _exit(127) skips the parent's exit handlers and the parent's loop reports the early end.
  if (server_ == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // No session bus and no display: the server would try to start one through X11.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::execl(program.c_str(), "pulseaudio", "-n", "--daemonize=no", "--system=no",
            "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr", "--log-level=error",
            "-L", protocol.c_str(), "-L", "module-sine-source source_name=tone rate=48000",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms for up to ten seconds; an exited child is reaped and reported, and a timeout
  // kills the child before throwing.
  while (!socketAccepts(socketPath)) {
    int status = 0;
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      throw std::runtime_error("the sound server ended at start; see " + log);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill();
      throw std::runtime_error("the sound server did not take clients; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SoundServer::kill() {
  if (server_ <= 0) return;
  ::kill(server_, SIGKILL);
  int status = 0;
  // Retries when a signal interrupts the wait, so the child is reaped before server_ is reset.
  while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
  }
  server_ = -1;
}

}  // namespace testsupport
