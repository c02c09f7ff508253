// The loader refuses weights it cannot read one way only: an initializer given twice, external data
// whose numbers are not plain byte counts, and a location that leads outside the model folder or to
// something other than a file.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace platform {
namespace {

using testsupport::TemporaryFolder;
using testsupport::thrownError;
using testsupport::writeBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two floats, 1.5 and -2, as a file stores them.
std::string twoFloats() {
  // The floats are copied in this machine's own byte order; with 4-byte floats this is 8 bytes,
  // the size of the [2] float tensor, which is why the ranges below use a length of 8.
  const float values[] = {1.5f, -2.0f};
  return std::string(reinterpret_cast<const char*>(values), sizeof values);
}

// y = Identity(w), w a float [2] initializer read through `entries` (key, value) of external data, or
// inline when there are none; `extra` initializers follow it.
std::string identityOfWeights(const std::vector<std::pair<std::string, std::string>>& entries, std::vector<std::string> extra = {}) {
  // Only an IR version, one opset version, one node and one typed output are set, so whatever the
  // loader refuses comes from the initializers built here.
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  auto* graph = model.mutable_graph();
  graph->set_name("g");
  auto addWeights = [&](const std::string& name) {
    auto* w = graph->add_initializer();
    w->set_name(name);
    w->set_data_type(onnx::TensorProto::FLOAT);
    w->add_dims(2);
    // No entries means inline raw data. Otherwise each pair is added in the given order with
    // repeats kept, which is how the cases below name a key twice.
    if (entries.empty()) {
      w->set_raw_data(twoFloats());
      return;
    }
    w->set_data_location(onnx::TensorProto::EXTERNAL);
    for (const auto& [key, value] : entries) {
      auto* entry = w->add_external_data();
      entry->set_key(key);
      entry->set_value(value);
    }
  };
  // "w" always comes first, so the extra names {"b", "w"} give the initializers w, b, w, which
  // repeats "w".
  addWeights("w");
  for (const auto& name : extra) addWeights(name);
  auto* node = graph->add_node();
  node->set_op_type("Identity");
  node->add_input("w");
  node->add_output("y");
  auto* y = graph->add_output();
  y->set_name("y");
  y->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  return model.SerializeAsString();
}

class GraphLoadTest : public ::testing::Test {
 protected:
  GraphLoadTest() {
    std::filesystem::create_directories(model_);
    // The file is the 4 bytes "head" followed by the 8 float bytes, 12 bytes in all, so the floats
    // sit at offset 4, and offset 13 or offset 8 with length 8 run past its end.
    writeBytes(model_ / "weights.bin", "head" + twoFloats());
    // This file sits in the temporary folder, one level above the model folder, so
    // "../outside.bin" from the model folder reaches it.
    writeBytes(folder_ / "outside.bin", "head" + twoFloats());
  }

  std::optional<MLModelError> loadFailure(const std::string& bytes) const {
    // Only load is called, never run, so the failures these tests expect must come out while
    // loading.
    return thrownError<MLModelError>([&] { ml::Graph::load(bytes, model_); });
  }

  std::vector<double> weights(const std::string& bytes) const {
    // Running with no feeds works because y is Identity of the initializer w, so y's two elements
    // are the weights as read.
    const auto y = ml::Graph::load(bytes, model_)->run({}).at("y");
    return {y.doubleAt(0), y.doubleAt(1)};
  }

  TemporaryFolder folder_;
  // This relies on folder_ being declared first: members are built in declaration order, so
  // folder_ exists before this path is made from it.
  const std::filesystem::path model_ = folder_ / "Model.mlmodelc";
};

TEST_F(GraphLoadTest, AnInitializerGivenTwiceIsRefused) {
  const auto error = loadFailure(identityOfWeights({}, {"b", "w"}));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->errorCode(), MLModelError::Code::invalidModel);
  EXPECT_THAT(error->description(), HasSubstr("'w' is given twice"));
}

TEST_F(GraphLoadTest, ExternalDataReadsTheRangeItNames) {
  // Offset 4 and length 8 cover bytes 4 to 12 exactly. Without a length the read takes the rest of
  // the file, which from offset 4 is also 8 bytes, and the "./" prefix resolves to the same file.
  EXPECT_THAT(weights(identityOfWeights({{"location", "weights.bin"}, {"offset", "4"}, {"length", "8"}})), ElementsAre(1.5, -2));
  EXPECT_THAT(weights(identityOfWeights({{"location", "./weights.bin"}, {"offset", "4"}})), ElementsAre(1.5, -2));
  // A link that stays inside the folder is followed.
  std::filesystem::create_directories(model_ / "parts");
  // A relative link target is resolved from the link's own folder, so from parts "../weights.bin"
  // is model_/weights.bin.
  std::filesystem::create_symlink("../weights.bin", model_ / "parts" / "link.bin");
  EXPECT_THAT(weights(identityOfWeights({{"location", "parts/link.bin"}, {"offset", "4"}})), ElementsAre(1.5, -2));
}

