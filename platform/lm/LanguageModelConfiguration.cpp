/*
 * Reads the language-model address, model and key from the environment and derives the endpoint
 * addresses. serverUrl adds a scheme where one is missing. serverRoot then strips trailing slashes
 * and one "/v1", so that both endpoint builders append their paths to the same root.
 */
#include "platform/lm/LanguageModelConfiguration.h"

#include <string_view>
#include <utility>

#include "platform/sys/Environment.h"

namespace platform {
namespace {

// An unset or empty variable leaves the field unchanged.
void overrideFrom(const char* variable, std::string& field) {
  auto value = Environment::value(variable);
  if (value && !value->empty()) field = *value;
}

std::optional<std::string> serverRoot(std::optional<std::string> address) {
  if (!address) return std::nullopt;
  std::string url = std::move(*address);
  while (!url.empty() && url.back() == '/') url.pop_back();
  constexpr std::string_view kVersion = "/v1";
  if (url.size() >= kVersion.size() && std::string_view(url).ends_with(kVersion)) {
    url.resize(url.size() - kVersion.size());
  }
  return url;
}

}  // namespace

LanguageModelConfiguration LanguageModelConfiguration::fromEnvironment(
    LanguageModelConfiguration settings) {
  overrideFrom("VELTOVOICE_LM_URL", settings.url);
  overrideFrom("VELTOVOICE_LM_MODEL", settings.model);
  overrideFrom("VELTOVOICE_LM_API_KEY", settings.apiKey);
  return settings;
}

// Starts from the default values.
LanguageModelConfiguration LanguageModelConfiguration::fromEnvironment() {
  return fromEnvironment(LanguageModelConfiguration{});
}

std::optional<std::string> LanguageModelConfiguration::serverUrl() const {
  if (url.empty()) return std::nullopt;
  if (url.find("://") == std::string::npos) return "http://" + url;
  return url;
}

std::optional<std::string> LanguageModelConfiguration::chatCompletionsUrl() const {
  auto root = serverRoot(serverUrl());
  if (!root) return std::nullopt;
  return *root + "/v1/chat/completions";
}

std::optional<std::string> LanguageModelConfiguration::modelsUrl() const {
  auto root = serverRoot(serverUrl());
  if (!root) return std::nullopt;
  return *root + "/v1/models";
}

}  // namespace platform
