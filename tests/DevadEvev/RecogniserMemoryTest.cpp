// Too little memory while a set opens is told as such and remembered as nothing: the set loads
// once memory allows. Only the runtime's refusal of the content leaves a note. Allocations fail
// through the replaced operator new, so this is a binary of its own.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/JapaneseSpeechBackend.h"
#include "DevadEvev/LiveTranscriber.h"
#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "platform/sys/Error.h"
#include "speech/Shared/Download/ModelCache.h"
#include "tests/DevadEvev/JapaneseBackendFixture.h"
#include "tests/speech/Shared/Download/CacheFaults.h"
#include "tests/support/AllocationHooks.h"
#include "tests/support/ModelBuilder.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;
using Failure = LiveTranscriber::Failure;
using platform::MLModelError;

constexpr const char* kRepository = "TesselInference/parakeet-0.6b-ja-coreml";

// The next allocation of the thread that asks fails, once; other threads (the hub's) allocate on.
thread_local bool refusesNext = false;

void refuseNextAllocation() { refusesNext = true; }

bool refuses(std::size_t) { return std::exchange(refusesNext, false); }

class RecogniserMemoryTest : public testsupport::JapaneseBackendFixture {
 protected:
  void SetUp() override {
    JapaneseBackendFixture::SetUp();
    testsupport::AllocationHooks hooks;
    hooks.refuses = &refuses;
    testsupport::installAllocationHooks(hooks);
  }

  void TearDown() override {
    cachefaults::setOpenHook(nullptr, nullptr);
    refusesNext = false;
    testsupport::installAllocationHooks({});
    JapaneseBackendFixture::TearDown();
  }
};

TEST_F(RecogniserMemoryTest, NetworkLoadThatRunsShortOfMemoryHasACodeOfItsOwn) {
  testsupport::ModelBuilder builder("Model");
  builder.input("x", testsupport::ElementType::float32, {1, 2})
      .output("y", testsupport::ElementType::float32, {1, 2})
      .node("Identity", {"x"}, {"y"});
  const std::string bytes = builder.serialize();
  refuseNextAllocation();
  try {
    platform::ml::Graph::load(bytes, root_.path(), {}, {});
    ADD_FAILURE() << "the network loaded";
  } catch (const MLModelError& error) {
    EXPECT_EQ(error.errorCode(), MLModelError::Code::outOfMemory) << error.description();
    EXPECT_FALSE(MLModelError::refusesContent(error.errorCode()));
    EXPECT_TRUE(MLModelError::ranShortOfMemory(std::current_exception()));
  }
  EXPECT_NO_THROW(platform::ml::Graph::load(bytes, root_.path(), {}, {}));
}

// The set is fetched and opens: short of memory, or with an encoder the runtime refuses. Only the
// refusal leaves a note; memory says that memory ran short, and the next start loads the set that
// stayed staged without fetching it again.
TEST_F(RecogniserMemoryTest, OnlyTheRuntimesRefusalIsRemembered) {
  struct Case {
    const char* name;
    bool refusedContent;
    const char* notice;
  };
  const Case cases[] = {
      {"memory runs short", false,
       "日本語の音声認識モデルを読み込めませんでした。このコンピュータのメモリが足りませんでした。"
       "ほかのアプリを閉じてから、もう一度試してください。"},
      {"the runtime refuses the encoder", true,
       "日本語の音声認識モデルを読み込めませんでした。配布されているモデルはこの版では動きません。"},
  };
  useHub();
  const fs::path note = tesselaudio::ModelCache::unopenableNotePath(modelFolder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    backend_ = std::make_shared<JapaneseSpeechBackend>(root_.path());
    platform::SpeechBackend::install(backend_);
    Stand::publish(hub_);
    if (c.refusedContent) {
      hub_.putFile(kRepository, "main", {"Encoder.mlmodelc/model.onnx", "not a network", false});
    } else {
      cachefaults::setOpenHook("/Encoder.mlmodelc/model.onnx", &refuseNextAllocation);
    }
    const auto failure = liveFailure();
    cachefaults::setOpenHook(nullptr, nullptr);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), Failure::unsupportedLocale);
    const std::string notice = platform::Error::localizedDescriptionOf(std::make_exception_ptr(*failure));
    EXPECT_TRUE(notice.starts_with(c.notice)) << notice;
    EXPECT_EQ(fs::exists(note), c.refusedContent);
    EXPECT_FALSE(fs::exists(modelFolder()));
    if (c.refusedContent) continue;

    hub_.clearRequests();
    backend_ = std::make_shared<JapaneseSpeechBackend>(root_.path());
    platform::SpeechBackend::install(backend_);
    EXPECT_FALSE(liveFailure());
    for (const auto& request : hub_.requests()) {
      EXPECT_EQ(request.target.find("/resolve/"), std::string::npos) << request.target;
    }
  }
}

}  // namespace
}  // namespace devadevev