TEST_F(GraphLoadTest, ExternalDataNumbersThatAreNoPlainByteCountAreRefused) {
  // Each value is refused: trailing text, empty, leading or trailing space, an explicit sign, hex,
  // a decimal point, a number beyond int64, and the lowest int64. The description must quote the
  // key and the text exactly as given.
  for (const char* number : {"4abc", "", " 4", "4 ", "+4", "-4", "0x4", "4.0", "99999999999999999999", "-9223372036854775808"}) {
    for (const char* key : {"offset", "length"}) {
      SCOPED_TRACE(std::string(key) + " '" + number + "'");
      const auto error = loadFailure(identityOfWeights({{"location", "weights.bin"}, {key, number}}));
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->errorCode(), MLModelError::Code::invalidModel);
      EXPECT_THAT(error->description(), HasSubstr(std::string(key) + " '" + number + "'"));
    }
  }
}

TEST_F(GraphLoadTest, ExternalDataOfOtherShapeOrGivenTwiceIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  // With the 12-byte file and an 8-byte tensor: length 4 is too short; no offset or length means
  // all 12 bytes; offset 13 starts past the end; 8 + 8 = 16 ends past it. Repeated keys are
  // refused even when the first value alone would load.
  const Case cases[] = {
      {"length shorter than the tensor", {{"location", "weights.bin"}, {"offset", "4"}, {"length", "4"}}},
      {"rest of the file longer than the tensor", {{"location", "weights.bin"}}},
      {"offset past the end", {{"location", "weights.bin"}, {"offset", "13"}}},
      {"length past the end", {{"location", "weights.bin"}, {"offset", "8"}, {"length", "8"}}},
      {"location twice", {{"location", "weights.bin"}, {"location", "../outside.bin"}, {"offset", "4"}}},
      {"offset twice", {{"location", "weights.bin"}, {"offset", "4"}, {"offset", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = loadFailure(identityOfWeights(c.entries));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCode(), MLModelError::Code::invalidModel);
  }
}

TEST_F(GraphLoadTest, ALocationThatLeadsOutsideTheFolderOrToNoFileIsRefused) {
  std::filesystem::create_directories(model_ / "parts" / "inner");
  std::filesystem::create_symlink(folder_ / "outside.bin", model_ / "absolute-link.bin");
  std::filesystem::create_symlink("../outside.bin", model_ / "relative-link.bin");
  // This links to the temporary folder itself, so "parent-link/outside.bin" reaches outside.bin
  // through a directory link, not a file link.
  std::filesystem::create_symlink(folder_.path(), model_ / "parent-link");
  // Read from the model folder, this target climbs through parts and then one level above the
  // model folder.
  std::filesystem::create_symlink("parts/../../outside.bin", model_ / "winding-link.bin");
  struct Case {
    const char* location;
    const char* says;
  };
  // Paths that climb out by "..", with no link involved, expect "outside the model folder". Paths
  // that get out through a link expect "leads outside". Directories, including the model folder
  // itself, expect "not a file".
  const Case cases[] = {
      {"../outside.bin", "outside the model folder"},
      {"parts/../../outside.bin", "outside the model folder"},
      {"absolute-link.bin", "leads outside the model folder"},
      {"relative-link.bin", "leads outside the model folder"},
      {"parent-link/outside.bin", "leads outside the model folder"},
      {"winding-link.bin", "leads outside the model folder"},
      {"parts", "not a file"},
      {"parts/inner", "not a file"},
      {".", "not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const auto error = loadFailure(identityOfWeights({{"location", c.location}, {"offset", "4"}}));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCode(), MLModelError::Code::invalidModel);
    EXPECT_THAT(error->description(), HasSubstr(c.says));
  }
  const auto absolute = (folder_ / "outside.bin").string();
  // An absolute location is refused even when it names an existing file.
  EXPECT_THAT(loadFailure(identityOfWeights({{"location", absolute}}))->description(), HasSubstr("outside the model folder"));
  const auto missing = loadFailure(identityOfWeights({{"location", "missing.bin"}}));
  ASSERT_TRUE(missing.has_value());
  // A location that names nothing gives an io error, not invalidModel like the cases above.
  EXPECT_EQ(missing->errorCode(), MLModelError::Code::io);
}

}  // namespace
}  // namespace platform
