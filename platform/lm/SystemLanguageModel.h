#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/lm/LanguageModelConfiguration.h"

namespace platform {

// The language model of the process: a local OpenAI-compatible chat-completions server. Whether it
// can answer is probed in the background (GET /v1/models) so that availability() never blocks:
// until the first probe answers it reads as modelNotReady, and while the model is unavailable the
// probe repeats every probeIntervalSeconds. A 2xx answer (after redirects) whose body is a models
// list (a JSON object with a "data" array) is available; one whose "data" is null or empty has no
// model to answer with and reads as noModelLoaded; a 2xx answer without one (a web page, a cut-off
// body) reads as addressNotFound; 401 and 403 read as accessDenied, any other 4xx (or 3xx) as
// addressNotFound, 429, 5xx, no connection and no answer within the probe's time-out as
// modelNotReady. Safe from any thread.
//
//   auto model = std::make_shared<platform::SystemLanguageModel>(
//       platform::LanguageModelConfiguration::fromEnvironment(settings));
//   if (model->availability().isAvailable()) { ... LanguageModelSession(model, instructions) ... }
class SystemLanguageModel {
 public:
  // The first four are the platform's; accessDenied (the server refuses the API key),
  // addressNotFound (something answers at the address, but no chat-completions server) and
  // noModelLoaded (the server runs without a model) are this build's, so that a user can tell a
  // wrong setting or a server to set up from a server that is down.
  enum class UnavailableReason {
    deviceNotEligible,
    appleIntelligenceNotEnabled,
    modelNotReady,
    other,
    accessDenied,
    addressNotFound,
    noModelLoaded,
  };

  // Available, or unavailable for a reason. A value type.
  struct Availability {
    std::optional<UnavailableReason> unavailableReason;

    bool isAvailable() const { return !unavailableReason; }
    static Availability available() { return {}; }
    static Availability unavailable(UnavailableReason reason) { return {reason}; }
    bool operator==(const Availability&) const = default;
  };

  // Starts the background probe when the server address (LanguageModelConfiguration::serverUrl)
  // is an http(s) URL. No address configured reads as appleIntelligenceNotEnabled and makes no
  // request; an address that still is no http(s) URL reads as other.
  explicit SystemLanguageModel(LanguageModelConfiguration configuration);
  // Stops the probe, aborting one in flight.
  ~SystemLanguageModel();

  SystemLanguageModel(const SystemLanguageModel&) = delete;
  SystemLanguageModel& operator=(const SystemLanguageModel&) = delete;

  const LanguageModelConfiguration& configuration() const;

  // The reason an HTTP status of this server gives: none for 2xx, else as the probe reads it.
  static std::optional<UnavailableReason> reasonForStatus(int statusCode);
  // The reason behind a failed request to this server: the status of an HttpStatusError,
  // noModelLoaded for a NoModelLoadedError, and modelNotReady for a transport failure or a
  // LanguageModelUnavailableError; none for any other error (the server answered, the answer was
  // no use).
  static std::optional<UnavailableReason> reasonForError(const std::exception& error);

  // The last known availability. Returns at once.
  Availability availability() const;

  // Probes the server on the calling thread, stores and returns the result. Blocks for the probe.
  Availability refreshAvailability(std::stop_token stop = {});

  // Asks the background probe to look again now (after a request failed in transport).
  void probeAgainSoon();

  // A request found the server gone or unable to serve: the model reads as modelNotReady at once
  // (observers are told on the calling thread), and the background probe looks again now and then
  // every probeIntervalSeconds until the server answers. A probe that began earlier cannot undo it.
  void markUnavailable();

  // Called with the new availability each time a probe changes it, on the thread that probed (the
  // background probe's, or refreshAvailability's caller's). It must not call back into this model.
  using AvailabilityObserver = std::function<void(const Availability& availability)>;
  // Registers `observer`; returns the token that removes it.
  std::uint64_t addAvailabilityObserver(AvailabilityObserver observer);
  // Removes an observer; once this returns it is not called again. An unknown token does nothing.
  void removeAvailabilityObserver(std::uint64_t token);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
