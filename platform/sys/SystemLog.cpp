#include "platform/sys/SystemLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace platform::SystemLog {
namespace {

int priority(Level level) {
  switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::warning: return LOG_WARNING;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

// Sends records to the syslog socket itself rather than through syslog(3), which tries to connect
// again on every call while no log daemon listens: a caller then pays for three system calls per
// record. Here a failed connection is tried again at most once per retry interval.
class SyslogSink : public Sink {
 public:
  SyslogSink(std::filesystem::path socketPath, std::chrono::steady_clock::duration retryInterval)
      : socketPath_(std::move(socketPath)), retryInterval_(retryInterval) {}

  ~SyslogSink() override {
    if (socket_ >= 0) ::close(socket_);
  }

  bool isEnabled(Level level) const override {
    // setlogmask(0) reads the mask without changing it.
    return (setlogmask(0) & LOG_MASK(priority(level))) != 0;
  }

  void write(const Record& record) override {
    {
      // Nothing is built while no daemon listens.
      std::scoped_lock lock(mutex_);
      if (!connected()) return;
    }
    // RFC 3164, as syslog(3) sends it: "<priority>Mmm dd hh:mm:ss program[pid]: " and the text.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
    std::string line;
    line.reserve(64 + record.subsystem.size() + record.category.size() + record.message.size());
    line.append("<").append(std::to_string(LOG_USER | priority(record.level))).append(">");
    line.append(stamp, stampLength).append(" ").append(program_invocation_short_name);
    line.append("[").append(std::to_string(::getpid())).append("]: ");
    line.append("[").append(record.subsystem).append(".").append(record.category).append("] ");
    line.append(record.message);

    std::scoped_lock lock(mutex_);
    if (socket_ < 0) return;
    if (::send(socket_, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
      // The daemon went away (or restarted): connect afresh next time.
      ::close(socket_);
      socket_ = -1;
    }
  }

 private:
  // REQUIRES: mutex_ held.
  bool connected() {
    if (socket_ >= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextAttempt_) return false;
    nextAttempt_ = now + retryInterval_;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return false;
    }
    socket_ = fd;
    return true;
  }

  const std::filesystem::path socketPath_;
  const std::chrono::steady_clock::duration retryInterval_;
  std::mutex mutex_;
  int socket_ = -1;  // guarded by mutex_
  std::chrono::steady_clock::time_point nextAttempt_;  // guarded by mutex_
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Sink> sink = makeSyslogSink();
};

// Never destroyed, so that loggers running during static destruction still find a sink.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

std::shared_ptr<Sink> sink() {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  return r.sink;
}

std::shared_ptr<Sink> makeSyslogSink(const std::filesystem::path& socketPath,
                                     std::chrono::steady_clock::duration retryInterval) {
  return std::make_shared<SyslogSink>(socketPath, retryInterval);
}

std::shared_ptr<Sink> replaceSink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = makeSyslogSink();
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  return std::exchange(r.sink, std::move(sink));
}

bool isEnabled(Level level) { return sink()->isEnabled(level); }

void write(Level level, std::string_view subsystem, std::string_view category,
           std::string_view message) {
  sink()->write(
      Record{level, std::string(subsystem), std::string(category), std::string(message)});
}

}  // namespace platform::SystemLog
