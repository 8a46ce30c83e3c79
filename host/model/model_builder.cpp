/*
 * Assembles a model step by step inside one BuiltModel and hands it over in build(). The add
 * methods take memory from the model's memory manager, wrap it in operand and operation records
 * the model will release, and note ids in the sub-task and the buffer map. A step that fails sets
 * mFailed, which is not cleared again, so callers may skip checking each id and look at build()'s
 * result alone. Operand and operation ids come from two separate counters.
 */
#include "host/model/include/tulo_model_builder.h"

#include <cstdlib>
#include <cstring>

#include "host/log/include/tulo_host_log.h"

namespace tulo {
namespace host {

namespace {
// Uses malloc because the model's destructor releases names with free. The extra byte takes the
// terminating zero.
char* copyText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}
}  // namespace

// An operand without a buffer has no entry in the map, so it gives null just like an unknown id.
uint8_t* BuiltModel::data(int operandId) const {
  auto it = buffers.find(operandId);
  return it == buffers.end() ? nullptr : static_cast<uint8_t*>(it->second->addr);
}

ModelBuilder::ModelBuilder(uint32_t modelId, uint32_t subTaskId)
    : mBuilt(std::make_unique<BuiltModel>()) {
  mBuilt->model = std::make_unique<nn::TuloModel>();
  mBuilt->model->modelId = modelId;
  // The manager gets the model's own id because its GetMatched lookups refuse any other. The model
  // owns this raw pointer and deletes it.
  mBuilt->model->memoryManager = new nn::TuloMemoryManager(modelId);
  mBuilt->subTask.subTaskId = subTaskId;
}

ModelBuilder::~ModelBuilder() = default;

// Shared end of all operand methods; it is reached only after the memory exists, so a failed
// allocation uses up no id. Null `data` leaves operand->buffer unset.
int ModelBuilder::addOperand(const std::string& name, void* data, uint32_t size,
                             TuloShape shape) {
  auto* operand = new __TuloOperand{};
  operand->name = copyText(name);
  operand->shape = shape;
  if (data != nullptr) {
    operand->buffer = new __TuloBuffer{data, size};
  }
  int id = mNextOperandId++;
  mBuilt->model->operands[id] = operand;
  // The map only borrows the descriptor; the operand owns it, so the map's pointers are valid as
  // long as the model lives.
  if (operand->buffer != nullptr) mBuilt->buffers[id] = operand->buffer;
  return id;
}

int ModelBuilder::addHostOperand(const std::string& name, const std::vector<uint8_t>& bytes,
                                 TuloShape shape) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  // AllocateBuffer refuses size 0, so empty input takes one byte. The operand then has a valid
  // address with a recorded size of 0.
  void* data = mBuilt->model->memoryManager->AllocateBuffer(size == 0 ? 1 : size,
                                                           TULO_MEM_TYPE_HEAP);
  if (data == nullptr) {
    tulo::host::log(ANDROID_LOG_ERROR, "ModelBuilder: no memory for operand %s", name.c_str());
    mFailed = true;
    return -1;
  }
  if (size != 0) std::memcpy(data, bytes.data(), size);
  return addOperand(name, data, size, shape);
}

int ModelBuilder::addTextOperand(const std::string& name, const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The zero counts in the buffer's size: "abc" makes a 4-byte operand.
  bytes.push_back(0);
  return addHostOperand(name, bytes);
}

// The buffer records the requested size, not the page-rounded one. Size 0 or an unknown memType is
// refused by AllocateBuffer and so fails the build.
int ModelBuilder::addDeviceOperand(const std::string& name, uint32_t size, TuloShape shape,
                                   uint32_t memType) {
  void* data = mBuilt->model->memoryManager->AllocateBuffer(size, memType);
  if (data == nullptr) {
    tulo::host::log(ANDROID_LOG_ERROR, "ModelBuilder: no device memory for operand %s",
                    name.c_str());
    mFailed = true;
    return -1;
  }
  return addOperand(name, data, size, shape);
}

