// Host OS abstraction on pthreads and memfd. Strict: every misuse a device
// build would get away with by luck (an object used before init, a thread id
// that names no thread, freeing memory twice) fails with a non-zero result and
// an ERROR line on the log (tag "tulo_host", host/log).
#include "interfaces/tulo_osal.h"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "host/log/include/tulo_host_log.h"
#include "host/osal/include/tulo_osal_test.h"

namespace {

// Written into an object's first word by its init and cleared by its destroy, so the other calls
// can tell a live object from raw storage. The init functions read the word as well, so new
// storage must not hold the value by chance; zeroed storage meets this.
constexpr uint32_t kMutexMagic = 0x4d555458;  // "MUTX"
constexpr uint32_t kCondMagic = 0x434f4e44;   // "COND"
constexpr int kFailure = -1;

// Laid over the caller's os_mutex_t, which is only storage to the callers.
struct MutexImpl {
  uint32_t magic;
  pthread_mutex_t mutex;
  // The holder, checked before unlocking so that a wrong unlock is refused
  // instead of reaching pthreads. 0 while nobody holds it.
  unsigned long owner;
};

unsigned long self() { return static_cast<unsigned long>(pthread_self()); }
// Read by threads that do not hold the mutex, hence atomic. Relaxed order is enough for the holder
// check: only a thread itself stores its own id, so a stale value can never make another thread
// look like the holder.
unsigned long ownerOf(MutexImpl* m) { return __atomic_load_n(&m->owner, __ATOMIC_RELAXED); }
void setOwner(MutexImpl* m, unsigned long t) { __atomic_store_n(&m->owner, t, __ATOMIC_RELAXED); }
struct CondImpl {
  uint32_t magic;
  pthread_cond_t cond;
};
// The casts in asMutex and asCond rely on these four checks; a platform with larger or more
// strictly aligned pthread types stops the build here.
static_assert(sizeof(MutexImpl) <= sizeof(os_mutex_t), "os_mutex_t storage too small");
static_assert(sizeof(CondImpl) <= sizeof(os_cond_t), "os_cond_t storage too small");
static_assert(alignof(MutexImpl) <= alignof(os_mutex_t), "os_mutex_t alignment");
static_assert(alignof(CondImpl) <= alignof(os_cond_t), "os_cond_t alignment");

// Atomic because a test may change it while other threads enter os_cond_wait.
std::atomic<int> gCondTimeoutMs{100};

// Returns the failure code so that a caller can log and leave in one statement.
int misuse(const char* call, const char* what) {
  tulo::host::log(ANDROID_LOG_ERROR, "osal: %s: %s", call, what);
  return kFailure;
}

// pthread results are errno values; 13 (EACCES) must never be mistaken for the
// timeout code, so every pthread failure is reported as kFailure.
int fromPthread(const char* call, int rc) {
  if (rc == 0) return 0;
  tulo::host::log(ANDROID_LOG_ERROR, "osal: %s: %s", call, std::strerror(rc));
  return kFailure;
}

MutexImpl* asMutex(os_mutex_t* m) { return reinterpret_cast<MutexImpl*>(m); }
CondImpl* asCond(os_cond_t* c) { return reinterpret_cast<CondImpl*>(c); }

// Gate for every mutex call except init. Null means the misuse is already logged and the caller
// only has to return kFailure. A destroyed mutex is caught too, since destroy clears the magic.
MutexImpl* liveMutex(const char* call, os_mutex_t* m) {
  if (m == nullptr) {
    misuse(call, "null mutex");
    return nullptr;
  }
  MutexImpl* impl = asMutex(m);
  if (impl->magic != kMutexMagic) {
    misuse(call, "mutex used before os_mutex_init");
    return nullptr;
  }
  return impl;
}

CondImpl* liveCond(const char* call, os_cond_t* c) {
  if (c == nullptr) {
    misuse(call, "null condition");
    return nullptr;
  }
  CondImpl* impl = asCond(c);
  if (impl->magic != kCondMagic) {
    misuse(call, "condition used before os_cond_init (or after os_cond_destroy)");
    return nullptr;
  }
  return impl;
}

// ---- threads ----

struct ThreadStart {
  os_thread_routine_t routine;
  void* arg;
  // A copy, so the caller's name string need not outlive os_thread_create.
  std::string name;
};

// Maps the ids handed to callers to pthread handles. An entry lives from the start of the thread
// until os_thread_wait takes it, even if the routine has long returned.
struct Threads {
  std::mutex mutex;
  std::map<os_thread_t, pthread_t> live;  // guarded by mutex
  // Ids count up and are not given out again, so an old id cannot name a newer thread.
  os_thread_t next = 1;                   // guarded by mutex
  int startsUntilFailure = 0;            // guarded by mutex
};

// Never destroyed, so threads still running at exit find the registry and its mutex intact.
Threads& threads() {
  static Threads* t = new Threads();
  return *t;
}

// Takes over `start` and deletes it before the routine runs, so nothing leaks if the routine never
// returns. The routine's own result is dropped.
void* threadMain(void* p) {
  ThreadStart* start = static_cast<ThreadStart*>(p);
  pthread_setname_np(pthread_self(), start->name.c_str());
  os_thread_routine_t routine = start->routine;
  void* arg = start->arg;
  delete start;
  routine(arg);
  return nullptr;
}

// ---- device memory ----

struct MemBlock {
  void* addr;
  uint64_t size;
};

struct Memory {
  std::mutex mutex;
  // The fd can serve as the key because the kernel does not reuse a number while it is open, and
  // it stays open until tulo_mem_free.
  std::map<int, MemBlock> live;  // fd -> mapping; guarded by mutex
  long callsUntilFailure = 0;    // 0: no failure pending; guarded by mutex
};

Memory& memory() {
  static Memory* m = new Memory();
  return *m;
}

// With 4096-byte pages 5000 becomes 9095 / 4096 * 4096 = 8192, while 4096 stays 4096 (8191 / 4096
// is 1).
uint64_t pageRound(uint64_t size) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

extern "C" {

int os_mutex_init(os_mutex_t* mutex, int attr) {
  if (mutex == nullptr) return misuse("os_mutex_init", "null mutex");
  if (attr != 0) return misuse("os_mutex_init", "only default attributes (0) are supported");
  MutexImpl* impl = asMutex(mutex);
  if (impl->magic == kMutexMagic) {
    // Initialising again is allowed for an unlocked mutex.
    if (ownerOf(impl) != 0) return misuse("os_mutex_init", "re-init of a held mutex");
    // POSIX leaves initialising a live mutex undefined, so the old one is destroyed first.
    int rc = pthread_mutex_destroy(&impl->mutex);
    if (rc != 0) return fromPthread("os_mutex_init (re-init of a held mutex)", rc);
  }
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  // Error checking catches unlocks by a thread that does not hold the mutex.
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
  int rc = pthread_mutex_init(&impl->mutex, &a);
  pthread_mutexattr_destroy(&a);
  if (rc != 0) return fromPthread("os_mutex_init", rc);
  setOwner(impl, 0);
  // Written last, so a first init that fails leaves the object marked as not initialised.
  impl->magic = kMutexMagic;
  return 0;
}

int os_mutex_lock(os_mutex_t* mutex) {
  MutexImpl* impl = liveMutex("os_mutex_lock", mutex);
  if (impl == nullptr) return kFailure;
  // Because of the error-checking type, a second lock by the holder comes back as EDEADLK and is
  // reported instead of hanging.
  int rc = pthread_mutex_lock(&impl->mutex);
  if (rc != 0) return fromPthread("os_mutex_lock", rc);
  setOwner(impl, self());
  return 0;
}

int os_mutex_unlock(os_mutex_t* mutex) {
  MutexImpl* impl = liveMutex("os_mutex_unlock", mutex);
  if (impl == nullptr) return kFailure;
  if (ownerOf(impl) != self()) return misuse("os_mutex_unlock", "caller does not hold the mutex");
  // Cleared while the mutex is still held. After the unlock another thread may already have stored
  // its id, and a late clear would wipe it.
  setOwner(impl, 0);
  return fromPthread("os_mutex_unlock", pthread_mutex_unlock(&impl->mutex));
}

int os_mutex_destroy(os_mutex_t* mutex) {
  MutexImpl* impl = liveMutex("os_mutex_destroy", mutex);
  if (impl == nullptr) return kFailure;
  if (ownerOf(impl) != 0) return misuse("os_mutex_destroy", "mutex is held");
  int rc = pthread_mutex_destroy(&impl->mutex);
  if (rc != 0) return fromPthread("os_mutex_destroy", rc);
  impl->magic = 0;
  return 0;
}

int os_cond_init(os_cond_t* cond, int attr) {
  if (cond == nullptr) return misuse("os_cond_init", "null condition");
  if (attr != 0) return misuse("os_cond_init", "only default attributes (0) are supported");
  CondImpl* impl = asCond(cond);
  // Stricter than os_mutex_init: a live condition must be destroyed before it is initialised
  // again.
  if (impl->magic == kCondMagic) {
    return misuse("os_cond_init", "condition initialised twice without os_cond_destroy");
  }
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  // os_cond_wait takes its deadline from the same clock, and the two must agree. A monotonic clock
  // also keeps changes of the wall time from stretching or cutting a wait.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&impl->cond, &a);
  pthread_condattr_destroy(&a);
  if (rc != 0) return fromPthread("os_cond_init", rc);
  impl->magic = kCondMagic;
  return 0;
}

int os_cond_signal(os_cond_t* cond) {
  CondImpl* impl = liveCond("os_cond_signal", cond);
  if (impl == nullptr) return kFailure;
  return fromPthread("os_cond_signal", pthread_cond_signal(&impl->cond));
}

// Returns 0 when woken, OS_COND_TIMEOUT when the time ran out and kFailure on misuse or a pthread
// error. pthreads may wake a waiter without a signal, so after 0 the caller must test its
// condition again.
int os_cond_wait(os_cond_t* cond, os_mutex_t* mutex) {
  CondImpl* c = liveCond("os_cond_wait", cond);
  MutexImpl* m = liveMutex("os_cond_wait", mutex);
  if (c == nullptr || m == nullptr) return kFailure;
  if (ownerOf(m) != self()) return misuse("os_cond_wait", "caller does not hold the mutex");
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long ms = gCondTimeoutMs.load();
  // The carry below keeps tv_nsec under one second, which pthreads demands. With 1500 ms and a
  // clock at 700000000 ns, the sum is 1200000000 ns, so the deadline is 2 seconds on at 200000000
  // ns.
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // The wait releases the mutex, so the holder is cleared first; otherwise another thread could
  // lock it and have its id overwritten.
  setOwner(m, 0);
  int rc = pthread_cond_timedwait(&c->cond, &m->mutex, &deadline);
  // pthreads takes the mutex again before returning, after a timeout too, so the caller is the
  // holder in both cases and must still unlock.
  setOwner(m, self());
  if (rc == ETIMEDOUT) return OS_COND_TIMEOUT;
  return fromPthread("os_cond_wait", rc);
}

int os_cond_destroy(os_cond_t* cond) {
  CondImpl* impl = liveCond("os_cond_destroy", cond);
  if (impl == nullptr) return kFailure;
  int rc = pthread_cond_destroy(&impl->cond);
  if (rc != 0) return fromPthread("os_cond_destroy", rc);
  impl->magic = 0;
  return 0;
}

int os_thread_create(os_thread_routine_t routine, void* arg, int priority, int stackSize,
                     const char* name, os_thread_t* id) {
  if (routine == nullptr || id == nullptr) {
    return misuse("os_thread_create", "null routine or id");
  }
  if (priority != 0 || stackSize != 0) {
    return misuse("os_thread_create", "priority and stack size must be 0 on the host");
  }
  // Linux limits a thread name to 16 bytes with the terminating zero, and pthread_setname_np would
  // reject a longer one.
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > 15) {
    return misuse("os_thread_create", "thread name must have 1 to 15 characters");
  }
  auto* start = new (std::nothrow) ThreadStart{routine, arg, name};
  if (start == nullptr) return misuse("os_thread_create", "out of memory");
  Threads& t = threads();
  // Held until the handle is stored, so no wait or live count can run between the start of the
  // thread and its entry.
  std::lock_guard<std::mutex> lock(t.mutex);
  // With n = 2 the first call counts down to 1 and goes ahead, the second reaches 0 and fails, and
  // from then on 0 means off.
  if (t.startsUntilFailure > 0 && --t.startsUntilFailure == 0) {
    delete start;
    tulo::host::log(ANDROID_LOG_WARN, "osal: os_thread_create(%s): injected failure", name);
    return kFailure;
  }
  pthread_t handle;
  int rc = pthread_create(&handle, nullptr, threadMain, start);
  if (rc != 0) {
    // No thread ran, so `start` still belongs to this function.
    delete start;
    return fromPthread("os_thread_create", rc);
  }
  os_thread_t newId = t.next++;
  t.live[newId] = handle;
  *id = newId;
  return 0;
}

int os_thread_wait(os_thread_t id) {
  pthread_t handle;
  {
    Threads& t = threads();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.live.find(id);
    if (it == t.live.end()) {
      return misuse("os_thread_wait", "id names no running or unjoined thread");
    }
    handle = it->second;
    // Removed before the join, so a second wait for the same id is refused instead of joining the
    // handle twice.
    t.live.erase(it);
  }
  if (pthread_equal(handle, pthread_self())) {
    return misuse("os_thread_wait", "a thread cannot wait for itself");
  }
  // Joined outside the lock; a long-running thread would otherwise block every create and wait,
  // including those it makes itself.
  return fromPthread("os_thread_wait", pthread_join(handle, nullptr));
}

// The caller fills in type and size. On success size holds the rounded value and fd and buf are
// set; on failure the record is unchanged.
int tulo_mem_allocate(tulo_memory_t* mem) {
  if (mem == nullptr) return misuse("tulo_mem_allocate", "null record");
  if (mem->type != TULO_MEM_TYPE_ION) {
    return misuse("tulo_mem_allocate", "only ION memory (type 0) is allocated here");
  }
  if (mem->size == 0) return misuse("tulo_mem_allocate", "size 0");
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Counted only after the argument checks, so refused calls do not use up the countdown.
  if (m.callsUntilFailure > 0 && --m.callsUntilFailure == 0) {
    tulo::host::log(ANDROID_LOG_WARN, "osal: tulo_mem_allocate: injected failure");
    return kFailure;
  }
  const uint64_t size = pageRound(mem->size);
  int fd = memfd_create("tulo_mem", MFD_CLOEXEC);
  if (fd < 0) return fromPthread("tulo_mem_allocate (memfd_create)", errno);
  // A new memfd has length 0; this gives it its size, and the added bytes read as zero.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    close(fd);
    return fromPthread("tulo_mem_allocate (ftruncate)", err);
  }
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    int err = errno;
    close(fd);
    return fromPthread("tulo_mem_allocate (mmap)", err);
  }
  m.live[fd] = MemBlock{addr, size};
  mem->size = size;
  // Must stay ahead of the fd: the two share storage, and clearing it afterwards would wipe the
  // fd.
  mem->heapVa = nullptr;  // clears the upper half of the shared place
  mem->fd = fd;
  mem->buf = addr;
  return 0;
}

