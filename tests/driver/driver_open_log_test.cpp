// The log of a model's open, line by line: levels, functions, line numbers
// where the messages have fixed ones, and texts. The lines of the host's
// thread and those of the open thread are each in their order; how the two
// interleave is the threads' business.
#include <android/log.h>

#include <regex>

#include "host/model/include/tulo_model_test.h"
#include "tests/driver/driver_fixture.h"

namespace tulo {
namespace test {
namespace {

constexpr int kD = ANDROID_LOG_DEBUG;
constexpr int kI = ANDROID_LOG_INFO;
constexpr int kAny = -1;  // the message has no fixed line number: any will do
const char kFront[] = "UD::DspUserDriver";
const char kPipe[] = "UD::DSP";
const char kExec[] = "UD::DspCustomOpCpuExecuter";
const char kAdaptor[] = "UD::DspAdaptor";
const char kRegInfo[] = "UD::DspModelRegInfo";

// One expected line. `text` may hold {pkg}, {name} and {base} (addresses
// the test knows), {p} (any address) and {n} (any integer).
struct Expected {
  int priority;
  const char* module;  // for other tags than "TULO": the tag
  const char* func;
  int line;
  std::string text;
};

std::string quoteRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

struct Known {
  std::string pkg, name, base;
};

std::string hexOf(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

std::regex lineRegex(const Expected& e, const Known& k) {
  std::string text = quoteRegex(e.text);
  const std::pair<std::string, std::string> holes[] = {
      {quoteRegex("{pkg}"), quoteRegex(k.pkg)},   {quoteRegex("{name}"), quoteRegex(k.name)},
      {quoteRegex("{base}"), quoteRegex(k.base)}, {quoteRegex("{p}"), "(0x[0-9a-f]+|\\(nil\\))"},
      {quoteRegex("{n}"), "-?[0-9]+"},
  };
  for (const auto& h : holes) {
    for (size_t at; (at = text.find(h.first)) != std::string::npos;) {
      text.replace(at, h.first.size(), h.second);
    }
  }
  if (e.func[0] == '\0') return std::regex(text);
  const std::string line = e.line == kAny ? "[0-9]+" : std::to_string(e.line);
  return std::regex(quoteRegex(tuloPrefix(e.module) + e.func) + ":" + line + ": " + text);
}

// Compares `actual` with `expected`, line by line; every difference is a
// failure naming its position.
void expectLines(const std::vector<LogLine>& actual, const std::vector<Expected>& expected,
                 const Known& k, const char* thread) {
  SCOPED_TRACE(thread);
  for (size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    if (i >= actual.size()) {
      ADD_FAILURE() << "line " << i << " missing: " << expected[i].text;
      continue;
    }
    if (i >= expected.size()) {
      ADD_FAILURE() << "line " << i << " not expected: " << actual[i].message;
      continue;
    }
    const Expected& e = expected[i];
    const bool tulo = e.func[0] != '\0';
    EXPECT_EQ(actual[i].tag, tulo ? std::string("TULO") : std::string(e.module)) << "line " << i;
    EXPECT_EQ(actual[i].priority, e.priority) << "line " << i << ": " << actual[i].message;
    EXPECT_TRUE(std::regex_match(actual[i].message, lineRegex(e, k)))
        << "line " << i << "\n  actual:   " << actual[i].message << "  expected: " << e.func << ":"
        << e.line << ": " << e.text;
  }
}

bool hasFunc(const LogLine& l, const std::string& module, const std::string& func) {
  return l.message.compare(0, tuloPrefix(module).size() + func.size() + 1,
                           tuloPrefix(module) + func + ":") == 0;
}

const __TuloBuffer* bufferNamed(const nn::TuloModel* model, const char* name) {
  for (const auto& kv : model->operands) {
    if (std::string(kv.second->name) == name) return kv.second->buffer;
  }
  return nullptr;
}

// A model with a custom operation on each side of the DSP graph and no
// shared memory: OpenModel shows the sub-task, walks its operations, opens
// both kernels and queues the record; the open thread opens it on the DSP.
TEST_F(DriverTest, OpenLogsItsWalkAndTheDspOpenLineByLine) {
  SampleConfig config;
  config.modelId = 23;
  config.pre = config.post = true;
  SampleModel m(config);
  ASSERT_EQ(m.model()->sharedBufferIndex, -1);
  const __TuloBuffer* pkg = bufferNamed(m.model(), "DSP_BINARY");
  const __TuloBuffer* name = bufferNamed(m.model(), "DSP_NAME");
  ASSERT_NE(pkg, nullptr);
  ASSERT_NE(name, nullptr);
  const Known known{hexOf(pkg->addr), hexOf(name->addr),
                    hexOf(static_cast<const uint8_t*>(pkg->addr) + 396)};
  host::forTest_resetShowCalls();
  LogCapture log;
  open(m);
  // The open thread writes its last line after the host's completion.
  ASSERT_TRUE(log.waitForContaining("COMPLETE OPEN TASK.", 1, 10000))
      << "the open thread never logged COMPLETE OPEN TASK. after the open's completion";

  const std::vector<host::ShowCall> shows = host::forTest_showCalls();
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].subTask, m.subTask());
  EXPECT_EQ(shows[0].subTaskId, 1u);
  EXPECT_EQ(shows[0].operationIds, m.subTask()->operationIds);
  EXPECT_EQ(shows[0].inputOperandIds, m.subTask()->inputOperandIds);

