#include "platform/lm/SystemLanguageModel.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/lm/LanguageModelUnavailableError.h"
#include "platform/lm/NoModelLoadedError.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpStatusError.h"
#include "platform/net/TransportError.h"
#include "platform/net/Url.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Error.h"

namespace platform {
namespace {

using Reason = SystemLanguageModel::UnavailableReason;
using Availability = SystemLanguageModel::Availability;

constexpr std::int64_t kProbeMaxResponseBytes = 1 << 20;

bool isHttpUrl(const std::optional<std::string>& text) {
  if (!text) return false;
  auto url = Url::parse(*text);
  return url && (url->scheme() == "http" || url->scheme() == "https") && !url->host().empty();
}

// What holds before any probe: no address, a bad address, or waiting for the first answer.
Availability initialAvailability(const LanguageModelConfiguration& configuration) {
  if (configuration.url.empty()) return Availability::unavailable(Reason::appleIntelligenceNotEnabled);
  if (!isHttpUrl(configuration.serverUrl())) return Availability::unavailable(Reason::other);
  return Availability::unavailable(Reason::modelNotReady);
}

// What a 2xx answer of GET /v1/models says: a models list is a JSON object with a "data" array,
// which a server without a model writes as null or empty.
Availability modelsListAvailability(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return Availability::unavailable(Reason::addressNotFound);
  const auto data = parsed.find("data");
  if (data == parsed.end()) return Availability::unavailable(Reason::addressNotFound);
  if (data->is_null() || (data->is_array() && data->empty())) return Availability::unavailable(Reason::noModelLoaded);
  if (!data->is_array()) return Availability::unavailable(Reason::addressNotFound);
  return Availability::available();
}

}  // namespace

class SystemLanguageModel::Impl {
 public:
  explicit Impl(LanguageModelConfiguration configuration)
      : configuration_(std::move(configuration)),
        probing_(isHttpUrl(configuration_.serverUrl())),
        availability_(initialAvailability(configuration_)) {
    if (probing_) prober_ = std::jthread([this](std::stop_token stop) { probeLoop(stop); });
  }

  // The prober's jthread requests its stop and joins before the members it uses go.
  ~Impl() {
    if (prober_.joinable()) {
      prober_.request_stop();
      prober_.join();
    }
  }

  const LanguageModelConfiguration& configuration() const { return configuration_; }

  Availability availability() const {
    std::scoped_lock lock(mutex_);
    return availability_;
  }

  Availability refresh(std::stop_token stop) {
    if (!probing_) return availability();
    const std::uint64_t ticket = nextTicket();
    Availability result = probe(stop);
    bool changed = false;
    {
      std::scoped_lock lock(mutex_);
      changed = store(ticket, result);
    }
    if (changed) announce(result);
    return result;
  }

  std::uint64_t addObserver(AvailabilityObserver observer) {
    std::scoped_lock lock(observersMutex_);
    observers_.emplace(++lastObserver_, std::move(observer));
    return lastObserver_;
  }

  void removeObserver(std::uint64_t token) {
    std::scoped_lock lock(observersMutex_);
    observers_.erase(token);
  }

  void markUnavailable() {
    if (!probing_) return;
    const Availability unavailable = Availability::unavailable(Reason::modelNotReady);
    bool changed = false;
    {
      std::scoped_lock lock(mutex_);
      changed = store(++ticketsIssued_, unavailable);
      probeRequested_ = true;
    }
    wake_.notify_all();
    if (changed) announce(unavailable);
  }

  void probeAgainSoon() {
    if (!probing_) return;
    {
      std::scoped_lock lock(mutex_);
      probeRequested_ = true;
    }
    wake_.notify_all();
  }

