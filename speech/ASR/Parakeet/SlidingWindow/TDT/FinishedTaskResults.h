#pragma once

#include <cassert>
#include <deque>
#include <mutex>
#include <utility>

namespace tesselaudio::detail {

// Results of the finished tasks of a platform::TaskGroup, in the order they finished: each task
// adds its result before it ends, so after TaskGroup::next() has reported n successful tasks at
// least n results are here. Safe from any thread.
template <class Result>
class FinishedTaskResults {
 public:
  void add(Result result) {
    std::scoped_lock lock(mutex_);
    results_.push_back(std::move(result));
  }

  // REQUIRES: a result has been added and not yet taken.
  Result take() {
    std::scoped_lock lock(mutex_);
    assert(!results_.empty());
    Result result = std::move(results_.front());
    results_.pop_front();
    return result;
  }

 private:
  std::mutex mutex_;
  std::deque<Result> results_;  // guarded by mutex_
};

}  // namespace tesselaudio::detail
