#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/sys/AsymmetricFence.h"

namespace platform {

// The worker thread behind a hand-off. It drains what producers handed over; after a batch it keeps
// looking for a short while, then checks again on its own short timer, so that a producer at a
// steady pace (an audio tap every 20–85 ms, a log line now and then) never has to wake it: handing
// over makes no system call. Only once nothing came for a long while does the worker sleep until
// woken, and the producer that hands over next wakes it.
class HandOffWorker {
 public:
  // `drain` consumes what is ready and returns whether there was anything; `ready` tells cheaply
  // whether there is. Both run on the worker only.
  HandOffWorker(std::string label, std::function<bool()> drain, std::function<bool()> ready)
      : label_(std::move(label)), drain_(std::move(drain)), ready_(std::move(ready)) {
    AsymmetricFence::prepare();  // here, not on a producer's first hand-over
  }

  // Joins the worker after a last drain. REQUIRES: stop() was called, or start() never was.
  ~HandOffWorker() { stop(); }

  HandOffWorker(const HandOffWorker&) = delete;
  HandOffWorker& operator=(const HandOffWorker&) = delete;

  const std::string& label() const { return label_; }

  void start() { thread_ = std::thread([this] { run(); }); }

  // After handing something over: wakes the worker only when it sleeps for good (after a long
  // idle spell). A reading of the flag leaves its line shared while the worker is about. The
  // producer's store that handed the item over must come before this call, with no fence between
  // them: the fence that orders the store before the reading of the flag is in here, split with
  // the worker's side (AsymmetricFence) so that the producer's share costs no hardware fence.
  void handedOver() {
    AsymmetricFence::light();
    if (sleeping_.load(std::memory_order_relaxed) && sleeping_.exchange(false)) wake();
  }

  // Wakes the worker now, whatever it is doing: for callers that wait for it anyway.
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    condition_.notify_one();
  }

  // Whether the worker sleeps until woken: it had nothing to do for kAwakeSpan.
  bool asleep() const { return sleeping_.load(); }

  // Drains what was handed over before the call, then ends the worker.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    wake();
    thread_.join();
  }

  // How the worker looks for work: spinning this long after a batch, then once per tick for
  // kAwakeSpan after the last item, then asleep until woken.
  static constexpr std::chrono::microseconds kLinger{200};
  static constexpr std::chrono::milliseconds kTick{2};
  static constexpr std::chrono::seconds kAwakeSpan{2};

 private:
  bool lingerForWork() {
    const auto until = std::chrono::steady_clock::now() + kLinger;
    do {
      for (int i = 0; i < 64; ++i) {
        if (ready_()) return true;
      }
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Waits up to `timeout` (none: until woken) for a wake().
  void rest(std::optional<std::chrono::steady_clock::duration> timeout) {
    std::unique_lock lock(mutex_);
    if (timeout) {
      condition_.wait_for(lock, *timeout, [this] { return woken_; });
    } else {
      condition_.wait(lock, [this] { return woken_; });
    }
    woken_ = false;
  }

  void run() {
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    auto lastWork = std::chrono::steady_clock::now();
    for (;;) {
      if (drain_()) {
        lastWork = std::chrono::steady_clock::now();
        continue;
      }
      if (stopping_.load()) {
        if (drain_()) continue;
        return;
      }
      if (lingerForWork()) continue;
      if (std::chrono::steady_clock::now() - lastWork < kAwakeSpan) {
        rest(kTick);
        continue;
      }
      sleeping_.store(true, std::memory_order_relaxed);
      // Something handed over before the flag was set found the worker awake: look once more,
      // after the fence that pairs with the producers' light one.
      AsymmetricFence::heavy();
      if (ready_() || stopping_.load()) {
        sleeping_.store(false);
        continue;
      }
      rest(std::nullopt);
      sleeping_.store(false);
      lastWork = std::chrono::steady_clock::now();
    }
  }

  const std::string label_;
  const std::function<bool()> drain_;
  const std::function<bool()> ready_;
  // Alone on its line: producers read it on every hand-over, and the worker's timer would
  // otherwise take the line away from them every tick.
  alignas(64) std::atomic<bool> sleeping_{false};
  alignas(64) std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable condition_;
  bool woken_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Runs `work` through `post`, which hands a barrier to a worker, and waits for it. An exception
// thrown by `work` is rethrown here.
inline void runAndWait(const std::function<void()>& work,
                       const std::function<void(std::function<void()>, std::atomic<bool>*)>& post) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  post(
      [&] {
        try {
          work();
        } catch (...) {
          failure = std::current_exception();
        }
      },
      &done);
  done.wait(false);
  if (failure) std::rethrow_exception(failure);
}

// Items handed from any number of threads to one worker thread, which consumes them in the order
// of the handing over. push() never takes a lock and never waits: it links the item in with one
// atomic exchange, and makes no system call unless the worker had nothing to do for a long while
// (HandOffWorker). There is no bound: nothing handed over is dropped or makes the producer wait.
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
      : consume_(std::move(consume)),
        worker_(std::move(label), [this] { return drain(); },
                [this] { return newest_.load() != nullptr; }) {
    worker_.start();
  }

  ~HandOffQueue() {
    worker_.stop();
    for (Node* list : {spare_, returning_}) {
      while (Node* node = list) {
        list = node->next;
        delete node;
      }
    }
  }

  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  const std::string& label() const { return worker_.label(); }

  // Whether the worker sleeps until the next hand-over wakes it.
  bool workerAsleep() const { return worker_.asleep(); }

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
    runAndWait(work, [this](std::function<void()> barrier, std::atomic<bool>* done) {
      link(new Node{std::nullopt, std::move(barrier), done, nullptr});
      worker_.wake();
    });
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
    worker_.handedOver();
  }

  bool drain() {
    Node* newestFirst = newest_.exchange(nullptr);
    if (!newestFirst) return false;
    Node* node = nullptr;
    while (newestFirst) {
      Node* next = newestFirst->next;
      newestFirst->next = node;
      node = newestFirst;
      newestFirst = next;
    }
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
    return true;
  }

  // Producers and the worker only try the spare list's flag, so neither ever waits for the other.
  Node* takeSpare() {
    if (spareBusy_.test_and_set(std::memory_order_acquire)) return nullptr;
    Node* node = spare_;
    if (node) {
      spare_ = node->next;
      --spareCount_;
    }
    spareBusy_.clear(std::memory_order_release);
    return node;
  }

  // Consumed nodes go back to the producers a few at a time, so that a producer mostly finds the
  // spare list where it left it instead of taking it back from the worker each time.
  void keepSpare(Node* node) {
    node->next = returning_;
    returning_ = node;
    if (++returningCount_ >= kReturnBatch) returnSpares();
  }

  void returnSpares() {
    if (spareBusy_.test_and_set(std::memory_order_acquire)) return;  // next time
    while (returning_ && spareCount_ < kSpareNodes) {
      Node* node = returning_;
      returning_ = node->next;
      node->next = spare_;
      spare_ = node;
      ++spareCount_;
    }
    spareBusy_.clear(std::memory_order_release);
    while (Node* node = returning_) {
      returning_ = node->next;
      delete node;
    }
    returningCount_ = 0;
  }

  static constexpr int kSpareNodes = 8;
  static constexpr int kReturnBatch = 4;

  const Consume consume_;
  alignas(64) std::atomic<Node*> newest_{nullptr};
  alignas(64) std::atomic_flag spareBusy_;
  Node* spare_ = nullptr;  // consumed item nodes, guarded by spareBusy_
  int spareCount_ = 0;
  Node* returning_ = nullptr;  // consumed nodes not yet given back; the worker's own
  int returningCount_ = 0;
  HandOffWorker worker_;  // last: its thread starts once everything above is made
};

