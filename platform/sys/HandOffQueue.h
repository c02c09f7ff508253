#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace platform {

// Items handed from any number of threads to one worker thread, which consumes them in the order
// of the handing over. push() never takes a lock and never waits: it links the item in with one
// atomic exchange and wakes the worker only when it sleeps. After a batch the worker keeps looking
// for a short while before it sleeps, so that a steady producer rarely pays for a wake-up.
// There is no bound: nothing handed over is dropped or makes the producer wait.
//
// A few consumed items are kept, contents and all, for pushFilled() to write over: a producer that
// hands over buffers then reuses their memory instead of allocating what the worker frees.
//
// The worker is named `label` (as far as the system keeps it). Destroying the queue consumes what
// was handed over before and joins the worker.
template <class T>
class HandOffQueue {
 public:
  using Consume = std::function<void(T&)>;

  HandOffQueue(std::string label, Consume consume)
      : label_(std::move(label)), consume_(std::move(consume)), worker_([this] { run(); }) {}

  ~HandOffQueue() {
    stopping_.store(true);
    wake();
    worker_.join();
    for (Node* list : {spare_, returning_}) {
      while (Node* node = list) {
        list = node->next;
        delete node;
      }
    }
  }

  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  const std::string& label() const { return label_; }

  void push(T item) {
    if (Node* node = takeSpare()) {
      *node->item = std::move(item);
      link(node);
    } else {
      link(new Node{std::move(item), {}, nullptr, nullptr});
    }
  }

  // Hands over an item written in place by fill(T&), which gets an item consumed earlier, as the
  // worker left it, or a new default one.
  template <class Fill>
  void pushFilled(Fill&& fill) {
    Node* node = takeSpare();
    if (!node) node = new Node{T{}, {}, nullptr, nullptr};
    try {
      fill(*node->item);
    } catch (...) {
      delete node;
      throw;
    }
    link(node);
  }

  // Runs `work` on the worker after every item handed over before the call, and waits for it. An
  // exception thrown by `work` is rethrown here.
  // REQUIRES: not called from the worker.
  void sync(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::function<void()> barrier = [&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    link(new Node{std::nullopt, std::move(barrier), &done, nullptr});
    done.wait(false);
    if (failure) std::rethrow_exception(failure);
  }

 private:
  struct Node {
    std::optional<T> item;
    std::function<void()> barrier;
    std::atomic<bool>* done;
    Node* next;
  };

  void link(Node* node) {
    // The newest node heads the list; the worker reverses each batch it takes.
    node->next = newest_.load(std::memory_order_relaxed);
    while (!newest_.compare_exchange_weak(node->next, node)) {
    }
    // Reading first leaves the flag's line shared while the worker is awake.
    if (sleeping_.load() && sleeping_.exchange(false)) wake();
  }

  void wake() {
    signal_.fetch_add(1);
    signal_.notify_one();
  }

  Node* takeBatch() {
    Node* newestFirst = newest_.exchange(nullptr);
    Node* oldestFirst = nullptr;
    while (newestFirst) {
      Node* next = newestFirst->next;
      newestFirst->next = oldestFirst;
      oldestFirst = newestFirst;
      newestFirst = next;
    }
    return oldestFirst;
  }

  void consumeBatch(Node* node) {
    while (node) {
      Node* next = node->next;
      if (node->item) {
        try {
          consume_(*node->item);
        } catch (...) {
          // A failing item costs only itself.
        }
        keepSpare(node);
      } else {
        node->barrier();
        std::atomic<bool>* done = node->done;
        delete node;
        done->store(true);
        done->notify_one();
      }
      node = next;
    }
  }

  // Producers only try the lock, so that they never wait for the worker.
  Node* takeSpare() {
    std::unique_lock lock(spareMutex_, std::try_to_lock);
    if (!lock || !spare_) return nullptr;
    Node* node = spare_;
    spare_ = node->next;
    --spareCount_;
    return node;
  }

  // Consumed nodes go back to the producers a few at a time, so that a producer mostly finds the
  // spare list's lock where it left it instead of taking it back from the worker each time.
  void keepSpare(Node* node) {
    node->next = returning_;
    returning_ = node;
    if (++returningCount_ >= kReturnBatch) returnSpares();
  }

  void returnSpares() {
    if (!returning_) return;
    {
      std::lock_guard lock(spareMutex_);
      while (returning_ && spareCount_ < kSpareNodes) {
        Node* node = returning_;
        returning_ = node->next;
        node->next = spare_;
        spare_ = node;
        ++spareCount_;
      }
    }
    while (Node* node = returning_) {
      returning_ = node->next;
      delete node;
    }
    returningCount_ = 0;
  }

  // Looks for new items for about kLinger before giving up.
  bool lingerForWork() {
    const auto until = std::chrono::steady_clock::now() + kLinger;
    do {
      for (int i = 0; i < 64; ++i) {
        if (newest_.load(std::memory_order_relaxed)) return true;
      }
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  void run() {
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    for (;;) {
      if (Node* batch = takeBatch()) {
        consumeBatch(batch);
        continue;
      }
      if (stopping_.load()) return;
      if (lingerForWork()) continue;
      const unsigned seen = signal_.load();
      sleeping_.store(true);
      // An item linked before the flag was set found the worker awake: look once more.
      if (newest_.load() || stopping_.load()) {
        sleeping_.store(false);
        continue;
      }
      signal_.wait(seen);
      sleeping_.store(false);
    }
  }

  static constexpr std::chrono::microseconds kLinger{200};
  static constexpr int kSpareNodes = 8;
  static constexpr int kReturnBatch = 4;

  const std::string label_;
  const Consume consume_;
  std::atomic<Node*> newest_{nullptr};
  std::atomic<bool> sleeping_{false};
  std::atomic<unsigned> signal_{0};
  std::atomic<bool> stopping_{false};
  std::mutex spareMutex_;
  Node* spare_ = nullptr;  // consumed item nodes, guarded by spareMutex_
  int spareCount_ = 0;
  Node* returning_ = nullptr;  // consumed nodes not yet given back; the worker's own
  int returningCount_ = 0;
  std::thread worker_;  // last: starts once everything above is made
};

}  // namespace platform