int tulo_mem_free(tulo_memory_t* mem) {
  if (mem == nullptr) return misuse("tulo_mem_free", "null record");
  if (mem->type != TULO_MEM_TYPE_ION) return misuse("tulo_mem_free", "not ION memory");
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.live.find(mem->fd);
  // The fd alone is not enough, since the kernel reuses closed numbers: a stale record could name
  // a newer block, which address and size help to tell apart.
  if (it == m.live.end() || it->second.addr != mem->buf || it->second.size != mem->size) {
    return misuse("tulo_mem_free", "record does not describe a live allocation (double free?)");
  }
  munmap(it->second.addr, it->second.size);
  close(it->first);
  // Erased last, because the unmap and the close read the address and the fd from this entry.
  m.live.erase(it);
  return 0;
}

void forTest_tulo_mem_fail_nth(int n) {
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.callsUntilFailure = n > 0 ? n : 0;
}

size_t forTest_tulo_mem_live_count(void) {
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.live.size();
}

// With 4096-byte pages, live allocations of 1 and 5000 bytes count as 4096 + 8192 = 12288.
uint64_t forTest_tulo_mem_live_bytes(void) {
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  uint64_t bytes = 0;
  for (const auto& block : m.live) bytes += block.second.size;
  return bytes;
}

void forTest_os_thread_create_fail_nth(int n) {
  Threads& t = threads();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.startsUntilFailure = n > 0 ? n : 0;
}

// Includes threads whose routine has returned but that nobody has waited for, so a missing wait
// shows up as a count above zero.
size_t forTest_os_thread_live_count(void) {
  Threads& t = threads();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.live.size();
}

int forTest_os_cond_set_timeout_ms(int ms) {
  // Zero and negative values become 1 ms. Waits already under way keep the deadline they computed;
  // only later ones use the new value.
  return gCondTimeoutMs.exchange(ms > 0 ? ms : 1);
}

}  // extern "C"
