/*
 * Builds small models through ModelBuilder and checks the finished model together with the memory
 * manager that comes with it. Operands are added first, because the ids handed back by the add
 * calls are what operations, the sub-task inputs and built->data() refer to; build() then gives an
 * owning result or nullptr. The memory manager tests take addresses from built->data() and look
 * them up under the model id given to the builder. The last two tests watch or disturb device
 * allocation through the forTest_ hooks.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/model/include/tulo_model_builder.h"
#include "host/osal/include/tulo_osal_test.h"

namespace {

using tulo::host::ModelBuilder;

TEST(ModelBuilder, BuildsOperationsOperandsAndSubTask) {
  ModelBuilder b(7, 3);
  int pkg = b.addHostOperand("DSP_BINARY", {1, 2, 3, 4});
  int name = b.addTextOperand("DSP_NAME", "net");
  int in = b.addDeviceOperand("IFM_0", 256, {1, 3, 8, 8});
  int out = b.addDeviceOperand("Tensor_0", 128);
  int dsp = b.addOperation("DSP", {pkg, name, in}, {out});
  int post = b.addOperation("DSP_POST_DEQUANT_SOFTMAX", {out}, {in}, {9, 9});
  b.setSubTaskInputs({in});
  auto built = b.build();
  ASSERT_NE(built, nullptr);

  const auto& model = *built->model;
  EXPECT_EQ(model.modelId, 7u);
  EXPECT_EQ(model.sharedBufferIndex, -1);
  EXPECT_EQ(built->subTask.subTaskId, 3u);
  EXPECT_EQ(built->subTask.operationIds, (std::vector<int>{dsp, post}));
  EXPECT_EQ(built->subTask.inputOperandIds, (std::vector<int>{in}));

  const TuloOperation* op = model.operations.at(dsp);
  EXPECT_STREQ(op->name, "DSP");
  ASSERT_EQ(op->numInputs, 3u);
  EXPECT_EQ(op->inputs[2], in);
  ASSERT_EQ(op->numOutputs, 1u);
  EXPECT_EQ(op->outputs[0], out);
  // The length counts the values passed in, here {9, 9}, and not their bytes.
  EXPECT_EQ(model.operations.at(post)->paramBlobLength, 2u);

  const __TuloOperand* ifm = model.operands.at(in);
  EXPECT_STREQ(ifm->name, "IFM_0");
  EXPECT_EQ(ifm->shape.c, 3);
  EXPECT_EQ(ifm->buffer->size, 256u);
  EXPECT_EQ(std::memcmp(built->data(pkg), "\x01\x02\x03\x04", 4), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(built->data(name)), "net");
  // Four operands were added, two on the host and two on the device, with one buffer apiece;
  // operations add none.
  EXPECT_EQ(built->buffers.size(), 4u);
}

TEST(ModelBuilder, GivesOperandsTheIdsAskedFor) {
  ModelBuilder b(2);
  b.setNextOperandId(5);
  EXPECT_EQ(b.addDeviceOperand("IFM_0", 64), 5);
  EXPECT_EQ(b.addDeviceOperand("Tensor_0", 64), 6) << "later ones count on";
  b.setNextOperandId(40);
  EXPECT_EQ(b.addTextOperand("DSP_NAME", "net"), 40);
  auto built = b.build();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->model->operands.size(), 3u);
  EXPECT_STREQ(built->model->operands.at(40)->name, "DSP_NAME");

  ModelBuilder again(3);
  again.addDeviceOperand("IFM_0", 64);
  again.setNextOperandId(0);  // id 0 is taken
  // No operand is added after the clash, so the rejected id alone is enough to make build() fail.
  EXPECT_EQ(again.build(), nullptr);
}

TEST(MemoryManager, MatchesBuffersByAddressRange) {
  ModelBuilder b(5);
  int in = b.addDeviceOperand("IFM_0", 1000);
  int heap = b.addDeviceOperand("IFM_1", 64, {1, 1, 1, 1}, TULO_MEM_TYPE_HEAP);
  auto built = b.build();
  auto* mm = built->model->memoryManager;
  uint8_t* base = built->data(in);

  _tulo_memory rec{};
  ASSERT_EQ(mm->GetMatchedTMABuffers(5, base, 1000, &rec), 0);
  EXPECT_EQ(rec.type, static_cast<uint32_t>(TULO_MEM_TYPE_ION));
  EXPECT_EQ(rec.size, 1000u);
  EXPECT_EQ(rec.size2, 1000u);
  EXPECT_GE(rec.fd, 0);
  EXPECT_EQ(rec.buf, base);

  // A match may start inside a buffer: bytes 10 to 29 of 1000 keep the buffer's fd, while size
  // reports the 20 bytes asked for.
  _tulo_memory inner{};
  ASSERT_EQ(mm->GetMatchedTMABuffers(5, base + 10, 20, &inner), 0);
  EXPECT_EQ(inner.fd, rec.fd);
  EXPECT_EQ(inner.size, 20u);

  _tulo_memory h{};
  ASSERT_EQ(mm->GetMatchedTMABuffers(5, built->data(heap), 64, &h), 0);
  EXPECT_EQ(h.type, static_cast<uint32_t>(TULO_MEM_TYPE_HEAP));
  EXPECT_EQ(h.heapVa, built->data(heap));

  // Each row breaks one condition of a match. The first starts inside the buffer but ends at 990 +
  // 20 = 1010, past its 1000 bytes.
  struct Case {
    const char* what;
    unsigned modelId;
    void* addr;
    int size;
  } refused[] = {
      {"range runs past the buffer", 5, base + 990, 20},
      {"address outside any buffer", 5, &rec, 4},
      {"another model's id", 6, base, 10},
      {"null address", 5, nullptr, 10},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    _tulo_memory r{};
    EXPECT_NE(mm->GetMatchedTMABuffers(c.modelId, c.addr, c.size, &r), 0);
  }
  EXPECT_NE(mm->GetMatchedTMABuffers(5, base, 10, nullptr), 0);
}

TEST(MemoryManager, SharedMemoryIsFoundByIndexOnly) {
  ModelBuilder b(9);
  b.addSharedMemory(3000);
  auto built = b.build();
  auto& model = *built->model;
  ASSERT_EQ(model.sharedBufferIndex, 0);
  _tulo_memory rec{};
  ASSERT_EQ(model.memoryManager->GetMatchedSharedBuffer(9, 0, &rec), 0);
  EXPECT_GE(rec.fd, 0);
  EXPECT_EQ(rec.size2, 3000u);
  EXPECT_NE(model.memoryManager->GetMatchedSharedBuffer(9, 1, &rec), 0);
  EXPECT_NE(model.memoryManager->GetMatchedSharedBuffer(9, -1, &rec), 0);
  EXPECT_NE(model.memoryManager->GetMatchedSharedBuffer(8, 0, &rec), 0);
}

TEST(MemoryManager, ReleasesItsDeviceMemoryWithTheModel) {
  // Compared as a difference, so allocations alive before this test do not matter.
  const size_t before = forTest_tulo_mem_live_count();
  {
    ModelBuilder b(1);
    b.addDeviceOperand("IFM_0", 10);
    b.addDeviceOperand("Tensor_0", 10);
    b.addSharedMemory(10);
    auto built = b.build();
    // Two device operands and one shared region make three allocations; leaving the scope destroys
    // built and must give them back.
    EXPECT_EQ(forTest_tulo_mem_live_count(), before + 3);
  }
  EXPECT_EQ(forTest_tulo_mem_live_count(), before);
}

TEST(ModelBuilder, ReportsAFailedDeviceAllocation) {
  // Armed before the first allocation, so the operand below is the one that fails. The builder
  // remembers the -1 and refuses to build.
  forTest_tulo_mem_fail_nth(1);
  ModelBuilder b(1);
  EXPECT_EQ(b.addDeviceOperand("IFM_0", 10), -1);
  EXPECT_EQ(b.build(), nullptr);
}

}  // namespace
