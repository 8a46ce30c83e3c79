// A mutex, its scoped lock and a condition variable that carry Clang's
// thread-safety attributes (std::mutex does not, with libstdc++ or with
// libc++ as shipped), so that TULO_GUARDED_BY members are checked.
//
// Waits are written as loops over the guarded state:
//   MutexLock lock(mu);
//   while (queue.empty() && running) cond.wait(mu);
// (a predicate lambda would be checked on its own, without the lock.)
//
// Both sit directly on the kernel's futex: the request path takes a lock a
// few times per request, and a lock or unlock that meets no other thread is
// one atomic instruction here, inline, where the C library's mutex makes a
// call that checks the mutex's kind, its owner and its robustness first.
// Bench: adaptor_bench BM_LockPair vs BM_StdMutexLockPair; saves a tenth of an uncontended pair.
// A thread that finds the mutex held spins briefly (the holders only look
// something up) and then sleeps in the kernel; an unlock calls the kernel
// only when a thread sleeps there. ThreadSanitizer is told that these are a
// mutex and a condition variable, so it checks lock order and races on them
// as it does on the C library's.
#pragma once

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/thread_annotations.h"

#if defined(__SANITIZE_THREAD__)
#define TULO_TSAN_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TULO_TSAN_MUTEX 1
#endif
#endif

#if defined(TULO_TSAN_MUTEX)
#include <sanitizer/tsan_interface.h>
#define TULO_TSAN_MUTEX_CALL(x) x
#else
#define TULO_TSAN_MUTEX_CALL(x)
#endif

namespace tulo {

namespace futex {

// Sleeps while `*word` equals `expected`, at most `timeout` (null: no limit).
// Returns at once when the word differs; may also return for no reason.
inline void wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
          nullptr, 0);
}
// Wakes at most `count` threads sleeping on `word`.
inline void wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

}  // namespace futex

class TULO_CAPABILITY("mutex") Mutex {
 public:
  // Constant-initialized, so that a mutex of static storage works in other
  // objects' constructors (ThreadSanitizer learns of it at its first lock).
  constexpr Mutex() = default;
#if defined(TULO_TSAN_MUTEX)
  // The memory may hold another mutex later.
  ~Mutex() { __tsan_mutex_destroy(this, 0); }
#endif
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TULO_ACQUIRE() {
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_pre_lock(this, 0));
    uint32_t seen = kFree;
    if (!mState.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lockSlow();
    }
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_post_lock(this, 0, 0));
  }
  void unlock() TULO_RELEASE() {
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_pre_unlock(this, 0));
    if (mState.exchange(kFree, std::memory_order_release) == kContended) futex::wake(&mState, 1);
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_post_unlock(this, 0));
  }
  bool try_lock() TULO_TRY_ACQUIRE(true) {
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_pre_lock(this, __tsan_mutex_try_lock));
    uint32_t seen = kFree;
    const bool taken = mState.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                                      std::memory_order_relaxed);
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_post_lock(
        this, taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0));
    return taken;
  }

 private:
  friend class CondVar;
  // kContended: held, and a thread may sleep on it; its unlock wakes one.
  static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;

  void lockSlow() {
    for (int spin = 0; spin < 100; ++spin) {
      relax();
      uint32_t seen = mState.load(std::memory_order_relaxed);
      if (seen == kFree && mState.compare_exchange_weak(seen, kHeld, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
        return;
      }
      if (seen == kContended) break;  // others sleep already: join them
    }
    lockContended();
  }
  // Takes the mutex back after a condition variable's sleep, marked
  // contended like lockContended().
  void relock() TULO_ACQUIRE() {
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_pre_lock(this, 0));
    lockContended();
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_post_lock(this, 0, 0));
  }
  // Takes the mutex marked contended: a thread woken from a sleep on it does
  // not know whether others still sleep there.
  void lockContended() {
    while (mState.exchange(kContended, std::memory_order_acquire) != kFree) {
      futex::wait(&mState, kContended, nullptr);
    }
  }
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
  }

  std::atomic<uint32_t> mState{kFree};
};

// Holds a Mutex for its scope.
class TULO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TULO_ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
  ~MutexLock() TULO_RELEASE() { mMutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mMutex;
};

// A condition variable waited on with a Mutex the caller holds; the mutex is
// held again when a wait returns. A wait may also return with no
// notification (hence the loops above). A notification finds the waiters
// that were waiting when the notifier changed the state they wait for under
// the mutex; it costs no kernel call when nobody waits.
class CondVar {
 public:
  void wait(Mutex& mutex) TULO_REQUIRES(mutex) { sleep(mutex, nullptr); }
  // false when `deadline` passed before a wake-up.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      TULO_REQUIRES(mutex) {
    const auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
    timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    sleep(mutex, &timeout);
    return Clock::now() < deadline;
  }
  template <typename Rep, typename Period>
  bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout)
      TULO_REQUIRES(mutex) {
    return waitUntil(mutex, std::chrono::steady_clock::now() + timeout);
  }
  void notifyOne() { notify(1); }
  void notifyAll() { notify(INT_MAX); }

 private:
  // The sequence is read under the mutex, so a notification made after the
  // waiter let the mutex go changes it, and the kernel does not put the
  // waiter to sleep on the old value.
  void sleep(Mutex& mutex, const timespec* timeout) TULO_REQUIRES(mutex) {
    const uint32_t seq = mSeq.load(std::memory_order_relaxed);
    mWaiters.fetch_add(1, std::memory_order_relaxed);
    mutex.unlock();
    futex::wait(&mSeq, seq, timeout);
    mutex.relock();
    mWaiters.fetch_sub(1, std::memory_order_relaxed);
  }
  // A waiter counted itself under the mutex before it let it go, and the
  // notifier changed the state under the mutex after that: the count it
  // reads includes the waiter.
  void notify(int count) {
    if (mWaiters.load(std::memory_order_relaxed) == 0) return;
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_pre_signal(this, 0));
    mSeq.fetch_add(1, std::memory_order_release);
    futex::wake(&mSeq, count);
    TULO_TSAN_MUTEX_CALL(__tsan_mutex_post_signal(this, 0));
  }

  std::atomic<uint32_t> mSeq{0};
  std::atomic<uint32_t> mWaiters{0};
};

}  // namespace tulo

#undef TULO_TSAN_MUTEX_CALL