 private:
  void probeLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::uint64_t ticket = 0;
      {
        // Taken before the probe: a request made while it runs asks for one more.
        std::scoped_lock lock(mutex_);
        probeRequested_ = false;
        ticket = ++ticketsIssued_;
      }
      Availability result;
      try {
        result = probe(stop);
      } catch (const CancellationError&) {
        return;
      }
      bool changed = false;
      {
        std::scoped_lock lock(mutex_);
        changed = store(ticket, result);
      }
      if (changed) announce(result);
      std::unique_lock lock(mutex_);
      const auto again = [this] { return probeRequested_; };
      if (availability_.isAvailable()) {
        wake_.wait(lock, stop, again);
      } else {
        wake_.wait_for(lock, stop, std::chrono::duration<double>(configuration_.probeIntervalSeconds),
                       again);
      }
    }
  }

  std::uint64_t nextTicket() {
    std::scoped_lock lock(mutex_);
    return ++ticketsIssued_;
  }

  // A probe that began before the last stored one answers about an older server state: a slow
  // background probe must not undo what a later refresh found.
  // Returns whether the stored availability changed.
  bool store(std::uint64_t ticket, const Availability& result) {
    if (ticket < storedTicket_) return false;
    storedTicket_ = ticket;
    if (availability_ == result) return false;
    availability_ = result;
    return true;
  }

  // Observers run under their own lock, so that none is called once its removal has returned.
  void announce(const Availability& availability) {
    std::scoped_lock lock(observersMutex_);
    for (const auto& [token, observer] : observers_) observer(availability);
  }

  Availability probe(std::stop_token stop) {
    HttpRequest request;
    request.url = *configuration_.modelsUrl();
    request.idleTimeout = configuration_.probeTimeoutSeconds;
    request.overallTimeout = configuration_.probeTimeoutSeconds;
    request.maxResponseBytes = kProbeMaxResponseBytes;
    if (!configuration_.apiKey.empty()) {
      request.headers.set("Authorization", "Bearer " + configuration_.apiKey);
    }
    try {
      const auto response = HttpClient::shared().send(request, stop);
      if (const auto reason = reasonForStatus(response.statusCode)) return Availability::unavailable(*reason);
      // A web page (a login page a redirect led to, say) answers 2xx too, and a cut-off answer
      // may: only a models list is a language-model server.
      return modelsListAvailability(response.body);
    } catch (const CancellationError&) {
      throw;
    } catch (const Error&) {
      return Availability::unavailable(Reason::modelNotReady);
    }
  }

  // Constant after construction.
  const LanguageModelConfiguration configuration_;
  const bool probing_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  Availability availability_;
  bool probeRequested_ = false;
  std::uint64_t ticketsIssued_ = 0;
  std::uint64_t storedTicket_ = 0;

  std::mutex observersMutex_;
  // Guarded by observersMutex_.
  std::map<std::uint64_t, AvailabilityObserver> observers_;
  std::uint64_t lastObserver_ = 0;

  std::jthread prober_;
};

SystemLanguageModel::SystemLanguageModel(LanguageModelConfiguration configuration)
    : impl_(std::make_unique<Impl>(std::move(configuration))) {}

SystemLanguageModel::~SystemLanguageModel() = default;

const LanguageModelConfiguration& SystemLanguageModel::configuration() const {
  return impl_->configuration();
}

std::optional<SystemLanguageModel::UnavailableReason> SystemLanguageModel::reasonForStatus(int statusCode) {
  if (statusCode >= 200 && statusCode <= 299) return std::nullopt;
  if (statusCode == 401 || statusCode == 403) return Reason::accessDenied;
  // A server that is loading its model (503), busy (429) or failing answers again later.
  if (statusCode == 429 || statusCode >= 500) return Reason::modelNotReady;
  return Reason::addressNotFound;
}

std::optional<SystemLanguageModel::UnavailableReason> SystemLanguageModel::reasonForError(const std::exception& error) {
  if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) return reasonForStatus(status->code());
  if (dynamic_cast<const NoModelLoadedError*>(&error)) return Reason::noModelLoaded;
  if (const auto* gone = dynamic_cast<const LanguageModelUnavailableError*>(&error)) {
    const Error* cause = gone->underlying();
    if (const auto* status = dynamic_cast<const HttpStatusError*>(cause)) return reasonForStatus(status->code());
    return Reason::modelNotReady;
  }
  if (dynamic_cast<const TransportError*>(&error)) return Reason::modelNotReady;
  return std::nullopt;
}

SystemLanguageModel::Availability SystemLanguageModel::availability() const {
  return impl_->availability();
}

SystemLanguageModel::Availability SystemLanguageModel::refreshAvailability(std::stop_token stop) {
  return impl_->refresh(std::move(stop));
}

void SystemLanguageModel::probeAgainSoon() { impl_->probeAgainSoon(); }

void SystemLanguageModel::markUnavailable() { impl_->markUnavailable(); }

std::uint64_t SystemLanguageModel::addAvailabilityObserver(AvailabilityObserver observer) {
  return impl_->addObserver(std::move(observer));
}

void SystemLanguageModel::removeAvailabilityObserver(std::uint64_t token) { impl_->removeObserver(token); }

}  // namespace platform
