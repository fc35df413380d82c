// What both fuzz targets share: memory set-up, a reused big-stack worker, silenced output.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "tricks/gc.hpp"  // with GC_THREADS, pthread_create registers the thread it starts
#include "tricks/stack.hpp"
#include "velmor/callstack.hpp"

namespace fuzzharness {

// The collector may take this much; beyond it allocation raises std::bad_alloc.
inline constexpr std::size_t kMaxHeapBytes = std::size_t{512} << 20;

// A worker on the big stack serves this many inputs, then ends and a fresh one is started.
// Ending the worker drops its per-thread state (the memo table, which keeps every key and
// result alive, and the call-stack buffer); starting one per input would leak a call-stack
// buffer each time, since that buffer is never freed when its thread ends.
inline constexpr int kInputsPerWorker = 32;

// Runs one input; returns true when the worker should end after it (the memory ran out, and
// what the worker holds may be the cause).
using Job = bool (*)(const uint8_t* data, std::size_t size);

class Runner {
 public:
  explicit Runner(Job job) : job_(job) {
    tricks::initMemory();
    GC_set_max_heap_size(kMaxHeapBytes);
    // "print" writes to standard output; the fuzzer reports on standard error.
    int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
      ::dup2(devNull, STDOUT_FILENO);
      ::close(devNull);
    }
  }

  // Runs the job on the worker's big stack and waits until it is done.
  void run(const uint8_t* data, std::size_t size) {
    if (!running_) start();
    std::unique_lock<std::mutex> lock(mutex_);
    data_ = data;
    size_ = size;
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
    if (served_ >= kInputsPerWorker) {
      lock.unlock();
      pthread_join(launcher_, nullptr);
      running_ = false;
    }
  }

 private:
  void start() {
    served_ = 0;
    running_ = true;
    pthread_create(
        &launcher_, nullptr,
        [](void* self) -> void* {
          auto* r = static_cast<Runner*>(self);
          tricks::runOnBigStack([r] { r->serve(); });
          return nullptr;
        },
        this);
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (served_ < kInputsPerWorker) {
      changed_.wait(lock, [this] { return pending_; });
      lock.unlock();
      bool last = job_(data_, size_);
      tricks::releaseUnusedStack();
      lock.lock();
      ++served_;
      if (last) served_ = kInputsPerWorker;
      if (served_ == kInputsPerWorker) freeCallStack();
      pending_ = false;
      changed_.notify_all();
    }
  }

  // The call stack's memory is not freed when its thread ends, and a deep input makes it
  // megabytes long: give it back before the worker ends.
  static void freeCallStack() { velmor::CallStack::current().releaseAll(); }

  Job job_;
  pthread_t launcher_{};
  bool running_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool pending_ = false;
  int served_ = 0;
};

}  // namespace fuzzharness
