// A mutex, its scoped lock and a condition variable that carry Clang's
// thread-safety attributes (std::mutex does not, with libstdc++ or with
// libc++ as shipped), so that TULO_GUARDED_BY members are checked.
//
// Waits are written as loops over the guarded state:
//   MutexLock lock(mu);
//   while (queue.empty() && running) cond.wait(mu);
// (a predicate lambda would be checked on its own, without the lock.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace tulo {

class TULO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TULO_ACQUIRE() { mMutex.lock(); }
  void unlock() TULO_RELEASE() { mMutex.unlock(); }
  bool try_lock() TULO_TRY_ACQUIRE(true) { return mMutex.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mMutex;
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
// held again when a wait returns.
class CondVar {
 public:
  void wait(Mutex& mutex) TULO_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
    mCond.wait(lock);
    lock.release();
  }
  // false when `deadline` passed before a wake-up.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      TULO_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
    const bool woken = mCond.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <typename Rep, typename Period>
  bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout)
      TULO_REQUIRES(mutex) {
    return waitUntil(mutex, std::chrono::steady_clock::now() + timeout);
  }
  void notifyOne() { mCond.notify_one(); }
  void notifyAll() { mCond.notify_all(); }

 private:
  std::condition_variable mCond;
};

}  // namespace tulo
