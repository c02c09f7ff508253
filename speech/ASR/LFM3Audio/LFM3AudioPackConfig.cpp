/*
 * Decodes, validates and re-encodes the backbone pack description with nlohmann JSON, and derives
 * from it the distinct ways of calling the backbone. The small readers in the anonymous namespace
 * each check that their value is an object or an array and name the key they read, so a bad file
 * fails with a JsonCodingError that points at that key. load reads the file and parses it without
 * exceptions. It decodes through fromJson and only then applies its few shape checks. toJson
 * writes the same keys back, and callPlans looks only at the last stage's functions.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioPackConfig.h"

#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/sys/FileIO.h"
#include "platform/sys/JsonFields.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"

namespace tesselaudio {
namespace {

using platform::json::Json;
using platform::json::readBool;
using platform::json::readDouble;
using platform::json::readInt;
using platform::json::readOptional;
using platform::json::readString;
using platform::json::readStrings;
using platform::json::requiredMember;
using platform::json::requireObject;

// Each element goes through readInt under the array's own key, so a non-integer element is
// reported by that key, not by its index.
std::vector<int> readInts(const Json& value, const char* name) {
  if (!value.is_array()) throw platform::JsonCodingError::typeMismatch(name, "an array of integers");
  std::vector<int> numbers;
  numbers.reserve(value.size());
  for (const Json& element : value) numbers.push_back(readInt(element, name));
  return numbers;
}

// Used for the stage and function lists; `read` receives each element alone and must check its own
// object shape.
template <class Record, class Read>
std::vector<Record> readArray(const Json& value, const char* name, Read read) {
  if (!value.is_array()) throw platform::JsonCodingError::typeMismatch(name, "an array");
  std::vector<Record> records;
  records.reserve(value.size());
  for (const Json& element : value) records.push_back(read(element));
  return records;
}

// Both keys are required; the table's name comes from the caller's loop over the "rope" object.
LFM3AudioPackConfig::Rope readRope(const Json& json) {
  requireObject(json, "rope");
  return {readDouble(requiredMember(json, "theta"), "theta"), readInt(requiredMember(json, "pairs"), "pairs")};
}

// Only "span" and "calls" may be absent; they stay std::nullopt here, and callPlans fills their
// defaults later.
LFM3AudioPackConfig::Function readFunction(const Json& json) {
  requireObject(json, "functions");
  LFM3AudioPackConfig::Function function;
  function.name = readString(requiredMember(json, "name"), "name");
  function.q = readInt(requiredMember(json, "q"), "q");
  function.span = readOptional<int>(json, "span", readInt);
  function.role = readString(requiredMember(json, "role"), "role");
  function.calls = readOptional<std::vector<std::string>>(json, "calls", readStrings);
  return function;
}

LFM3AudioPackConfig::Stage readStage(const Json& json) {
  requireObject(json, "stages");
  return {readString(requiredMember(json, "package"), "package"),
          readArray<LFM3AudioPackConfig::Function>(requiredMember(json, "functions"), "functions", readFunction)};
}

// The unnamed second parameter gives it the same (value, key) form as readInt and readStrings, the
// other readers passed to readOptional.
LFM3AudioPackConfig::TopK readTopK(const Json& json, const char*) {
  requireObject(json, "topk");
  return {readInt(requiredMember(json, "k"), "k"), readInt(requiredMember(json, "chunks"), "chunks"),
          readInt(requiredMember(json, "chunk_size"), "chunk_size")};
}

// Optional members are written only when set, so decoding the result yields std::nullopt again and
// the two configs compare equal.
Json writeFunction(const LFM3AudioPackConfig::Function& function) {
  Json json = {{"name", function.name}, {"q", function.q}, {"role", function.role}};
  if (function.span) json["span"] = *function.span;
  if (function.calls) json["calls"] = *function.calls;
  return json;
}

}  // namespace

LFM3AudioPackConfig LFM3AudioPackConfig::load(const std::filesystem::path& url) {
  std::error_code error;
  // The error_code overload of exists does not throw. A missing file and a failed check both
  // become modelNotFound with only the file name.
  if (!std::filesystem::exists(url, error)) throw LFM3AudioError::modelNotFound(url.filename().string());
  const std::string bytes = platform::readFile(url);
  // With no callback and exceptions off, bad text yields a discarded value instead of throwing;
  // the next line turns that into dataCorrupted.
  const Json json = Json::parse(bytes, nullptr, false);
  if (json.is_discarded()) throw platform::JsonCodingError::dataCorrupted(url.filename().string() + " is not JSON");
  LFM3AudioPackConfig config = fromJson(json);
  // These checks run only after a full decode, so a missing or mistyped key is reported before an
  // unexpected value.
  if (config.hiddenSize != 2048 || !config.rope.contains("full") || !config.rope.contains("sliding") ||
      config.stages.empty()) {
    throw LFM3AudioError::invalidModel("unexpected backbone pack config");
  }
  return config;
}

LFM3AudioPackConfig LFM3AudioPackConfig::fromJson(const Json& json) {
  requireObject(json, "config.json");
  LFM3AudioPackConfig config;
  // The sizes are only type-checked; apart from hidden_size in load, none of them is range-checked
  // in this file.
  config.hiddenSize = readInt(requiredMember(json, "hidden_size"), "hidden_size");
  config.vocabSize = readInt(requiredMember(json, "vocab_size"), "vocab_size");
  config.headDim = readInt(requiredMember(json, "head_dim"), "head_dim");
  config.cacheLen = readInt(requiredMember(json, "cache_len"), "cache_len");
  config.fifoLen = readInt(requiredMember(json, "fifo_len"), "fifo_len");
  config.slidingWindow = readInt(requiredMember(json, "sliding_window"), "sliding_window");

  const Json& rope = requiredMember(json, "rope");
  requireObject(rope, "rope");
  // Every member of "rope" becomes a table, not only "full" and "sliding"; load later requires
  // those two names to be present.
  for (const auto& [name, table] : rope.items()) config.rope.emplace(name, readRope(table));

  const Json& embedding = requiredMember(json, "embedding");
  requireObject(embedding, "embedding");
  // The shape is stored as read; its length and values are checked only when the model set maps
  // the table.
  config.embedding = {readString(requiredMember(embedding, "file"), "file"),
                      readInts(requiredMember(embedding, "shape"), "shape")};

  config.stages = readArray<Stage>(requiredMember(json, "stages"), "stages", readStage);

  const Json& prefill = requiredMember(json, "prefill");
  requireObject(prefill, "prefill");
  config.prefill = {readInts(requiredMember(prefill, "buckets"), "buckets"),
                    readBool(requiredMember(prefill, "pad_first"), "pad_first")};

  // "topk" is the only optional top-level key; when it is absent, topk stays empty.
  config.topk = readOptional<TopK>(json, "topk", readTopK);

  const Json& head = requiredMember(json, "head");
  requireObject(head, "head");
  config.head = {readString(requiredMember(head, "package"), "package")};
  return config;
}

Json LFM3AudioPackConfig::toJson() const {
  Json ropeJson = Json::object();
  // Rope tables are written in the map's key order, whatever order the file had.
  for (const auto& [name, table] : rope) ropeJson[name] = {{"theta", table.theta}, {"pairs", table.pairs}};
  Json stagesJson = Json::array();
  for (const Stage& stage : stages) {
    Json functions = Json::array();
    for (const Function& function : stage.functions) functions.push_back(writeFunction(function));
    stagesJson.push_back({{"package", stage.package}, {"functions", std::move(functions)}});
  }
  Json json = {{"hidden_size", hiddenSize},
               {"vocab_size", vocabSize},
               {"head_dim", headDim},
               {"cache_len", cacheLen},
               {"fifo_len", fifoLen},
               {"sliding_window", slidingWindow},
               {"rope", std::move(ropeJson)},
               {"embedding", {{"file", embedding.file}, {"shape", embedding.shape}}},
               {"stages", std::move(stagesJson)},
               {"prefill", {{"buckets", prefill.buckets}, {"pad_first", prefill.padFirst}}},
               {"head", {{"package", head.package}}}};
  // "topk" is written only when present, mirroring the optional read in fromJson.
  if (topk) json["topk"] = {{"k", topk->k}, {"chunks", topk->chunks}, {"chunk_size", topk->chunkSize}};
  return json;
}

// Without "calls", the function's own name is repeated once per stage. For example, with 3 stages
// a function "decode" gives ["decode", "decode", "decode"].
std::vector<LFM3AudioPackConfig::CallPlan> LFM3AudioPackConfig::callPlans() const {
  if (stages.empty()) return {};
  std::vector<CallPlan> plans;
  std::set<std::string> seen;
  for (const Function& function : stages.back().functions) {
    if (function.role != "decode" && function.role != "prefill") continue;
    std::vector<std::string> calls = function.calls.value_or(std::vector<std::string>(stages.size(), function.name));
    std::string key;
    // The calls are joined with "|". For example, ["decode", "decode_b"] gives "decode|decode_b",
    // and a later function with the same list is skipped even if its q or span differ.
    for (std::size_t i = 0; i < calls.size(); ++i) key += (i == 0 ? "" : "|") + calls[i];
    if (!seen.insert(key).second) continue;
    // When span is absent it falls back to cache_len, so with cache_len 4096 the plan spans 4096.
    plans.push_back({function.q, function.span.value_or(cacheLen), std::move(calls)});
  }
  return plans;
}

}  // namespace tesselaudio
