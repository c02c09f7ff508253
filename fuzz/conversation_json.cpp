// Conversation files: decoding any bytes, encoding what decodes and decoding that again to the same
// conversation; and the same bytes as a legacy Markdown conversation to migrate.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/Model/SessionStore.h"
#include "app/Model/VoiceSession.h"
#include "fuzz/FuzzFolder.h"
#include "platform/sys/JsonCodingError.h"

namespace {

using veltovoice::VoiceSession;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "conversation_json: %s\n", what);
  std::abort();
}

// What was decoded is saved and read back unchanged; a conversation that decodes but cannot be
// saved would be lost at the next save.
void checkRoundTrip(const VoiceSession& session) {
  std::string encoded;
  try {
    encoded = session.toJsonText();
  } catch (const platform::JsonCodingError&) {
    fail("a decoded conversation does not encode");
  }
  std::optional<VoiceSession> again;
  try {
    again = VoiceSession::fromJsonText(encoded);
  } catch (const platform::JsonCodingError&) {
    fail("an encoded conversation does not decode");
  }
  if (!(*again == session)) fail("a conversation changes on its way through a file");
}

void decodeConversation(std::string_view text) {
  std::optional<VoiceSession> session;
  try {
    session = VoiceSession::fromJsonText(text);
  } catch (const platform::JsonCodingError&) {
    return;
  }
  checkRoundTrip(*session);
}

void migrateMarkdown(std::span<const std::uint8_t> bytes) {
  const auto file = fuzzsupport::scratchFolder() / "2024-01-01 0900 会議.md";
  fuzzsupport::writeFile(file, bytes);
  if (auto session = veltovoice::SessionStore::migrate(file)) checkRoundTrip(*session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  decodeConversation(std::string_view(reinterpret_cast<const char*>(data), size));
  migrateMarkdown({data, size});
  return 0;
}
