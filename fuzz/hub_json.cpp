// What a model hub answers: a tree listing page, the Link and Retry-After headers beside it, and a
// downloaded bundle's metadata.json. Every reader gets the whole input.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzFolder.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/ModelBundle.h"
#include "platform/net/HttpResponse.h"
#include "platform/net/Url.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/HFTreeLister.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"

namespace {

using namespace tesselaudio;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "hub_json: %s\n", what);
  std::abort();
}

// Puts the same input text in the body and in both the Link and Retry-After headers of a 200
// answer, so that every reader below parses all of it.
platform::HttpResponse answer(const std::string& text) {
  platform::HttpResponse response;
  response.statusCode = 200;
  response.headers.add("Content-Type", "application/json");
  response.headers.add("Link", text);
  response.headers.add("Retry-After", text);
  response.body = text;
  return response;
}

void listTree(const platform::HttpResponse& response) {
  // Every page and every folder gets the same answer; the lister must still come to an end.
  const auto fetch = [&](const platform::Url&, bool) { return response; };
  // Answers true for every path it is given, so no entry is held back from the path check below.
  const auto everything = [](const std::string&, bool) { return true; };
  try {
    // Each listed path must be non-empty and must not start with '/'; the lister's DownloadError,
    // ModelRegistry::Error and JSON exceptions count as refusals of the input.
    for (const auto& file : HFTreeLister::listTree("org/model", "main", "", everything, fetch)) {
      if (file.path.empty() || file.path.front() == '/') fail("a listed path leaves the repository");
    }
  } catch (const DownloadError&) {
  } catch (const ModelRegistry::Error&) {
  } catch (const nlohmann::json::exception&) {
  }
}

void readHeaders(const platform::HttpResponse& response) {
  // The result is discarded: only that the Link header is read without crashing matters here.
  HFClient::nextPageURL(response);
  if (const auto seconds = HFClient::retryAfter(response)) {
    // A delay read from Retry-After must be a number at or above zero, and retryWait must turn it
    // into a finite, non-negative wait.
    if (std::isnan(*seconds) || *seconds < 0) fail("Retry-After reads as a negative or NaN delay");
    const auto wait = RetryPolicy::retryWait(2, 1.0, *seconds);
    if (!std::isfinite(wait.seconds) || wait.seconds < 0) fail("the retry wait is not a finite delay");
  }
  HFClient::looksLikeHTML(response.body);
  try {
    // A body that is not the expected JSON is refused with DownloadError; any other exception
    // reaches the fuzzer as a finding.
    HFClient::validateJSONResponse(response.body, "tree");
  } catch (const DownloadError&) {
  }
}

void readMetadata(std::span<const std::uint8_t> bytes) {
  // The folder is created first so the input can be written into it as its metadata.json; a bundle
  // refused with MLModelError counts as handled.
  const auto bundle = fuzzsupport::scratchFolder() / "Model.mlmodelc";
  std::filesystem::create_directories(bundle);
  fuzzsupport::writeFile(bundle / "metadata.json", bytes);
  try {
    platform::ml::ModelBundle::read(bundle);
  } catch (const platform::MLModelError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto response = answer(std::string(reinterpret_cast<const char*>(data), size));
  listTree(response);
  readHeaders(response);
  readMetadata({data, size});
  return 0;
}
