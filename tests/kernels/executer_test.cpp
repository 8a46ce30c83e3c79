/*
 * Follows custom kernels through the executer: opening from an operation, looking up, executing a
 * request, closing and deinit. A kernel is stored under a key made of model id and operation id,
 * and executeReq finds it by that key, compares the request's operands with the sizes in the
 * record and then calls the kernel function. To see that call, tests swap in spyKernel after
 * opening, which writes into the global gSpy. Waiting requests are kept apart from kernels, in
 * lists per request id. The KernelInstance tests drive DspCustomKernelInfo directly, without an
 * executer.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/kernels/kernels_fixture.h"
#include "ud/dsp/dsp_custom_kernel_info.h"
#include "ud/dsp/dsp_custom_op_params.h"

namespace tulo {
namespace test {
namespace {

using ud::dsp::createCustomKernelReq;
using ud::dsp::DspCustomKernelInfo;
using ud::dsp::releaseCustomKernelReq;

// A kernel that records its call and returns a chosen value.
struct SpyCall {
  int calls = 0;
  // The -1 start values tell "not called" apart from a real count of 0.
  int numIn = -1, numOut = -1, numParams = -1;
  // Holds copies of the pointers, not of the data behind them.
  std::vector<void*> args;
  int result = 0;
};
// Global because a kernel function is a plain function pointer and receives nothing that could
// lead back to the test. Whoever uses it must reset it first.
SpyCall gSpy;
int spyKernel(int numIn, int numOut, int numParams, void** args) {
  ++gSpy.calls;
  gSpy.numIn = numIn;
  gSpy.numOut = numOut;
  gSpy.numParams = numParams;
  // The array is read as inputs, then outputs, then parameters, so its length is the sum of the
  // three counts.
  gSpy.args.assign(args, args + numIn + numOut + numParams);
  return gSpy.result;
}

// Formats an address with %p, as the dump lines print it, so that expected texts also match for
// null.
std::string hex(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

class Executer : public ExecuterTest {
 protected:
  void SetUp() override {
    ExecuterTest::SetUp();
    // gSpy outlives a test, so calls recorded by an earlier one are cleared here.
    gSpy = SpyCall();
  }
  // Opens a "DSP_PRE_BGR_TO_BGRX" kernel with the given buffer size.
  _dsp_custom_kernel_info* openPre(uint32_t modelId, int32_t opId, uint64_t bufSize) {
    // buf_size becomes the input size and the output is four thirds of it, as three bytes per
    // pixel turn into four: 3 gives 4 and 270000 gives 360000. The operation is gone once this
    // returns, while the record stays with the executer.
    CustomOp op("DSP_PRE_BGR_TO_BGRX", uintMap({{"buf_size", bufSize}}));
    return exec->openKernelWithOp(modelId, opId, op.get());
  }
};

TEST_F(Executer, KernelKeyPutsTheModelLowAndTheOperationHigh) {
  // The operation id fills the upper 32 bits and the model id the lower ones: model 1 with
  // operation 2 gives 0x200000001. A negative id keeps its bit pattern, so -1 with model 5 gives
  // 0xffffffff00000005 and does not spill into the model half.
  struct Case {
    uint32_t modelId;
    int32_t opId;
    const char* key;
  } cases[] = {
      {1, 2, "200000001"},
      {5, -1, "ffffffff00000005"},
      {0xFFFFFFFFu, 0, "ffffffff"},
      {0, 0x7FFFFFFF, "7fffffff00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ud::dsp::dspCustomKernelKey(c.modelId, c.opId), std::stoull(c.key, nullptr, 16));
    log.clear();
    EXPECT_EQ(exec->getKernel(c.modelId, c.opId), nullptr);
    // closeKernel takes the operation id unsigned. The cast keeps the 32 bits, so the same key is
    // reached as through getKernel.
    EXPECT_EQ(exec->closeKernel(c.modelId, static_cast<uint32_t>(c.opId)), 1);
    // The memory pointers can be null because the lookup fails before the operands are looked at.
    _dsp_custom_kernel_req req{c.modelId, c.opId, "DSP_PRE_BGR_TO_BGRX", nullptr, nullptr};
    EXPECT_EQ(exec->executeReq(&req), 1);
    const std::string missing = std::string("No kernel exists. 0x") + c.key + "\n";
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           kLine("getKernel", 221, missing),
                           kLine("closeKernel", 291, "+\n"),
                           kLine("closeKernel", 295, missing),
                           kLine("executeReq", 265, "+\n"),
                           kLine("executeReq", 271, missing),
                       }));
  }
}

TEST_F(Executer, OpeningLogsTheRecordAndHandsItOut) {
  // The sizes expected below follow from these two values: two classes make in[1] 2 * 1917 = 3834
  // bytes, and three kept results make the output 3 * 28 = 84 bytes. The one-class, one-result
  // case further down has 1917 and 28.
  CustomOp op("DSP_DETECTION", uintMap({{"num_classes", 2}, {"keep_top_k", 3}}), 3, 1);
  _dsp_custom_kernel_info* info = exec->openKernelWithOp(9, 4, op.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(exec->getKernel(9, 4), info);
  const auto all = lines();
  // Guards the iterator arithmetic below, which needs at least eleven lines.
  ASSERT_GE(all.size(), 11u);
  // Compares the end of the log, from the record's generation on. Lines logged before that,
  // between the opening "+" and this point, are left open.
  std::vector<std::string> tail(all.end() - 11, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      kLine("generateCustomKernelInfo", 450, "Generate info for DSP_DETECTION\n"),
                      kLine("openKernel", 186, "+\n"),
                      kLine("dumpKernelInfo", 312,
                            "---------------------------dsp_custom_kernel_info_t-----------------"
                            "-------\n"),
                      kLine("dumpKernelInfo", 314, "modelId(9) opId(4) op(DSP_DETECTION)\n"),
                      kLine("dumpKernelInfo", 315, "numIn(3) numOut(1)\n"),
                      kLine("dumpKernelInfo", 317, "in[0] size(7668)\n"),
                      kLine("dumpKernelInfo", 317, "in[1] size(3834)\n"),
                      kLine("dumpKernelInfo", 317, "in[2] size(61344)\n"),
                      kLine("dumpKernelInfo", 320, "out[0] size(84)\n"),
                      kLine("dumpKernelInfo", 339,
                            "--------------------------------------------------------------------"
                            "-------\n"),
                      kLine("openKernel", 212, "-\n"),
                  }));
  EXPECT_EQ(all[0], kLine("openKernelWithOp", 166, "+\n"));

  // The driver fills the operand indices; the kernel releases them.
  info->inIdx = new int32_t[3]{10, 11, 12};
  // Both arrays are made with new[] and belong to the record from here on, so the test must not
  // delete them.
  info->outIdx = new int32_t[1]{13};
}

TEST_F(Executer, OpeningTheSameKernelTwiceKeepsTheFirst) {
  _dsp_custom_kernel_info* first = openPre(1, 2, 3);
  ASSERT_NE(first, nullptr);
  log.clear();
  // Asks for a different size under the same key. The size of 3 checked below shows that the
  // refused attempt did not overwrite the stored record.
  EXPECT_EQ(openPre(1, 2, 6), nullptr);
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "openKernel", 198,
                         "OpenKernel Fail : Key Already exists.\n"));
  // The message names the operation id first and the model id second, the reverse of the call's
  // arguments.
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "openKernelWithOp", 177,
                         "OpenKernel Fail..(2,1)\n"));
  EXPECT_EQ(exec->getKernel(1, 2), first);
  EXPECT_EQ(first->inSize[0], 3);

  // The first kernel still runs on the real library.
  uint8_t in[3] = {1, 2, 3};
  // Filled with 9 so that the 0 expected in the fourth byte can only come from the kernel.
  int8_t out[4] = {9, 9, 9, 9};
  _tulo_memory mi = heapMemory(in, 3), mo = heapMemory(out, 4);
  _dsp_custom_kernel_req req{1, 2, "DSP_PRE_BGR_TO_BGRX", &mi, &mo};
  EXPECT_EQ(exec->executeReq(&req), 0);
  EXPECT_EQ(out[3], 0);
}

TEST_F(Executer, OpenKernelRefusesNullAndUnknownRecords) {
  EXPECT_EQ(exec->openKernel(nullptr), 1);
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "openKernel", 189, "OpenKernel Fail.\n"));

  // The record lives on the stack, so a refused open must leave it with the caller and not try to
  // delete it.
  _dsp_custom_kernel_info info{};
  info.modelId = 1;
  info.op = "DSP_UNKNOWN";
  EXPECT_EQ(exec->openKernel(&info), 1);
  EXPECT_TRUE(
      loggedLine(log, ANDROID_LOG_ERROR, kModule, "openKernel", 205, "No kernel exists.\n"));
  // opId was left at zero, so this is the key the refused record would have had.
  EXPECT_EQ(exec->getKernel(1, 0), nullptr);
}

TEST_F(Executer, ChecksEveryOperandBeforeTheKernelRuns) {
  ASSERT_NE(openPre(1, 2, 270000), nullptr);
  // Replaced after opening, so the record with its sizes stays the real one and only the final
  // call goes to the spy.
  ASSERT_EQ(exec->forTest_setKernelFunc(1, 2, spyKernel), 0);
  // The output has one byte more than the 360000 expected, for the cases that claim 360001.
  std::vector<uint8_t> in(270000), out(360001);
  const uint64_t high = uint64_t{1} << 32;
  // Types 0 and 1 are accepted on either side and can be mixed. An error does not end the check: a
  // bad input and a bad output in one request give two messages, inputs first. Sizes are compared
  // in 64 bits although the message prints the lower 32, which is why the 2^32 case reads 270000
  // against 270000 and is still refused.
  struct Case {
    const char* what;
    uint32_t inType;
    uint64_t inSize;
    uint32_t outType;
    uint64_t outSize;
    std::vector<std::string> errors;  // in order, before the final failure line
  } cases[] = {
      {"heap input, ION output", 1, 270000, 0, 360000, {}},
      {"ION input, heap output", 0, 270000, 1, 360000, {}},
      {"output one byte long",
       1,
       270000,
       1,
       360001,
       {kLine("runKernelFunction", 103, "Wrong output[0] size(req=360001 vs info=360000)\n")}},
      {"input type 2 and a wrong output size",
       2,
       270000,
       1,
       360001,
       {kLine("runKernelFunction", 78, "Unsupported inputs[0] memory type(2)\n"),
        kLine("runKernelFunction", 103, "Wrong output[0] size(req=360001 vs info=360000)\n")}},
      {"size off by 2^32 only",
       1,
       270000 + high,
       7,
       360000,
       {kLine("runKernelFunction", 84, "Wrong input[0] size(req=270000 vs info=270000)\n"),
        kLine("runKernelFunction", 97, "Unsupported outputs[0] memory type(7)\n")}},
      {"short input",
       0,
       269999,
       0,
       360000,
       {kLine("runKernelFunction", 84, "Wrong input[0] size(req=269999 vs info=270000)\n")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gSpy = SpyCall();
    log.clear();
    _tulo_memory mi{}, mo{};
    mi.type = c.inType;
    mi.size = c.inSize;
    mo.type = c.outType;
    mo.size = c.outSize;
    // Each address sits where the record's type says the kernel finds it.
    if (c.inType == 1)
      mi.heapVa = in.data();
    else
      mi.buf = in.data();
    if (c.outType == 1)
      mo.heapVa = out.data();
    else
      mo.buf = out.data();
    _dsp_custom_kernel_req req{1, 2, "DSP_PRE_BGR_TO_BGRX", &mi, &mo};
    const bool ok = c.errors.empty();
    EXPECT_EQ(exec->executeReq(&req), ok ? 0 : 1);
    // One bad operand is enough to keep the kernel from being called at all.
    EXPECT_EQ(gSpy.calls, ok ? 1 : 0);
    std::vector<std::string> errors;
    for (const auto& l : log.lines()) {
      // Keeps the error lines only, because the request dump and the "+" and "-" lines go to the
      // same log.
      if (l.priority == ANDROID_LOG_ERROR) errors.push_back(l.message);
    }
    auto expected = c.errors;
    if (!ok)
      expected.push_back(kLine("executeReq", 283, "Kernel execution is not successful(1)\n"));
    EXPECT_EQ(errors, expected);
    if (ok) {
      // One input, one output and the parameter block. The first two must be the caller's own
      // addresses, whether they came from heapVa or from buf.
      ASSERT_EQ(gSpy.args.size(), 3u);
      EXPECT_EQ(gSpy.args[0], in.data());
      EXPECT_EQ(gSpy.args[1], out.data());
    }
  }
}

TEST_F(Executer, DetectionRequestPassesThreeInputsOneOutputAndTheBlock) {
  CustomOp op("DSP_DETECTION", uintMap({{"num_classes", 1}, {"keep_top_k", 1}}), 3, 1);
  _dsp_custom_kernel_info* info = exec->openKernelWithOp(4, 8, op.get());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(exec->forTest_setKernelFunc(4, 8, spyKernel), 0);
  // These match the record exactly: one class gives 1917 bytes for the second input and one kept
  // result gives 28 for the output. Any other length would be refused before the spy is reached.
  std::vector<uint8_t> a(7668), b(1917), c(61344), out(28);
  _tulo_memory ins[3] = {heapMemory(a.data(), a.size()), heapMemory(b.data(), b.size()),
                         heapMemory(c.data(), c.size())};
  _tulo_memory outs[1] = {heapMemory(out.data(), out.size())};
  _dsp_custom_kernel_req req{4, 8, "DSP_DETECTION", ins, outs};
  ASSERT_EQ(exec->executeReq(&req), 0);
  EXPECT_EQ(gSpy.calls, 1);
  EXPECT_EQ(gSpy.numIn, 3);
  EXPECT_EQ(gSpy.numOut, 1);
  EXPECT_EQ(gSpy.numParams, 1);
  ASSERT_EQ(gSpy.args.size(), 5u);
  // The block is handed over as the record's own pointer, not as a copy, and comes after the
  // output.
  EXPECT_EQ(gSpy.args,
            (std::vector<void*>{a.data(), b.data(), c.data(), out.data(), info->params[0]}));
  // 56 bytes are the 14 words of 4 bytes read below. They are copied out with memcpy, which makes
  // no assumption about the block's alignment.
  EXPECT_EQ(info->paramSize[0], 56);
  uint32_t words[14];
  memcpy(words, gSpy.args[4], sizeof words);
  EXPECT_EQ(words[0], 3u);
  EXPECT_EQ(words[2], 1917u);
}

TEST_F(Executer, KernelFailureValueIsLoggedAndReportedAsOne) {
  ASSERT_NE(openPre(1, 2, 3), nullptr);
  ASSERT_EQ(exec->forTest_setKernelFunc(1, 2, spyKernel), 0);
  // An arbitrary failure value. It shows up unchanged in the log, whereas executeReq turns it into
  // 1.
  gSpy.result = 7;
  uint8_t in[3] = {}, out[4] = {};
  _tulo_memory mi = heapMemory(in, 3), mo = heapMemory(out, 4);
  _dsp_custom_kernel_req req{1, 2, "DSP_PRE_BGR_TO_BGRX", &mi, &mo};
  log.clear();
  EXPECT_EQ(exec->executeReq(&req), 1);
  EXPECT_EQ(gSpy.calls, 1);
  const auto msgs = lines();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), kLine("executeReq", 283, "Kernel execution is not successful(7)\n"));
  // The closing line shows that the call ran to its end; the operand checks passed and the failure
  // is the kernel's own.
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_DEBUG, kModule, "runKernelFunction", 119, "-\n"));
}

TEST_F(Executer, ExecutionLogsTheRequestDump) {
  // Ids above 9 show that the dump prints both of them in hexadecimal.
  ASSERT_NE(openPre(0x10, 0x20, 3), nullptr);
  uint8_t in[3] = {}, out[4] = {};
  _tulo_memory mi = heapMemory(in, 3);
  // Differs from size so that the two numbers in size(3,4096) can be told apart.
  mi.size2 = 4096;
  _tulo_memory mo{};
  mo.type = TULO_MEM_TYPE_ION;
  mo.size = 4;
  mo.fd = 33;
  mo.buf = out;
  _dsp_custom_kernel_req req{0x10, 0x20, "DSP_PRE_BGR_TO_BGRX", &mi, &mo};
  log.clear();
  ASSERT_EQ(exec->executeReq(&req), 0);
  // The dump prints heapVa for an ION record too, although fd was the member written there.
  // Copying the bytes gives the value to expect without reading that member as a pointer. The heap
  // input shows the reverse: its fd is the lower 32 bits of the heap address.
  void* heapOfIon;
  memcpy(&heapOfIon, &mo.heapVa, sizeof heapOfIon);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         kLine("executeReq", 265, "+\n"),
                         kLine("dumpKernelReq", 386,
                               "-----------------------------dsp_custom_kernel_req_t-------------"
                               "-----------\n"),
                         kLine("dumpKernelReq", 390, "0x10, 0x20, DSP_PRE_BGR_TO_BGRX\n"),
                         kLine("dumpKernelReq", 399,
                               "in[0] type(1) size(3,4096) heapVa(" + hex(in) + ") fd(" +
                                   std::to_string(static_cast<int32_t>(
                                       reinterpret_cast<uintptr_t>(in) & 0xFFFFFFFFu)) +
                                   ") buf(" + hex(nullptr) + ")\n"),
                         kLine("dumpKernelReq", 413,
                               "out[0] type(0) size(4,0) heapVa(" + hex(heapOfIon) +
                                   "), fd(33) buf(" + hex(out) + ")\n"),
                         kLine("dumpKernelReq", 418,
                               "------------------------------------------------------------------"
                               "---------\n"),
                         kLine("runKernelFunction", 64, "+\n"),
                         kLine("runKernelFunction", 119, "-\n"),
                         kLine("executeReq", 286, "-\n"),
                     }));
}

TEST_F(Executer, RequestListsKeepOrderAndBelongToTheCaller) {
  _dsp_custom_kernel_req a{1, 2, "A", nullptr, nullptr}, b{3, -4, "B", nullptr, nullptr};
  // Wider than 32 bits, so a shortened id would show in the messages.
  const uint64_t id = 0xABCDEF0123ull;
  EXPECT_EQ(exec->addRequest(id, &a), 0);
  EXPECT_EQ(exec->addRequest(id, &b), 0);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                kLine("addRequest", 250,
                      "New map for ReqId(abcdef0123). kernelReq(" + hex(&a) + ") mId(1) opId(2)\n"),
                kLine("addRequest", 244,
                      "Map Already exist for ReqId(abcdef0123). kernelReq(" + hex(&b) +
                          ") mId(3) opId(-4)\n"),
            }));

  // Starts with an entry of its own to show that fetching replaces the contents: the result is a
  // and b, not b, a and b.
  std::vector<_dsp_custom_kernel_req*> list{&b};
  EXPECT_EQ(exec->getRequestVector(id, list), 0);
  EXPECT_EQ(list, (std::vector<_dsp_custom_kernel_req*>{&a, &b}));
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_DEBUG, kModule, "getRequestVector", 234,
                         "mapVector for reqId(abcdef0123)"));
  list.clear();
  EXPECT_EQ(exec->getRequestVector(id, list), 0);  // fetching leaves the list in place
  EXPECT_EQ(list.size(), 2u);

  EXPECT_EQ(exec->removeRequestVector(id), 0);
  log.clear();
  // For an unknown id the call still returns 0 but leaves the vector alone, so a caller who passes
  // a filled one cannot tell from the result that nothing was found.
  std::vector<_dsp_custom_kernel_req*> untouched{&a};
  EXPECT_EQ(exec->getRequestVector(id, untouched), 0);
  EXPECT_EQ(untouched, std::vector<_dsp_custom_kernel_req*>{&a});
  // Removing a list that is gone also returns 0; the error line is the sole sign of it.
  EXPECT_EQ(exec->removeRequestVector(id), 0);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_DEBUG, kModule, "getRequestVector", 230,
                         "There is no mapVector for reqId(abcdef0123)"));
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "removeRequestVector", 257,
                         "There is no mapVector for reqId(abcdef0123)"));
  // The requests themselves were never touched.
  EXPECT_STREQ(a.op, "A");
  EXPECT_EQ(b.opId, -4);
}

TEST_F(Executer, ClosedKernelNoLongerRuns) {
  _dsp_custom_kernel_info* info = openPre(1, 2, 3);
  ASSERT_NE(info, nullptr);
  info->inIdx = new int32_t[1]{5};
  info->outIdx = new int32_t[1]{6};
  // Made while the kernel is open, because it is built from info, which must not be used once the
  // kernel is closed.
  _dsp_custom_kernel_req* req = createCustomKernelReq(info, "DSP_PRE_BGR_TO_BGRX");
  ASSERT_NE(req, nullptr);
  log.clear();
  EXPECT_EQ(exec->closeKernel(1, 2), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{kLine("closeKernel", 291, "+\n"),
                                               kLine("closeKernel", 300, "-\n")}));
  // The request still names its kernel by ids, so it fails at the lookup and its memory is not
  // touched.
  EXPECT_EQ(exec->executeReq(req), 1);
  EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "executeReq", 271,
                         "No kernel exists. 0x200000001\n"));
  EXPECT_EQ(exec->getKernel(1, 2), nullptr);
  // The request is separate from the kernel: closing did not release it, and the caller still has
  // to.
  releaseCustomKernelReq(req);
  // The key is free again.
  EXPECT_NE(openPre(1, 2, 6), nullptr);
}

TEST_F(Executer, DeinitClosesKernelsButKeepsWaitingRequests) {
  ASSERT_NE(openPre(1, 1, 3), nullptr);
  // A second model, to show that deinit() closes kernels across models.
  ASSERT_NE(openPre(2, 1, 6), nullptr);
  _dsp_custom_kernel_req req{1, 1, "DSP_PRE_BGR_TO_BGRX", nullptr, nullptr};
  // Stores the bare address of a local variable, which is why the list is removed again before the
  // test ends.
  exec->addRequest(77, &req);
  EXPECT_EQ(exec->deinit(), 0);
  EXPECT_EQ(exec->getKernel(1, 1), nullptr);
  EXPECT_EQ(exec->getKernel(2, 1), nullptr);
  // Works because deinit() emptied the name table; without it the names would count as duplicates.
  ASSERT_EQ(exec->init(), 0);
  std::vector<_dsp_custom_kernel_req*> list;
  exec->getRequestVector(77, list);
  EXPECT_EQ(list, std::vector<_dsp_custom_kernel_req*>{&req});
  exec->removeRequestVector(77);
}

// The executer's own instance type, used without the maps.
TEST(KernelInstance, SharesTheRecordParametersAndReleasesTheRecord) {
  // Allocated with new because the kernel object below takes the record over and releases it with
  // its arrays. The test therefore has no delete.
  auto* info = new _dsp_custom_kernel_info();
  info->numIn = 1;
  info->numOut = 1;
  info->inSize = new int32_t[1]{2};
  info->outSize = new int32_t[1]{2};
  info->numParams = 2;
  // Parameter blocks come from calloc, unlike the arrays around them. The second one is null with
  // size 0, which a record may contain.
  info->params = new void* [2] { calloc(1, 8), nullptr };
  info->paramSize = new int32_t[2]{8, 0};
  DspCustomKernelInfo kernel(info, spyKernel);
  EXPECT_EQ(kernel.params, info->params);
  EXPECT_EQ(kernel.numParams, 2);
  // These tests have no fixture, so the spy is reset by hand.
  gSpy = SpyCall();
  uint16_t x = 0, y = 0;
  _tulo_memory mi = heapMemory(&x, 2), mo = heapMemory(&y, 2);
  _dsp_custom_kernel_req req{0, 0, "T", &mi, &mo};
  EXPECT_EQ(kernel.runKernelFunction(info, &req), 0);
  // The null parameter is passed on in its place rather than left out, so a kernel can rely on
  // positions.
  EXPECT_EQ(gSpy.args, (std::vector<void*>{&x, &y, info->params[0], nullptr}));
}

// A side without operands needs no array in the request nor sizes in the
// record; a side with operands cannot run without them.
TEST(KernelInstance, ASideWithoutOperandsNeedsNoArrays) {
  // The first three rows leave out arrays only on a side whose count is 0, and run. The last four
  // have one operand on both sides and lack one array each, in the request or in the record, and
  // must be refused before the kernel is called.
  struct Case {
    const char* what;
    int numIn, numOut;
    bool inArray, outArray;  // the request has them
    bool inSizes, outSizes;  // the record has them
    bool runs;
  } cases[] = {
      {"no inputs, no input array", 0, 1, false, true, false, true, true},
      {"no outputs, no output array", 1, 0, true, false, true, false, true},
      {"neither side", 0, 0, false, false, false, false, true},
      {"an input without its array", 1, 1, false, true, true, true, false},
      {"an output without its array", 1, 1, true, false, true, true, false},
      {"an input without its size", 1, 1, true, true, false, true, false},
      {"an output without its size", 1, 1, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* info = new _dsp_custom_kernel_info();
    info->numIn = c.numIn;
    info->numOut = c.numOut;
    if (c.inSizes) info->inSize = new int32_t[1]{2};
    if (c.outSizes) info->outSize = new int32_t[1]{2};
    // Each row keeps one parameter, so even the case with neither inputs nor outputs passes one
    // argument.
    info->numParams = 1;
    info->params = new void* [1] { calloc(1, 8) };
    info->paramSize = new int32_t[1]{8};
    // Owns the record for this round, which is why a new one is allocated for each row.
    DspCustomKernelInfo kernel(info, spyKernel);
    gSpy = SpyCall();
    uint16_t x = 0, y = 0;
    _tulo_memory mi = heapMemory(&x, 2), mo = heapMemory(&y, 2);
    _dsp_custom_kernel_req req{0, 0, "T", c.inArray ? &mi : nullptr, c.outArray ? &mo : nullptr};
    // Declared inside the loop so that the count of one message below covers this row alone.
    LogCapture log;
    EXPECT_EQ(kernel.runKernelFunction(info, &req), c.runs ? 0 : 1);
    EXPECT_EQ(gSpy.calls, c.runs ? 1 : 0);
    if (c.runs) {
      EXPECT_EQ(gSpy.numIn, c.numIn);
      EXPECT_EQ(gSpy.numOut, c.numOut);
      // Arguments close up when a side is empty: without inputs the output comes first, followed
      // by the parameter block.
      std::vector<void*> args;
      if (c.numIn > 0) args.push_back(&x);
      if (c.numOut > 0) args.push_back(&y);
      args.push_back(info->params[0]);
      EXPECT_EQ(gSpy.args, args);
    } else {
      EXPECT_EQ(log.countContaining("Incomplete kernel record or request (in " +
                                    std::to_string(c.numIn) + ", out " + std::to_string(c.numOut) +
                                    ")\n"),
                1u);
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace tulo