// Items handed from one thread at a time (calls never overlap) to one worker thread, in order,
// through a chain of preallocated slots: a hand-over takes back a consumed item with one
// compare-exchange, writes one slot and publishes it with one store, and makes no system call in
// the steady state (HandOffWorker). A full chain grows by one segment, so nothing is dropped and
// the producer never waits.
//
// The worker gives consumed items back, contents and all, and a producer that fills buffers in
// place gets the one consumed last: at a steady pace that is the same item every time, memory the
// producer's core wrote a moment ago, not one of a dozen it left long ago (after an idle spell,
// writing into memory out of the core's caches and address translations costs more than the copy
// itself). A few given-back items are kept; what a burst left beyond them is freed.
//
// Destroying the ring consumes what was handed over before and joins the worker.
template <class T>
class HandOffRing {
 public:
  using Consume = std::function<void(T&)>;

  HandOffRing(std::string label, Consume consume)
      : consume_(std::move(consume)),
        head_(new Segment),
        tail_(head_),
        worker_(std::move(label), [this] { return drain(); },
                [this] { return published_.load() != consumed_ || barrierPending(); }) {
    worker_.start();
  }

  ~HandOffRing() {
    worker_.stop();  // every item handed over is consumed and given back
    for (Segment* segment = head_; segment;) {
      Segment* next = segment->next.load();
      delete segment;
      segment = next;
    }
    delete spare_.load();
    for (Item* item = given_.top.load(); item;) {
      Item* next = item->next;
      delete item;
      item = next;
    }
  }

  HandOffRing(const HandOffRing&) = delete;
  HandOffRing& operator=(const HandOffRing&) = delete;

  const std::string& label() const { return worker_.label(); }

  // Whether the worker sleeps until the next hand-over wakes it.
  bool workerAsleep() const { return worker_.asleep(); }

