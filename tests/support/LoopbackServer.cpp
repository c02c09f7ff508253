#include "tests/support/LoopbackServer.h"

#include <stdexcept>

namespace testsupport {

LoopbackServer::LoopbackServer(std::size_t threads) : server_(std::make_unique<httplib::Server>()) {
  listen(threads);
}

LoopbackServer::LoopbackServer(const TlsIdentity& identity, std::size_t threads)
    : server_(std::make_unique<httplib::SSLServer>(identity.certificate.c_str(), identity.privateKey.c_str())),
      tls_(true) {
  // is_valid() is false when the certificate or key cannot be loaded.
  if (!server_->is_valid()) throw std::runtime_error("cannot load the TLS identity");
  listen(threads);
}

void LoopbackServer::listen(std::size_t threads) {
  // The task-queue factory is what sets the size of the handler pool.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  port_ = server_->bind_to_any_port("127.0.0.1");
  // A port of 0 or less means no port could be bound.
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  acceptInBackground();
}

void LoopbackServer::acceptInBackground() {
  // The socket listens from bind on, so requests queue until the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void LoopbackServer::stop() {
  // A thread that is not joinable means the server is already stopped.
  if (!thread_.joinable()) return;
  // stop() before the accept loop has started would be lost, leaving the loop running.
  while (!server_->is_running()) std::this_thread::yield();
  server_->stop();
  // join() waits for listen_after_bind() to return, after which restart() may bind again.
  thread_.join();
}

void LoopbackServer::restart() {
  // A joinable thread means the server is still listening.
  if (thread_.joinable()) return;
  // Rebinding the same port keeps earlier url() results valid.
  if (!server_->bind_to_port("127.0.0.1", port_)) throw std::runtime_error("cannot bind the loopback port again");
  acceptInBackground();
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

}  // namespace testsupport
