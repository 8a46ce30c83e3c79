/*
 * Checks the os_ mutex, condition and thread calls and the tulo_mem_ allocator, mostly through
 * their return codes, where zero is success. Misuse has to come back as an error code: objects not
 * initialised, a mutex the caller does not hold, a second join, a second free. The condition
 * timeout and the injected allocation failure are settings that outlive a single call, so the
 * fixture resets both after a test. Allocator tests compare live counts with a value taken at
 * their start.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "host/osal/include/tulo_osal_test.h"
#include "interfaces/tulo_osal.h"

namespace {

// Shortens the condition timeout to 20 ms so that tests which wait for it stay quick. TearDown
// puts back the saved value and disarms a leftover allocation failure, which would otherwise hit a
// later test.
class OsalTest : public ::testing::Test {
 protected:
  void SetUp() override { oldTimeout = forTest_os_cond_set_timeout_ms(20); }
  void TearDown() override {
    forTest_os_cond_set_timeout_ms(oldTimeout);
    forTest_tulo_mem_fail_nth(0);
  }
  int oldTimeout = 0;
};

TEST_F(OsalTest, MutexAndConditionRefuseUseBeforeInit) {
  // Zeroed objects count as not initialised, so the calls below must refuse them instead of
  // working on them.
  os_mutex_t m{};
  os_cond_t c{};
  EXPECT_NE(os_mutex_lock(&m), 0);
  EXPECT_NE(os_mutex_unlock(&m), 0);
  EXPECT_NE(os_cond_signal(&c), 0);
  ASSERT_EQ(os_mutex_init(&m, 0), 0);
  ASSERT_EQ(os_mutex_lock(&m), 0);
  // The mutex is valid and held here, so the refusal comes from the condition. It must also differ
  // from a timeout, or a caller would simply wait again.
  EXPECT_NE(os_cond_wait(&c, &m), 0);
  EXPECT_NE(os_cond_wait(&c, &m), OS_COND_TIMEOUT);
  ASSERT_EQ(os_mutex_unlock(&m), 0);
  EXPECT_NE(os_mutex_init(&m, 1), 0) << "only default attributes";
  EXPECT_EQ(os_mutex_destroy(&m), 0);
  EXPECT_NE(os_mutex_lock(&m), 0) << "destroyed mutex is refused";
}

TEST_F(OsalTest, UnlockByAThreadThatDoesNotHoldTheMutexFails) {
  os_mutex_t m{};
  ASSERT_EQ(os_mutex_init(&m, 0), 0);
  EXPECT_NE(os_mutex_unlock(&m), 0);
  ASSERT_EQ(os_mutex_lock(&m), 0);
  int other = 0;
  // Joining before other is read makes the thread's write visible and free of a race.
  std::thread([&] { other = os_mutex_unlock(&m); }).join();
  EXPECT_NE(other, 0);
  EXPECT_EQ(os_mutex_unlock(&m), 0);
  EXPECT_EQ(os_mutex_destroy(&m), 0);
}

TEST_F(OsalTest, ConditionWaitTimesOutWith13AndHoldsTheMutexAgain) {
  os_mutex_t m{};
  os_cond_t c{};
  ASSERT_EQ(os_mutex_init(&m, 0), 0);
  ASSERT_EQ(os_cond_init(&c, 0), 0);
  ASSERT_EQ(os_mutex_lock(&m), 0);
  // Nobody signals, so the wait ends through the fixture's 20 ms limit.
  EXPECT_EQ(os_cond_wait(&c, &m), OS_COND_TIMEOUT);
  EXPECT_NE(os_mutex_destroy(&m), 0) << "a held mutex cannot be destroyed";
  // Still held: unlocking succeeds exactly once.
  EXPECT_EQ(os_mutex_unlock(&m), 0);
  EXPECT_NE(os_mutex_unlock(&m), 0);
  EXPECT_EQ(os_cond_destroy(&c), 0);
  EXPECT_NE(os_cond_destroy(&c), 0);
  EXPECT_EQ(os_mutex_destroy(&m), 0);
}

TEST_F(OsalTest, ConditionWaitRefusesACallerWithoutTheMutex) {
  os_mutex_t m{};
  os_cond_t c{};
  ASSERT_EQ(os_mutex_init(&m, 0), 0);
  ASSERT_EQ(os_cond_init(&c, 0), 0);
  const int rc = os_cond_wait(&c, &m);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, OS_COND_TIMEOUT);
  EXPECT_EQ(os_cond_destroy(&c), 0);
  EXPECT_EQ(os_mutex_destroy(&m), 0);
}

TEST_F(OsalTest, SignalWakesAWaiterWithZero) {
  // A long limit keeps a slowly scheduled signal from being taken for a timeout; result must come
  // from the signal.
  forTest_os_cond_set_timeout_ms(5000);
  os_mutex_t m{};
  os_cond_t c{};
  ASSERT_EQ(os_mutex_init(&m, 0), 0);
  ASSERT_EQ(os_cond_init(&c, 0), 0);
  bool ready = false;  // guarded by m
  bool waiting = false;
  int result = -100;
  std::thread waiter([&] {
    os_mutex_lock(&m);
    waiting = true;
    while (!ready) result = os_cond_wait(&c, &m);
    os_mutex_unlock(&m);
  });
  // Polls until the waiter has announced itself. The waiter sets waiting under m and gives m up
  // only inside os_cond_wait, so seeing true here means it is already waiting and the signal
  // cannot be lost.
  for (;;) {
    os_mutex_lock(&m);
    bool w = waiting;
    if (w) {
      ready = true;
      os_cond_signal(&c);
    }
    os_mutex_unlock(&m);
    if (w) break;
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(result, 0);
  os_cond_destroy(&c);
  os_mutex_destroy(&m);
}

// Shared between test and thread. Sixteen bytes hold the longest Linux thread name with its
// terminator.
struct ThreadProbe {
  std::atomic<int> runs{0};
  char name[16] = {};
};

unsigned probeRoutine(void* arg) {
  auto* probe = static_cast<ThreadProbe*>(arg);
  pthread_getname_np(pthread_self(), probe->name, sizeof probe->name);
  probe->runs++;
  return 0;
}

TEST_F(OsalTest, ThreadsCarryTheirNameAndAreJoinedOnce) {
  ThreadProbe probe;
  os_thread_t id = 0;
  ASSERT_EQ(os_thread_create(probeRoutine, &probe, 0, 0, "tulo_DOTR", &id), 0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(os_thread_wait(id), 0);
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_STREQ(probe.name, "tulo_DOTR");
  EXPECT_NE(os_thread_wait(id), 0) << "a joined thread cannot be waited for again";
  EXPECT_NE(os_thread_wait(0), 0);
}

TEST_F(OsalTest, ThreadCreationRefusesMisuse) {
  ThreadProbe probe;
  os_thread_t id = 0;
  EXPECT_NE(os_thread_create(nullptr, &probe, 0, 0, "t", &id), 0);
  EXPECT_NE(os_thread_create(probeRoutine, &probe, 0, 0, "t", nullptr), 0);
  EXPECT_NE(os_thread_create(probeRoutine, &probe, 1, 0, "t", &id), 0);
  EXPECT_NE(os_thread_create(probeRoutine, &probe, 0, 4096, "t", &id), 0);
  // Sixteen characters and the terminator need 17 bytes, one more than a Linux thread name may
  // take.
  EXPECT_NE(os_thread_create(probeRoutine, &probe, 0, 0, "sixteen_chars_xx", &id), 0);
  EXPECT_NE(os_thread_create(probeRoutine, &probe, 0, 0, "", &id), 0);
  EXPECT_EQ(probe.runs.load(), 0);
}

TEST_F(OsalTest, AllocationIsPageRoundedSharedMemory) {
  const size_t before = forTest_tulo_mem_live_count();
  const uint64_t bytesBefore = forTest_tulo_mem_live_bytes();
  tulo_memory_t mem{};
  mem.size = 100;
  ASSERT_EQ(tulo_mem_allocate(&mem), 0);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // The size is rewritten in place: with 4096-byte pages a request for 100 becomes 4096.
  EXPECT_EQ(mem.size, page);
  EXPECT_GE(mem.fd, 0);
  ASSERT_NE(mem.buf, nullptr);
  EXPECT_EQ(forTest_tulo_mem_live_count(), before + 1);
  EXPECT_EQ(forTest_tulo_mem_live_bytes(), bytesBefore + page) << "counted as allocated";

  // A second mapping of the same fd sees the same bytes, both ways.
  void* second = mmap(nullptr, mem.size, PROT_READ | PROT_WRITE, MAP_SHARED, mem.fd, 0);
  ASSERT_NE(second, MAP_FAILED);
  std::memcpy(mem.buf, "dsp", 4);
  EXPECT_STREQ(static_cast<const char*>(second), "dsp");
  // Offset 100 is the first byte past the requested size, usable because the whole page is mapped.
  static_cast<char*>(second)[100] = 42;
  EXPECT_EQ(static_cast<const char*>(mem.buf)[100], 42);
  munmap(second, mem.size);

  EXPECT_EQ(tulo_mem_free(&mem), 0);
  EXPECT_NE(tulo_mem_free(&mem), 0) << "double free is refused";
  EXPECT_EQ(forTest_tulo_mem_live_count(), before);
  EXPECT_EQ(forTest_tulo_mem_live_bytes(), bytesBefore);
}

TEST_F(OsalTest, AllocationRefusesWhatItCannotServe) {
  tulo_memory_t heap{};
  heap.type = TULO_MEM_TYPE_HEAP;
  heap.size = 64;
  EXPECT_NE(tulo_mem_allocate(&heap), 0);
  tulo_memory_t empty{};
  EXPECT_NE(tulo_mem_allocate(&empty), 0);
  EXPECT_NE(tulo_mem_allocate(nullptr), 0);
  // A made-up record with a plausible size, fd and pointer; free must recognise that it did not
  // hand this one out.
  tulo_memory_t never{};
  never.size = 4096;
  never.fd = 12345;
  never.buf = &never;
  EXPECT_NE(tulo_mem_free(&never), 0);
}

TEST_F(OsalTest, InjectedAllocationFailureHitsTheNthCallOnly) {
  const size_t before = forTest_tulo_mem_live_count();
  // Counting starts here: a succeeds, b is the second call and fails, c succeeds again. That
  // leaves two live allocations.
  forTest_tulo_mem_fail_nth(2);
  tulo_memory_t a{}, b{}, c{};
  a.size = b.size = c.size = 10;
  EXPECT_EQ(tulo_mem_allocate(&a), 0);
  EXPECT_NE(tulo_mem_allocate(&b), 0);
  EXPECT_EQ(b.buf, nullptr) << "a failed allocation fills nothing";
  EXPECT_EQ(tulo_mem_allocate(&c), 0);
  EXPECT_EQ(forTest_tulo_mem_live_count(), before + 2);
  tulo_mem_free(&a);
  tulo_mem_free(&c);
}

}  // namespace
