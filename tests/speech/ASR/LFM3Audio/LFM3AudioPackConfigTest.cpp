/*
 * Checks how LFM3AudioPackConfig reads the backbone pack's config.json: every field of a valid
 * description, the call plans it derives from the last stage's functions, the errors for packs it
 * refuses or cannot decode, and a toJson/fromJson round trip. Each test edits the JSON of
 * description(), writes it to config.json in a temporary folder and loads it from there, so
 * parsing always goes through the file. loadError and the table-driven cases start from one base
 * description and change one thing at a time, so each failure points to the single edit that
 * caused it.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioPackConfig.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/JsonCodingError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using nlohmann::json;
using CallPlan = LFM3AudioPackConfig::CallPlan;

// Builds a function entry with no span and no calls, so its plan falls back to cache_len and to
// its own name in each stage.
json function(const std::string& name, int q, const std::string& role) {
  return {{"name", name}, {"q", q}, {"role", role}};
}

// A valid description of two stages with a decode and a prefill function.
json description() {
  // The "ignored" key is one the config does not read, so loading must pass over it;
  // EncodesWhatItDecodes drops it before comparing the round trip. Only the second stage carries
  // span and calls, the fields that plans are built from.
  return json::parse(R"({
    "hidden_size": 2048, "vocab_size": 65536, "head_dim": 64, "cache_len": 4096, "fifo_len": 64,
    "sliding_window": 512, "ignored": [1, 2],
    "rope": {"full": {"theta": 1000000.0, "pairs": 32}, "sliding": {"theta": 10000, "pairs": 16}},
    "embedding": {"file": "embed_tokens.f16.bin", "shape": [65536, 2048]},
    "stages": [
      {"package": "LFM3-A.mlpackage",
       "functions": [{"name": "decode", "q": 1, "role": "decode"}, {"name": "prefill_64", "q": 64, "role": "prefill"}]},
      {"package": "LFM3-B.mlpackage",
       "functions": [{"name": "decode", "q": 1, "role": "decode", "span": 512},
                     {"name": "prefill_64", "q": 64, "role": "prefill", "calls": ["prefill_64", "prefill_64_b"]}]}
    ],
    "prefill": {"buckets": [16, 64], "pad_first": true},
    "topk": {"k": 64, "chunks": 4, "chunk_size": 16384},
    "head": {"package": "LFM3-Head.mlpackage"}
  })");
}

class LFM3AudioPackConfigTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const json& content) { return writeText(content.dump()); }

  std::filesystem::path writeText(const std::string& text) {
    // Each write replaces the same file, so a test can load several descriptions in turn from one
    // folder.
    const auto path = folder_ / "config.json";
    platform::writeFileAtomically(path, text);
    return path;
  }

  LFM3AudioPackConfig load(const json& content) { return LFM3AudioPackConfig::load(write(content)); }

  // The error that loading the description changed by `change` throws, or none when it loads.
  template <class Error>
  std::optional<Error> loadError(const std::function<void(json&)>& change) {
    // Starts from the valid description so that only `change` can make loading fail; an error of a
    // type other than Error escapes and fails the test.
    json content = description();
    change(content);
    try {
      load(content);
    } catch (const Error& error) {
      return error;
    }
    return std::nullopt;
  }

  std::vector<CallPlan> plans(const json& functions, int stageCount = 2) {
    json content = description();
    // Replaces every stage with `stageCount` copies that share one package name and the given
    // functions, so the plans depend only on those functions and on the stage count.
    content["stages"] = json::array();
    for (int i = 0; i < stageCount; ++i) content["stages"].push_back({{"package", "S.mlpackage"}, {"functions", functions}});
    return load(content).callPlans();
  }

 private:
  testsupport::TemporaryFolder folder_;
};

TEST_F(LFM3AudioPackConfigTest, ReadsEveryField) {
  const auto config = load(description());
  EXPECT_EQ(config.hiddenSize, 2048);
  EXPECT_EQ(config.vocabSize, 65536);
  EXPECT_EQ(config.headDim, 64);
  EXPECT_EQ(config.cacheLen, 4096);
  EXPECT_EQ(config.fifoLen, 64);
  EXPECT_EQ(config.slidingWindow, 512);
  // theta is 1000000.0 and 10000 in the JSON; the integer form reads as the same double.
  EXPECT_EQ(config.rope.at("full"), (LFM3AudioPackConfig::Rope{1e6, 32}));
  EXPECT_EQ(config.rope.at("sliding"), (LFM3AudioPackConfig::Rope{1e4, 16}));
  EXPECT_EQ(config.embedding, (LFM3AudioPackConfig::Embedding{"embed_tokens.f16.bin", {65536, 2048}}));
  ASSERT_EQ(config.stages.size(), 2u);
  EXPECT_EQ(config.stages[1].package, "LFM3-B.mlpackage");
  // span is optional: stage 0's decode function has none, while stage 1's has 512.
  EXPECT_EQ(config.stages[1].functions[0].span, 512);
  EXPECT_EQ(config.stages[0].functions[0].span, std::nullopt);
  EXPECT_EQ(config.stages[1].functions[1].calls, (std::vector<std::string>{"prefill_64", "prefill_64_b"}));
  EXPECT_EQ(config.prefill, (LFM3AudioPackConfig::Prefill{{16, 64}, true}));
  EXPECT_EQ(config.topk, (LFM3AudioPackConfig::TopK{64, 4, 16384}));
  EXPECT_EQ(config.head.package, "LFM3-Head.mlpackage");
  // Plans follow the last stage. decode has span 512 and its name once per stage, giving
  // {"decode", "decode"}. prefill_64 has no span, so cache_len 4096 is used, and its calls list is
  // taken as written.
  EXPECT_EQ(config.callPlans(), (std::vector<CallPlan>{{1, 512, {"decode", "decode"}},
                                                        {64, 4096, {"prefill_64", "prefill_64_b"}}}));
}

TEST_F(LFM3AudioPackConfigTest, TopKIsOptionalButWholeWhenPresent) {
  // Leaving topk out gives nullopt, but a topk with one key missing is a decoding error that names
  // that key.
  json withoutTopK = description();
  withoutTopK.erase("topk");
  EXPECT_EQ(load(withoutTopK).topk, std::nullopt);

  json partial = description();
  partial["topk"].erase("chunk_size");
  try {
    load(partial);
    FAIL() << "loaded";
  } catch (const platform::JsonCodingError& error) {
    EXPECT_EQ(error.errorCase(), platform::JsonCodingError::Case::keyNotFound);
    EXPECT_NE(error.description().find("chunk_size"), std::string::npos) << error.description();
  }
}

TEST_F(LFM3AudioPackConfigTest, CallPlans) {
  struct Case {
    const char* name;
    json functions;
    int stages;
    std::vector<CallPlan> plans;
  };
  // Roles "encode" and "Decode" give no plan. A plan that repeats an earlier call list is not
  // added again, so in the third case b's {"a", "a"} gives way to a's plan with q 16. An explicit
  // span replaces cache_len.
  const Case cases[] = {
      {"absent span is cache_len", json::array({function("d", 1, "decode")}), 2, {{1, 4096, {"d", "d"}}}},
      {"one plan per name", json::array({function("p", 16, "prefill"), function("p", 16, "prefill")}), 2,
       {{16, 4096, {"p", "p"}}}},
      {"shared call list, first wins",
       json::array({function("a", 16, "prefill"), json{{"name", "b"}, {"q", 64}, {"role", "prefill"}, {"calls", {"a", "a"}}}}),
       2, {{16, 4096, {"a", "a"}}}},
      {"other roles are not callable",
       json::array({function("e", 8, "encode"), function("D", 1, "Decode"), function("d", 1, "decode")}), 2,
       {{1, 4096, {"d", "d"}}}},
      {"name in every stage", json::array({function("f", 1, "decode")}), 3, {{1, 4096, {"f", "f", "f"}}}},
      {"calls taken as written",
       json::array({json{{"name", "f"}, {"q", 4}, {"role", "prefill"}, {"span", 64}, {"calls", {"x", "y", "z"}}}}), 2,
       {{4, 64, {"x", "y", "z"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plans(c.functions, c.stages), c.plans);
  }
}

TEST_F(LFM3AudioPackConfigTest, PlansComeFromTheLastStageOnly) {
  json content = description();
  // A prefill function added to stage 0 alone leaves the count at two, the two plans of the last
  // stage.
  content["stages"][0]["functions"].push_back(function("only_first", 2, "prefill"));
  const auto plans = load(content).callPlans();
  ASSERT_EQ(plans.size(), 2u);
  // A default config, which has no stages, yields no plans rather than throwing.
  EXPECT_EQ(LFM3AudioPackConfig{}.callPlans(), std::vector<CallPlan>{});
}

TEST_F(LFM3AudioPackConfigTest, RejectsAnUnexpectedPack) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // Each change keeps the JSON decodable, so the refusal comes from the pack check: a missing rope
  // kind, a hidden_size of 1024 or an empty stage list all give the same fixed message.
  const Case cases[] = {
      {"only full rope", [](json& j) { j["rope"].erase("sliding"); }},
      {"only sliding rope", [](json& j) { j["rope"].erase("full"); }},
      {"hidden size 1024", [](json& j) { j["hidden_size"] = 1024; }},
      {"no stages", [](json& j) { j["stages"] = json::array(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = loadError<LFM3AudioError>(c.change);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCase(), LFM3AudioError::Case::invalidModel);
    EXPECT_EQ(error->description(), "Invalid LFM3-Audio model: unexpected backbone pack config");
  }
}

TEST_F(LFM3AudioPackConfigTest, DecodingErrorsNameTheKey) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    platform::JsonCodingError::Case errorCase;
    const char* key;
  };
  // A null value is treated like a missing key. A fractional q is an invalid value rather than a
  // type mismatch, and pad_first accepts no number for its boolean. Each description names the
  // offending key, also when it sits inside stages or rope.
  const Case cases[] = {
      {"missing vocab_size", [](json& j) { j.erase("vocab_size"); }, platform::JsonCodingError::Case::keyNotFound,
       "vocab_size"},
      {"null head", [](json& j) { j["head"] = nullptr; }, platform::JsonCodingError::Case::keyNotFound, "head"},
      {"text cache_len", [](json& j) { j["cache_len"] = "4096"; }, platform::JsonCodingError::Case::typeMismatch,
       "cache_len"},
      {"fractional q", [](json& j) { j["stages"][0]["functions"][0]["q"] = 1.5; },
       platform::JsonCodingError::Case::invalidValue, "q"},
      {"missing role", [](json& j) { j["stages"][1]["functions"][0].erase("role"); },
       platform::JsonCodingError::Case::keyNotFound, "role"},
      {"calls of numbers", [](json& j) { j["stages"][1]["functions"][0]["calls"] = {1, 2}; },
       platform::JsonCodingError::Case::typeMismatch, "calls"},
      {"rope theta text", [](json& j) { j["rope"]["full"]["theta"] = "big"; },
       platform::JsonCodingError::Case::typeMismatch, "theta"},
      {"pad_first number", [](json& j) { j["prefill"]["pad_first"] = 1; },
       platform::JsonCodingError::Case::typeMismatch, "pad_first"},
      {"shape of texts", [](json& j) { j["embedding"]["shape"] = {"a"}; },
       platform::JsonCodingError::Case::typeMismatch, "shape"},
      {"stages an object", [](json& j) { j["stages"] = json::object(); },
       platform::JsonCodingError::Case::typeMismatch, "stages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = loadError<platform::JsonCodingError>(c.change);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCase(), c.errorCase);
    EXPECT_NE(error->description().find(c.key), std::string::npos) << error->description();
  }
}

TEST_F(LFM3AudioPackConfigTest, UnreadableFiles) {
  // This folder is a fresh one, not the fixture's, so config.json is absent at first. A missing
  // file is modelNotFound, and its message holds only the file name. An unparsable file or a root
  // array is a decoding error, and a directory in the file's place is a FileError instead.
  testsupport::TemporaryFolder folder;
  try {
    LFM3AudioPackConfig::load(folder / "config.json");
    ADD_FAILURE() << "loaded";
  } catch (const LFM3AudioError& error) {
    EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::modelNotFound);
    EXPECT_EQ(error.description(), "LFM3-Audio model not found: config.json");
  }
  EXPECT_THROW(LFM3AudioPackConfig::load(writeText("{\"hidden_size\": 20")), platform::JsonCodingError);
  EXPECT_THROW(LFM3AudioPackConfig::load(writeText("[]")), platform::JsonCodingError);
  std::filesystem::create_directory(folder / "config.json");
  EXPECT_THROW(LFM3AudioPackConfig::load(folder / "config.json"), platform::FileError);
}

TEST_F(LFM3AudioPackConfigTest, EncodesWhatItDecodes) {
  // Both a full description and one without the optional topk and the unread key must come back
  // equal through toJson and fromJson; an absent span and absent calls are left out of the
  // encoding.
  json sparse = description();
  sparse.erase("topk");
  sparse.erase("ignored");
  for (const json& content : {description(), sparse}) {
    const auto config = load(content);
    const json encoded = config.toJson();
    EXPECT_EQ(LFM3AudioPackConfig::fromJson(encoded), config);
    EXPECT_EQ(encoded.contains("topk"), config.topk.has_value());
    const json& decode = encoded["stages"][0]["functions"][0];
    EXPECT_FALSE(decode.contains("span"));
    EXPECT_FALSE(decode.contains("calls"));
    EXPECT_EQ(encoded["stages"][1]["functions"][0]["span"], 512);
    EXPECT_EQ(encoded["embedding"]["shape"], json({65536, 2048}));
    EXPECT_EQ(encoded["prefill"]["pad_first"], true);
  }
}

}  // namespace
}  // namespace tesselaudio
