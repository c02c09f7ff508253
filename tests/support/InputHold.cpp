#include "tests/support/InputHold.h"

#include <chrono>
#include <thread>

namespace testsupport {

void InputHold::beforeChunk(std::int64_t frame) {
  if (frame != at) return;
  heldAt = frame;
  while (at == frame && !abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  heldAt = -1;
}

}  // namespace testsupport
