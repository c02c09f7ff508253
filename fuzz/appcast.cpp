// The update feed: any bytes as the appcast XML. A feed is refused with UpdateError or gives
// releases that carry everything an update needs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/net/Url.h"
#include "platform/update/Appcast.h"
#include "platform/update/UpdateError.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "appcast: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto items = platform::Appcast::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (items.empty()) fail("a feed without releases was accepted");
    for (const auto& item : items) {
      if (item.contentLength <= 0) fail("a release without a positive length");
      const auto url = platform::Url::parse(item.fileURL);
      if (!url || url->scheme() != "https" || url->host().empty()) fail("a release whose archive is not on https");
      if (item.versionString.empty() || item.edSignature.empty()) fail("a release without version or signature");
    }
    if (!platform::Appcast::newest(items)) fail("releases without a newest one");
  } catch (const platform::UpdateError&) {
  }
  return 0;
}