  // The other threads' own lines (the pipeline's waits, the lookups of the
  // driver object) are not the open's.
  std::vector<LogLine> hostThread, openThread;
  for (const LogLine& l : log.lines()) {
    if (l.tag == "TuloModel" || hasFunc(l, kFront, "OpenModel") || hasFunc(l, kPipe, "open_model") ||
        l.message.compare(0, tuloPrefix(kExec).size(), tuloPrefix(kExec)) == 0) {
      hostThread.push_back(l);
    } else if (l.message.compare(0, tuloPrefix(kAdaptor).size(), tuloPrefix(kAdaptor)) == 0 ||
               l.message.compare(0, tuloPrefix(kRegInfo).size(), tuloPrefix(kRegInfo)) == 0 ||
               (hasFunc(l, kPipe, "open_thread_routine") &&
                (l.message.find("RUN OPEN TASK") != std::string::npos ||
                 l.message.find("COMPLETE OPEN TASK") != std::string::npos))) {
      openThread.push_back(l);
    }
  }
  const std::vector<Expected> host = {
      {kI, kFront, "OpenModel", kAny, "(+)\n"},
      {kD, "TuloModel", "", kAny, "SubTask 1: 3 operations, 1 inputs"},
      {kI, kFront, "OpenModel", kAny, "Execute this custom kernel operation before DSP (DSP_PRE_BGR_TO_BGRX)\n"},
      {kI, kExec, "openKernelWithOp", 166, "+\n"},
      {kI, kExec, "parsePreDspIv3", 458, "+\n"},
      {kI, kExec, "parsePreDspIv3", 494, "reserved:0, bufSize:192, fracLen:1 scale:1, mean(10,20,30), in:192, out:256\n"},
      {kI, kExec, "parsePreDspIv3", 495, "-\n"},
      {kI, kExec, "generateCustomKernelInfo", 450, "Generate info for DSP_PRE_BGR_TO_BGRX\n"},
      {kI, kExec, "openKernel", 186, "+\n"},
      {kI, kExec, "dumpKernelInfo", 312, "---------------------------dsp_custom_kernel_info_t------------------------\n"},
      {kI, kExec, "dumpKernelInfo", 314, "modelId(23) opId(0) op(DSP_PRE_BGR_TO_BGRX)\n"},
      {kI, kExec, "dumpKernelInfo", 315, "numIn(1) numOut(1)\n"},
      {kI, kExec, "dumpKernelInfo", 317, "in[0] size(192)\n"},
      {kI, kExec, "dumpKernelInfo", 320, "out[0] size(256)\n"},
      {kI, kExec, "dumpKernelInfo", 339, "---------------------------------------------------------------------------\n"},
      {kI, kExec, "openKernel", 212, "-\n"},
      {kI, kFront, "OpenModel", kAny, "=========================================================\n"},
      {kI, kFront, "OpenModel", kAny, " > Operation of subtask : [DSP_PRE_BGR_TO_BGRX]\n"},
      {kI, kFront, "OpenModel", kAny, "=========================================================\n"},
      {kI, kFront, "OpenModel", kAny, "Check Input Operand\n"},
      {kI, kFront, "OpenModel", kAny, "input operand[0]: inputOperandIdx=[0], operandName [BGR_IN]\n"},
      {kI, kFront, "OpenModel", kAny, "Check Output Operand\n"},
      {kI, kFront, "OpenModel", kAny, "output operand[0]: outputOperandIdx=[1], operandName [IFM_0]\n"},
      {kI, kFront, "OpenModel", kAny, "=========================================================\n"},
      {kI, kFront, "OpenModel", kAny, "=========================================================\n"},
      {kI, kFront, "OpenModel", kAny, " > Operation of subtask : [DSP]\n"},
      {kI, kFront, "OpenModel", kAny, "=========================================================\n"},
      {kI, kFront, "OpenModel", kAny, "DSP operator's # of inputs 3, outputs 1\n"},
      {kI, kFront, "OpenModel", kAny, "Check Input Operand\n"},
      {kI, kFront, "OpenModel", kAny, "input operand[0]: inputOperandIdx=[4], operandName [DSP_BINARY]\n"},
      {kI, kFront, "OpenModel", kAny, "DSP_BINARY is found! addr=[{pkg}], size=[459]\n"},
      {kI, kFront, "OpenModel", kAny, "input operand[1]: inputOperandIdx=[5], operandName [DSP_NAME]\n"},
      {kI, kFront, "OpenModel", kAny, "DSP_NAME is found! addr=[{name}], size=[13]\n"},
      {kI, kFront, "OpenModel", kAny, "udModelInfo->model_name=[sample_model]\n"},
      {kI, kFront, "OpenModel", kAny, "input operand[2]: inputOperandIdx=[1], operandName [IFM_0]\n"},
      {kI, kFront, "OpenModel", kAny, "DSP input n: 1, c: 4, h: 1, w: 64\n"},
      {kI, kFront, "OpenModel", kAny, "Check Output Operand\n"},
      {kI, kFront, "OpenModel", kAny, "output operand[0]: outputOperandIdx=[2], operandName [Tensor_out]\n"},
      {kI, kFront, "OpenModel", kAny, "DSP output n: 1, c: 4, h: 1, w: 64\n"},
      {kI, kFront, "OpenModel", kAny, "=========================================================\n"},
      {kI, kFront, "OpenModel", kAny, "Execute this custom kernel operation after DSP (DSP_POST_DEQUANT_SOFTMAX)\n"},
      {kI, kExec, "openKernelWithOp", 166, "+\n"},
      {kI, kExec, "parsePostDspIv3", 500, "+\n"},
      {kI, kExec, "parsePostDspIv3", 531, "nIter:4, bufSize:256, fracLen:4, in:256, out:1024\n"},
      {kI, kExec, "parsePostDspIv3", 532, "-\n"},
      {kI, kExec, "generateCustomKernelInfo", 450, "Generate info for DSP_POST_DEQUANT_SOFTMAX\n"},
      {kI, kExec, "openKernel", 186, "+\n"},
      {kI, kExec, "dumpKernelInfo", 312, "---------------------------dsp_custom_kernel_info_t------------------------\n"},
      {kI, kExec, "dumpKernelInfo", 314, "modelId(23) opId(2) op(DSP_POST_DEQUANT_SOFTMAX)\n"},
      {kI, kExec, "dumpKernelInfo", 315, "numIn(1) numOut(1)\n"},
      {kI, kExec, "dumpKernelInfo", 317, "in[0] size(256)\n"},
      {kI, kExec, "dumpKernelInfo", 320, "out[0] size(1024)\n"},
      {kI, kExec, "dumpKernelInfo", 339, "---------------------------------------------------------------------------\n"},
      {kI, kExec, "openKernel", 212, "-\n"},
      {kI, kFront, "OpenModel", kAny, "=========================================================\n"},
      {kI, kFront, "OpenModel", kAny, " > Operation of subtask : [DSP_POST_DEQUANT_SOFTMAX]\n"},
      {kI, kFront, "OpenModel", kAny, "=========================================================\n"},
      {kI, kFront, "OpenModel", kAny, "Check Input Operand\n"},
      {kI, kFront, "OpenModel", kAny, "input operand[0]: inputOperandIdx=[2], operandName [Tensor_out]\n"},
      {kI, kFront, "OpenModel", kAny, "Check Output Operand\n"},
      {kI, kFront, "OpenModel", kAny, "output operand[0]: outputOperandIdx=[3], operandName [PROBS]\n"},
      {kI, kFront, "OpenModel", kAny, "=========================================================\n"},
      {kI, kFront, "OpenModel", kAny, "No shared mem for this model(23). Skip.\n"},
      {kI, kFront, "OpenModel", kAny, "SharedMem for DSP : fd(0) size(0)\n"},
      {kI, kPipe, "open_model", kAny, "(+)\n"},
      {kI, kPipe, "open_model", kAny, "UD Status : DEVICE_INITIALIZED\n"},
      {kI, kPipe, "open_model", kAny, "(-)\n"},
      {kI, kFront, "OpenModel", kAny, "(-)\n"},
  };
  const std::vector<Expected> dsp = {
      {kI, kPipe, "open_thread_routine", kAny, "RUN OPEN TASK =>\n"},
      {kI, kAdaptor, "dumpDspModelInfo", 352, "---------------------------dsp_model_info_t------------------------\n"},
      {kI, kAdaptor, "dumpDspModelInfo", 354, "p({p}) model_addr({pkg}) model_size(459)\n"},
      {kI, kAdaptor, "dumpDspModelInfo", 355, "model_name(sample_model) id(0x00000017)\n"},
      {kI, kAdaptor, "dumpDspModelInfo", 357, "input_count(1) output_count(1) subTaskId(1) callback(1)\n"},
      {kI, kAdaptor, "dumpDspModelInfo", 358, "-----------------------------------------------------------------\n"},
      {kI, kAdaptor, "reserveGid", 320, "gid(0x0000001a:0x1) reserved.\n"},
      {kI, kAdaptor, "dspOpenModel", 85, "GID(0x0000001a) for DspModel(0x00000001:0x00000017) key(0x17), bypass DSP UD execute(0)\n"},
      {kI, kAdaptor, "dspOpenModel", 88, "Shared Mem for DSP(fd:0, size:0)\n"},
      {kI, kRegInfo, "generateDalGraphData", 89, "size(459) cgoMagic(0x314f4743), sizeFlatbuffer(0), sizeTsgd(32)\n"},
      {kI, kRegInfo, "generateDalGraphData", 104, "modelAddr({pkg}) baseAddr({base}) dataOffset(396) magic(0x314d5344), version(0x00000001), sizeTable(384), numList(4) additionalPostprocId(0x00000000) sharedMem(0,0)\n"},
      {kI, kRegInfo, "generateDalGraphData", 126, "[  0] type(0) name(DSP_GRAPH       ) dspParamIdx( 0), tfliteIdx(-1), size(      32), offset(0)\n"},
      {kI, kRegInfo, "generateDalGraphData", 126, "[  1] type(1) name(KERNEL_BIN_STR  ) dspParamIdx(-1), tfliteIdx(-1), size(      31), offset(32)\n"},
      {kI, kRegInfo, "generateDalGraphData", 126, "[  2] type(5) name(IN_0            ) dspParamIdx( 0), tfliteIdx( 1), size(     256), offset(0)\n"},
      {kI, kRegInfo, "generateDalGraphData", 126, "[  3] type(6) name(OUT_0           ) dspParamIdx( 1), tfliteIdx( 2), size(     256), offset(0)\n"},
      {kI, kRegInfo, "getParamAttr", 577, "name(DSP_GRAPH           ) paramAttr(0) \n"},
      {kI, kRegInfo, "getParamAttr", 577, "name(KERNEL_BIN_STR      ) paramAttr(1) \n"},
      {kI, kRegInfo, "getParamAttr", 577, "name(IN_0                ) paramAttr(5) \n"},
      {kI, kRegInfo, "getParamAttr", 577, "name(OUT_0               ) paramAttr(6) \n"},
      {kI, kRegInfo, "parseParamsInfo", 77, "Dal param count(3) in(1) out(1)\n"},
      {kI, kRegInfo, "generateDalGraphData", 143, "Add KernelBin! Kbin(/vendor/dsp/kernels/sample.bin) offset(32)\n"},
      {kI, kRegInfo, "generateDalGraphData", 155, "Convert param[0/4]\n"},
      {kI, kRegInfo, "convertMemInfoToDalParam", 617, "dalParamIdx(0) needIonAlloc?(1)\n"},
      {kI, kRegInfo, "getDalMemAttr", 593, "name(DSP_GRAPH) dalMemAttr(2)\n"},
      {kI, kRegInfo, "allocateTsgdMemoryWithRtparser", 461, "TSGD(DSP_GRAPH) size:32 --> Parsed Size:64\n"},
      {kI, kRegInfo, "allocateTsgdMemoryWithRtparser", 480, "TSGD(DSP_GRAPH) parsed. memIdx(0) Size(32), TMA_size({n}) memAttr(2)\n"},
      {kI, kRegInfo, "generateDalGraphData", 155, "Convert param[1/4]\n"},
      {kI, kRegInfo, "generateDalGraphData", 155, "Convert param[2/4]\n"},
      {kI, kRegInfo, "convertMemInfoToDalParam", 617, "dalParamIdx(1) needIonAlloc?(0)\n"},
      {kI, kRegInfo, "getDalMemAttr", 593, "name(IN_0) dalMemAttr(2)\n"},
      {kI, kRegInfo, "generateDalGraphData", 155, "Convert param[3/4]\n"},
      {kI, kRegInfo, "convertMemInfoToDalParam", 617, "dalParamIdx(2) needIonAlloc?(0)\n"},
      {kI, kRegInfo, "getDalMemAttr", 593, "name(OUT_0) dalMemAttr(2)\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 385, "######################## DSP DAL Graph info #########################\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 387, "graph_id=0x1a, n_tsgd=1, n_param=2, n_kernel:1\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 392, "----------------------------------------------------\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 394, "MurnParam[0] type(0) idx##(0)##\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 395, "--                    mem_info                 ----\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 397, "\taddr_type(2) mem_attr(2) mem_type(0)\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 400, "\tmandatory(1) size(64) fd({n})\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 411, "\tmem_offset(0) w(0) h(0) c(0)\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 412, "----------------------------------------------------\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 392, "----------------------------------------------------\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 394, "MurnParam[1] type(4) idx##(0)##\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 395, "--                    mem_info                 ----\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 397, "\taddr_type(2) mem_attr(2) mem_type(0)\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 400, "\tmandatory(1) size(256) fd(-1)\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 411, "\tmem_offset(0) w(0) h(0) c(0)\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 412, "----------------------------------------------------\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 392, "----------------------------------------------------\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 394, "MurnParam[2] type(4) idx##(1)##\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 395, "--                    mem_info                 ----\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 397, "\taddr_type(2) mem_attr(2) mem_type(0)\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 400, "\tmandatory(1) size(256) fd(-1)\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 411, "\tmem_offset(0) w(0) h(0) c(0)\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 412, "----------------------------------------------------\n"},
      {kI, kRegInfo, "dumpDalGraphInfo", 415, "####################################################################\n"},
      {kI, kRegInfo, "dumpDalKernelBinInfo", 371, "######################## DSP DAL KernelBinInfo ########################\n"},
      {kI, kRegInfo, "dumpDalKernelBinInfo", 373, "----------------------------------------------------\n"},
      {kI, kRegInfo, "dumpDalKernelBinInfo", 375, "Murn KernelBinInfo  [0] k_id(0) path(/vendor/dsp/kernels/sample.bin)\n"},
      {kI, kRegInfo, "dumpDalKernelBinInfo", 377, "----------------------------------------------------\n"},
      {kI, kRegInfo, "dumpDalKernelBinInfo", 380, "####################################################################\n"},
      {kI, kAdaptor, "dspOpenModel", 118, "Enable mode(0) for DSP. modelId(23)\n"},
      {kI, kAdaptor, "dspControlMode", 421, "Mode(0) for Boost is not supported for DSP.\n"},
      {kI, kPipe, "open_thread_routine", kAny, "COMPLETE OPEN TASK.\n"},
  };
  expectLines(hostThread, host, known, "host thread");
  expectLines(openThread, dsp, known, "open thread");
  EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
}

}  // namespace
}  // namespace test
}  // namespace tulo
