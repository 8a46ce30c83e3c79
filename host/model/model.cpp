// Host stand-in of the runtime's model library.
#include <android/log.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "host/log/include/tulo_host_log.h"
#include "host/model/include/tulo_model_test.h"
#include "interfaces/tulo_model.h"
#include "interfaces/tulo_osal.h"

namespace tulo {
namespace nn {

// One block the manager owns. tulo_mem_allocate may raise mem.size to whole pages, so requested
// keeps the caller's size for range checks and reported sizes: with 4096-byte pages a request for
// 1000 bytes leaves mem.size 4096 and requested 1000.
struct TuloMemoryManager::Allocation {
  tulo_memory_t mem{};  // ION: filled by tulo_mem_allocate; heap: type, size, heapVa
  uint32_t requested = 0;

  char* begin() const {
    return static_cast<char*>(mem.type == TULO_MEM_TYPE_HEAP ? mem.heapVa : mem.buf);
  }
};

TuloMemoryManager::TuloMemoryManager(unsigned modelId) : kModelId(modelId) {}

// Ends the life of every address the manager gave out. ION records go back exactly as
// tulo_mem_allocate filled them, because tulo_mem_free compares fd, address and size; a failed
// free is logged and the loop goes on.
TuloMemoryManager::~TuloMemoryManager() {
  for (auto* list : {&mBuffers, &mShared}) {
    for (auto& a : *list) {
      if (a->mem.type == TULO_MEM_TYPE_HEAP) {
        std::free(a->mem.heapVa);
      } else if (tulo_mem_free(&a->mem) != 0) {
        tulo::host::log(ANDROID_LOG_ERROR, "model: failed to free device memory fd %d", a->mem.fd);
      }
    }
  }
}

// The memory starts zeroed for both types: calloc clears the heap block, and the pages of a new
// memfd read as zero. Null means a refused request or a failed allocation.
void* TuloMemoryManager::AllocateBuffer(uint32_t size, uint32_t memType) {
  if (size == 0 || (memType != TULO_MEM_TYPE_ION && memType != TULO_MEM_TYPE_HEAP)) {
    tulo::host::log(ANDROID_LOG_WARN, "model: AllocateBuffer(size %u, type %u) refused", size,
                    memType);
    return nullptr;
  }
  auto a = std::make_unique<Allocation>();
  a->requested = size;
  a->mem.type = memType;
  if (memType == TULO_MEM_TYPE_HEAP) {
    a->mem.heapVa = std::calloc(1, size);
    a->mem.size = size;
    if (a->mem.heapVa == nullptr) return nullptr;
  } else {
    // Set before the call, which reads the size and then replaces it with the page-rounded one.
    a->mem.size = size;
    if (tulo_mem_allocate(&a->mem) != 0) return nullptr;
  }
  // Read before the move below, which leaves `a` empty.
  void* addr = a->begin();
  mBuffers.push_back(std::move(a));
  return addr;
}

// The result is the position in mShared, so the first shared buffer gets 0; -1 stands for size 0
// or a failed allocation.
int TuloMemoryManager::AllocateSharedBuffer(uint32_t size) {
  if (size == 0) return -1;
  auto a = std::make_unique<Allocation>();
  a->requested = size;
  a->mem.type = TULO_MEM_TYPE_ION;
  a->mem.size = size;
  if (tulo_mem_allocate(&a->mem) != 0) return -1;
  mShared.push_back(std::move(a));
  return static_cast<int>(mShared.size() - 1);
}

void* TuloMemoryManager::SharedBufferAddress(int sharedBufferIndex) {
  if (sharedBufferIndex < 0 || static_cast<size_t>(sharedBufferIndex) >= mShared.size()) {
    return nullptr;
  }
  return mShared[sharedBufferIndex]->begin();
}

// Returns 0 on a match and 1 otherwise. `out` receives a copy of the record; the block itself
// stays with the manager, which still frees it.
int TuloMemoryManager::GetMatchedSharedBuffer(unsigned modelId, int sharedBufferIndex,
                                              _tulo_memory* out) {
  if (out == nullptr || modelId != kModelId || sharedBufferIndex < 0 ||
      static_cast<size_t>(sharedBufferIndex) >= mShared.size()) {
    tulo::host::log(ANDROID_LOG_WARN,
                    "model: GetMatchedSharedBuffer(model %u, index %d) has no match", modelId,
                    sharedBufferIndex);
    return 1;
  }
  const Allocation& a = *mShared[sharedBufferIndex];
  *out = a.mem;
  // The page-rounded size is hidden from the caller. Such a copy therefore no longer matches the
  // live allocation in tulo_mem_free unless the request was a whole number of pages.
  out->size = a.requested;
  out->size2 = a.requested;
  return 0;
}

// Finds the block that holds the whole range [addr, addr + size). For a block of 1024 requested
// bytes, offset 256 with size 768 matches (it ends at 1024) and size 769 does not, even if the
// page goes on.
int TuloMemoryManager::GetMatchedTMABuffers(unsigned modelId, void* addr, int size,
                                            _tulo_memory* out) {
  if (out == nullptr || modelId != kModelId || addr == nullptr || size < 0) {
    tulo::host::log(ANDROID_LOG_WARN, "model: GetMatchedTMABuffers(model %u, %p, %d) refused",
                    modelId, addr, size);
    return 1;
  }
  const char* p = static_cast<const char*>(addr);
  for (auto* list : {&mBuffers, &mShared}) {
    for (const auto& a : *list) {
      const char* b = a->begin();
      if (p >= b && p + size <= b + a->requested) {
        *out = a->mem;
        // size describes the caller's range and size2 the whole block; the fd still names the
        // whole block while the address is moved to the range's start.
        out->size = static_cast<uint64_t>(size);
        out->size2 = a->requested;
        if (a->mem.type == TULO_MEM_TYPE_HEAP) {
          out->heapVa = addr;
        } else {
          out->buf = addr;
        }
        return 0;
      }
    }
  }
  tulo::host::log(ANDROID_LOG_DEBUG, "model: GetMatchedTMABuffers: no memory holds [%p, +%d)", addr,
                  size);
  return 1;
}

// Each release must match how ModelBuilder allocated: names with malloc, arrays with new[].
// Deleting operand->buffer frees only the descriptor; the bytes belong to memoryManager, which
// goes last.
TuloModel::~TuloModel() {
  for (auto& [id, op] : operations) {
    if (op == nullptr) continue;
    std::free(const_cast<char*>(op->name));
    delete[] op->inputs;
    delete[] op->outputs;
    delete[] op->paramBlob;
    delete op;
  }
  for (auto& [id, operand] : operands) {
    if (operand == nullptr) continue;
    std::free(const_cast<char*>(operand->name));
    delete operand->buffer;
    delete operand;
  }
  delete memoryManager;
}

namespace {

struct ShowJournal {
  std::mutex mutex;  // guards everything below
  std::deque<host::ShowCall> kept;
  size_t count = 0;
};

// Never deleted, so Show() still works while other static objects are destroyed at exit.
ShowJournal& showJournal() {
  static ShowJournal* j = new ShowJournal();
  return *j;
}

}  // namespace

void SubTask::Show() const {
  {
    ShowJournal& j = showJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // The id lists are copied, so the entry stays readable after the sub-task changes or dies. The
    // stored pointer only identifies the object and may dangle by then.
    j.kept.push_back(host::ShowCall{this, subTaskId, operationIds, inputOperandIds});
    // After 257 calls the first one is gone from the list, while count says 257.
    if (j.kept.size() > host::kShowCallsKept) j.kept.pop_front();
    ++j.count;
  }
  // Logged after the scope above has released the journal's mutex, so no other caller waits for
  // the log.
  __android_log_print(ANDROID_LOG_DEBUG, "TuloModel", "SubTask %u: %zu operations, %zu inputs",
                      subTaskId, operationIds.size(), inputOperandIds.size());
}

}  // namespace nn

namespace host {

std::vector<ShowCall> forTest_showCalls() {
  nn::ShowJournal& j = nn::showJournal();
  std::lock_guard<std::mutex> lock(j.mutex);
  return std::vector<ShowCall>(j.kept.begin(), j.kept.end());
}

size_t forTest_showCallCount() {
  nn::ShowJournal& j = nn::showJournal();
  std::lock_guard<std::mutex> lock(j.mutex);
  return j.count;
}

void forTest_resetShowCalls() {
  nn::ShowJournal& j = nn::showJournal();
  std::lock_guard<std::mutex> lock(j.mutex);
  j.kept.clear();
  j.count = 0;
}

}  // namespace host
}  // namespace tulo