  // Hands over an item written in place by fill(T&), which gets the item consumed last, as the
  // worker left it, or a new default one. A fill that throws hands nothing over.
  template <class Fill>
  void pushFilled(Fill&& fill) {
    if (tailUsed_ == kSlots) {
      // The segment is full: go on in a spare one, or a new one.
      Segment* next = spare_.exchange(nullptr, std::memory_order_acquire);
      if (!next) next = new Segment;
      next->next.store(nullptr, std::memory_order_relaxed);
      tail_->next.store(next, std::memory_order_release);
      tail_ = next;
      tailUsed_ = 0;
    }
    Item* item = takeGiven();
    if (!item) item = new Item;
    try {
      fill(item->value);
    } catch (...) {
      giveBack(item);
      given_.taken.store(given_.taken.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      throw;
    }
    tail_->items[tailUsed_] = item;
    ++tailUsed_;
    ++written_;
    // A release store, no fence: the copy's stores drain while the producer goes on. handedOver()
    // holds the fence that makes a worker about to sleep for good see the item, or this producer
    // see it asleep.
    published_.store(written_, std::memory_order_release);
    worker_.handedOver();
  }

  // Runs `work` on the worker after every item handed over before the call, and waits for it. An
  // exception thrown by `work` is rethrown here.
  // REQUIRES: not called from the worker.
  void sync(const std::function<void()>& work) {
    std::lock_guard lock(syncMutex_);  // one barrier at a time
    runAndWait(work, [this](std::function<void()> barrier, std::atomic<bool>* done) {
      barrier_ = std::move(barrier);
      barrierDone_ = done;
      barrierPosted_.store(true, std::memory_order_release);
      worker_.wake();
    });
  }

  // Consumed items kept for the producer to fill again; more are freed.
  static constexpr std::size_t kKeptItems = 4;

 private:
  static constexpr std::size_t kSlots = 8;

  struct Item {
    T value{};
    Item* next = nullptr;  // while given back
  };

  struct Segment {
    std::array<Item*, kSlots> items{};
    std::atomic<Segment*> next{nullptr};
  };

  bool barrierPending() const { return barrierPosted_.load(std::memory_order_relaxed); }

  // The given-back items are a stack that only the producer pops, so an item cannot leave and come
  // back while a pop looks at it: no ABA.
  Item* takeGiven() {
    Item* item = given_.top.load(std::memory_order_acquire);
    while (item && !given_.top.compare_exchange_weak(item, item->next, std::memory_order_acquire)) {
    }
    // On the line the exchange just took: counting costs the producer nothing more.
    if (item) given_.taken.store(given_.taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return item;
  }

  void giveBack(Item* item) {
    item->next = given_.top.load(std::memory_order_relaxed);
    while (!given_.top.compare_exchange_weak(item->next, item, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
  }

  // The worker's side: a consumed item goes back unless a few wait there already, so a burst does
  // not hold its memory for good. A stale count only frees an item that could have been kept.
  void recycle(Item* item) {
    if (givenBack_ - given_.taken.load(std::memory_order_relaxed) >= kKeptItems) {
      delete item;
      return;
    }
    giveBack(item);
    ++givenBack_;
  }

  bool drain() {
    // A barrier seen first covers every item published before it was posted.
    const bool barrier = barrierPosted_.load(std::memory_order_acquire);
    const std::size_t published = published_.load(std::memory_order_acquire);
    const bool any = published != consumed_;
    while (consumed_ != published) {
      const std::size_t index = consumed_ % kSlots;
      if (index == 0 && consumed_ != 0) {
        Segment* finished = head_;
        head_ = finished->next.load(std::memory_order_acquire);
        if (Segment* dropped = spare_.exchange(finished, std::memory_order_release)) delete dropped;
      }
      Item* item = head_->items[index];
      try {
        consume_(item->value);
      } catch (...) {
        // A failing item costs only itself.
      }
      ++consumed_;
      recycle(item);
    }
    if (!barrier) return any;
    barrier_();
    barrier_ = nullptr;
    std::atomic<bool>* done = barrierDone_;
    barrierPosted_.store(false, std::memory_order_relaxed);
    done->store(true);
    done->notify_one();
    return true;
  }

  const Consume consume_;
  // The worker's side.
  Segment* head_;
  std::size_t consumed_ = 0;
  std::size_t givenBack_ = 0;  // items the worker gave back
  // The producer's side.
  alignas(64) Segment* tail_;
  std::size_t tailUsed_ = 0;  // slots of tail_ handed over
  std::size_t written_ = 0;
  // Shared.
  alignas(64) std::atomic<std::size_t> published_{0};
  struct alignas(64) {
    std::atomic<Item*> top{nullptr};
    std::atomic<std::size_t> taken{0};  // items the producer took back; only it writes this
  } given_;
  alignas(64) std::atomic<Segment*> spare_{nullptr};
  std::mutex syncMutex_;
  std::function<void()> barrier_;
  std::atomic<bool>* barrierDone_ = nullptr;
  std::atomic<bool> barrierPosted_{false};
  HandOffWorker worker_;  // last: its thread starts once everything above is made
};

}  // namespace platform
