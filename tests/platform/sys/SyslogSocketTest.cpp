#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/SystemLog.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

using Level = SystemLog::Level;
using namespace std::chrono_literals;

// A log daemon's socket: datagrams bound at `path`.
class LogDaemon {
 public:
  explicit LogDaemon(const std::filesystem::path& path) : path_(path) {
    // SOCK_NONBLOCK makes recv return -1 at once when no datagram is queued, which is how receive
    // reports that nothing arrived.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zero-initialised and the copy stops one byte short, so sun_path always keeps
    // a terminating zero.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding fails when a file already exists at the path, which is why the destructor removes
    // it.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind failed");
    }
  }
  ~LogDaemon() {
    ::close(fd_);
    // Removing the socket file lets a new LogDaemon bind the same path, as the restart test does.
    std::filesystem::remove(path_);
  }

  // The next datagram, or nothing when none has arrived.
  std::optional<std::string> receive() {
    char buffer[4096];
    // Each recv returns exactly one datagram.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(SyslogSocketTest, OneDatagramPerRecordInTheSyslogForm) {
  testsupport::TemporaryFolder folder;
  LogDaemon daemon(folder / "log");
  // The daemon is bound before the sink is made, so the first write already has a socket to reach.
  const auto sink = SystemLog::makeSyslogSink(folder / "log");
  // Each priority is the user facility (8) plus the syslog severity, e.g. debug is 8 + 7 = 15 and
  // error is 8 + 3 = 11.
  const struct {
    Level level;
    int priority;
  } cases[] = {{Level::debug, 15}, {Level::info, 14},  {Level::notice, 13},
               {Level::warning, 12}, {Level::error, 11}, {Level::fault, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    // The message carries non-ASCII text and an embedded newline, and the regex expects both
    // unchanged.
    sink->write({c.level, "velto-voice-app", "app", "100% 保存しました\n次の行"});
    const auto datagram = daemon.receive();
    ASSERT_TRUE(datagram);
    // The expected form is "<priority>Mon dd hh:mm:ss tag[pid]: [subsystem.category] message",
    // with the day padded by a space.
    EXPECT_TRUE(std::regex_match(
        *datagram, std::regex("<" + std::to_string(c.priority) +
                              ">[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]+\\[[0-9]+\\]: "
                              "\\[velto-voice-app\\.app\\] 100% 保存しました\n次の行")))
        << *datagram;
  }
}

TEST(SyslogSocketTest, WithoutADaemonRecordsAreDroppedAndConnectingWaitsForTheRetryInterval) {
  testsupport::TemporaryFolder folder;
  // Both sinks point at a path where no socket exists yet, so the two writes below are dropped.
  const auto patient = SystemLog::makeSyslogSink(folder / "log", 1h);
  const auto eager = SystemLog::makeSyslogSink(folder / "log", 0s);
  patient->write({Level::info, "s", "c", "lost"});
  eager->write({Level::info, "s", "c", "lost"});

  LogDaemon daemon(folder / "log");
  // Less than an hour has passed since this sink's failed attempt, so it does not try to connect
  // again.
  patient->write({Level::info, "s", "c", "too soon"});
  EXPECT_EQ(daemon.receive(), std::nullopt);
  eager->write({Level::info, "s", "c", "arrives"});
  // The first datagram is the eager sink's latest record, which shows that the dropped "lost"
  // records were not queued.
  const auto datagram = daemon.receive();
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(datagram->ends_with("[s.c] arrives"));
}

TEST(SyslogSocketTest, ADaemonThatRestartedIsFoundAgain) {
  testsupport::TemporaryFolder folder;
  const auto sink = SystemLog::makeSyslogSink(folder / "log", 0s);
  std::optional<LogDaemon> daemon(std::in_place, folder / "log");
  sink->write({Level::error, "s", "c", "first"});
  ASSERT_TRUE(daemon->receive());

  // The old daemon must be destroyed first so that its socket file is gone before the new one
  // binds the same path.
  daemon.reset();
  daemon.emplace(folder / "log");
  // The old connection fails once; the record after it goes to the new daemon.
  sink->write({Level::error, "s", "c", "into the old socket"});
  sink->write({Level::error, "s", "c", "second"});
  const auto datagram = daemon->receive();
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(datagram->ends_with("[s.c] second"));
}

}  // namespace
}  // namespace platform
