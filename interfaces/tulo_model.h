// The host runtime's model library (libtulo_model): the model, sub-task,
// operation, operand and buffer records the driver reads, the plain types of
// the driver interface, and the memory manager that owns device memory behind
// the host's buffers. The driver only reads these objects.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "interfaces/tulo_export.h"
#include "interfaces/tulo_memory.h"

// ---- plain types of the driver interface ----

struct __TuloBuffer {
  void* addr;     // data address
  uint32_t size;  // byte count
};

struct TuloShape {
  int32_t n;
  int32_t c;
  int32_t h;
  int32_t w;
};

struct __TuloOperand {
  const char* name;  // zero-terminated, owned by the model
  __TuloBuffer* buffer;
  TuloShape shape;
};

struct TuloOperation {
  const char* name;  // "DSP" marks the DSP graph; other names are custom operations
  uint32_t numInputs;
  const int32_t* inputs;  // operand ids
  uint32_t numOutputs;
  const int32_t* outputs;  // operand ids
  const uint8_t* paramBlob;  // FlexBuffers parameters of a custom operation, may be null
  uint64_t paramBlobLength;
};

// The host runtime's model-mode enumeration; the driver knows its values by
// number only (see the adaptor's boost and graph-ID rules).
enum ModePreference : int32_t {
  MODE_PREFERENCE_DEFAULT = 0,
};

struct TuloModelOptions {
  ModePreference modePreference;
};

// requestMode 1 selects blocking execution.
struct __TuloRequestOptions {
  int32_t requestMode;
};

struct __TuloState {
  int32_t state;
};

struct TuloDeviceHealthState {
  int32_t health;
};

// Used only by driver operations this back end does not support.
enum __ModelPreference : int32_t {};
enum __RequestPreference : int32_t {};
struct __TuloRequest;

namespace tulo {
namespace nn {

// Owns the device memory behind a model's buffers and answers which memory a
// buffer lives in.
class TULO_OUTSIDE_API TuloMemoryManager {
 public:
  explicit TuloMemoryManager(unsigned modelId);
  virtual ~TuloMemoryManager();
  TuloMemoryManager(const TuloMemoryManager&) = delete;
  TuloMemoryManager& operator=(const TuloMemoryManager&) = delete;

  // Fills `out` with the model's shared memory number `sharedBufferIndex`
  // (fd, size and size2 = its byte size). 0 on success; non-zero for another
  // model id, an unknown index or a null record.
  virtual int GetMatchedSharedBuffer(unsigned modelId, int sharedBufferIndex, _tulo_memory* out);

  // Fills `out` with the device memory that holds [addr, addr + size): type,
  // size = `size`, size2 = the whole allocation's size, fd/heapVa and buf.
  // 0 on success; non-zero when no allocation contains the range, for another
  // model id or a null record.
  virtual int GetMatchedTMABuffers(unsigned modelId, void* addr, int size, _tulo_memory* out);

  // ---- the host runtime's own allocation side ----

  // Allocates `size` bytes of ION device memory (or heap memory with
  // TULO_MEM_TYPE_HEAP) for a buffer; returns its CPU address, null on failure.
  void* AllocateBuffer(uint32_t size, uint32_t memType = 0);
  // Allocates a shared memory of `size` bytes; returns its index, -1 on failure.
  int AllocateSharedBuffer(uint32_t size);
  // CPU address of a shared memory, null for an unknown index.
  void* SharedBufferAddress(int sharedBufferIndex);

  unsigned modelId() const { return kModelId; }

 private:
  struct Allocation;
  const unsigned kModelId;
  std::vector<std::unique_ptr<Allocation>> mBuffers;
  std::vector<std::unique_ptr<Allocation>> mShared;
};

class TULO_OUTSIDE_API TuloModel {
 public:
  TuloModel() = default;
  virtual ~TuloModel();
  TuloModel(const TuloModel&) = delete;
  TuloModel& operator=(const TuloModel&) = delete;

  uint32_t modelId = 0;
  std::map<int, TuloOperation*> operations;  // owned
  std::map<int, __TuloOperand*> operands;    // owned
  TuloMemoryManager* memoryManager = nullptr;  // owned
  int sharedBufferIndex = -1;                  // -1: no shared memory
};

class TULO_OUTSIDE_API SubTask {
 public:
  uint32_t subTaskId = 0;
  std::vector<int> operationIds;     // in execution order
  std::vector<int> inputOperandIds;  // the sub-task's input operands

  // Writes a summary of the sub-task to the log.
  void Show() const;
};

}  // namespace nn
}  // namespace tulo
