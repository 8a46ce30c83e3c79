// Builds host models for tests and tools: operands with real buffers (plain
// heap memory for the package and the name, device memory for feature maps),
// operations, shared memory and the DSP sub-task, in a few lines.
//
//   tulo::host::ModelBuilder b(/*modelId=*/7);
//   int pkg = b.addHostOperand("DSP_BINARY", packageBytes);
//   int name = b.addTextOperand("DSP_NAME", "mobilenet");
//   int in = b.addDeviceOperand("IFM_0", 1024, {1, 4, 16, 16});
//   int out = b.addDeviceOperand("Tensor_out", 1024);
//   b.addOperation("DSP", {pkg, name, in}, {out});
//   auto built = b.build();  // model, sub-task, buffer map
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/tulo_model.h"

namespace tulo {
namespace host {

struct TULO_OUTSIDE_API BuiltModel {
  std::unique_ptr<nn::TuloModel> model;
  nn::SubTask subTask;
  // operand id -> its buffer, the form the driver's ExecuteTask receives.
  std::map<int, __TuloBuffer*> buffers;

  // Data address of an operand's buffer (null for an unknown id).
  uint8_t* data(int operandId) const;
};

class TULO_OUTSIDE_API ModelBuilder {
 public:
  explicit ModelBuilder(uint32_t modelId, uint32_t subTaskId = 1);
  ~ModelBuilder();
  ModelBuilder(const ModelBuilder&) = delete;
  ModelBuilder& operator=(const ModelBuilder&) = delete;

  // An operand whose buffer holds `bytes` in heap memory. Returns its id.
  int addHostOperand(const std::string& name, const std::vector<uint8_t>& bytes,
                     TuloShape shape = {1, 1, 1, 1});
  // An operand holding `text` and its terminating zero.
  int addTextOperand(const std::string& name, const std::string& text);
  // An operand whose buffer is `size` zeroed bytes of device memory (ION unless
  // `memType` is TULO_MEM_TYPE_HEAP).
  int addDeviceOperand(const std::string& name, uint32_t size, TuloShape shape = {1, 1, 1, 1},
                       uint32_t memType = TULO_MEM_TYPE_ION);
  // An operand without a buffer.
  int addBufferlessOperand(const std::string& name, TuloShape shape = {1, 1, 1, 1});
  // The next operand added gets id `id` (and later ones count on from it).
  // Ids only grow: one below the next free id fails the build.
  void setNextOperandId(int id);

  // An operation of the sub-task, appended to its operation list. The id is
  // the next free one unless `operationId` is given. Returns the id.
  int addOperation(const std::string& name, const std::vector<int>& inputs,
                   const std::vector<int>& outputs, const std::vector<uint8_t>& paramBlob = {},
                   int operationId = -1);

  // Gives the model a shared memory of `size` bytes (sets sharedBufferIndex).
  void addSharedMemory(uint32_t size);
  // The sub-task's input operand list (defaults to nothing).
  void setSubTaskInputs(const std::vector<int>& operandIds);
  void setSubTaskId(uint32_t id);

  // Hands over everything built so far; the builder is empty afterwards.
  std::unique_ptr<BuiltModel> build();

 private:
  int addOperand(const std::string& name, void* data, uint32_t size, TuloShape shape);

  std::unique_ptr<BuiltModel> mBuilt;
  int mNextOperandId = 0;
  int mNextOperationId = 0;
  bool mFailed = false;
};

}  // namespace host
}  // namespace tulo