int ModelBuilder::addBufferlessOperand(const std::string& name, TuloShape shape) {
  return addOperand(name, nullptr, 0, shape);
}

void ModelBuilder::setNextOperandId(int id) {
  if (id < mNextOperandId) {
    tulo::host::log(ANDROID_LOG_ERROR, "ModelBuilder: operand id %d is below the next free id %d",
                    id, mNextOperandId);
    mFailed = true;
    return;
  }
  // With 3 as the next free id, a call with 10 makes the next operand 10 and the one after it 11;
  // ids 3 to 9 stay unused.
  mNextOperandId = id;
}

int ModelBuilder::addOperation(const std::string& name, const std::vector<int>& inputs,
                               const std::vector<int>& outputs,
                               const std::vector<uint8_t>& paramBlob, int operationId) {
  auto* op = new TuloOperation{};
  op->name = copyText(name);
  op->numInputs = static_cast<uint32_t>(inputs.size());
  // One element longer than numInputs, and the last one is left unset, so readers must go by the
  // count. The outputs are laid out the same way.
  int32_t* in = new int32_t[inputs.size() + 1];
  for (size_t i = 0; i < inputs.size(); ++i) in[i] = inputs[i];
  op->inputs = in;
  op->numOutputs = static_cast<uint32_t>(outputs.size());
  int32_t* out = new int32_t[outputs.size() + 1];
  for (size_t i = 0; i < outputs.size(); ++i) out[i] = outputs[i];
  op->outputs = out;
  if (!paramBlob.empty()) {
    uint8_t* blob = new uint8_t[paramBlob.size()];
    std::memcpy(blob, paramBlob.data(), paramBlob.size());
    op->paramBlob = blob;
    op->paramBlobLength = paramBlob.size();
  }
  // A negative operationId means automatic. An explicit 5 on a new builder moves the counter to 6;
  // an explicit 2 after that is still accepted and leaves it at 6. Automatic ids thus lie above
  // every id already used and cannot collide.
  int id = operationId >= 0 ? operationId : mNextOperationId;
  if (id >= mNextOperationId) mNextOperationId = id + 1;
  auto& ops = mBuilt->model->operations;
  if (ops.count(id) != 0) {
    tulo::host::log(ANDROID_LOG_ERROR, "ModelBuilder: operation id %d used twice", id);
    mFailed = true;
  }
  auto [it, inserted] = ops.emplace(id, op);
  if (!inserted) {
    // Keep ownership in one place so the duplicate is still released.
    std::free(const_cast<char*>(op->name));
    delete[] op->inputs;
    delete[] op->outputs;
    delete[] op->paramBlob;
    delete op;
    return -1;
  }
  // The list keeps the order of the calls, whatever the ids are.
  mBuilt->subTask.operationIds.push_back(id);
  return id;
}

// A second call allocates another buffer and points the model at that one. Size 0 gives index -1
// and fails the build.
void ModelBuilder::addSharedMemory(uint32_t size) {
  int index = mBuilt->model->memoryManager->AllocateSharedBuffer(size);
  if (index < 0) mFailed = true;
  mBuilt->model->sharedBufferIndex = index;
}

void ModelBuilder::setSubTaskInputs(const std::vector<int>& operandIds) {
  mBuilt->subTask.inputOperandIds = operandIds;
}

void ModelBuilder::setSubTaskId(uint32_t id) { mBuilt->subTask.subTaskId = id; }

std::unique_ptr<BuiltModel> ModelBuilder::build() {
  if (mFailed) {
    tulo::host::log(ANDROID_LOG_ERROR, "ModelBuilder: the model could not be built");
    return nullptr;
  }
  auto out = std::move(mBuilt);
  // A fresh model keeps later add calls from reaching through the moved-from pointer. Its manager
  // answers to model id 0, and both id counters go on from where they were.
  mBuilt = std::make_unique<BuiltModel>();
  mBuilt->model = std::make_unique<nn::TuloModel>();
  mBuilt->model->memoryManager = new nn::TuloMemoryManager(0);
  return out;
}

}  // namespace host
}  // namespace tulo
