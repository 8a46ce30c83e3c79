// Smoke program: runs one tiny graph on the host DSP simulator through the
// outside interfaces (device memory, firmware graph parser, load, execute) and
// checks that the input arrives, transformed, in the output buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/dal/include/dsp_sim.h"
#include "interfaces/dsp_dal.h"
#include "interfaces/dsp_fw_graph_parser.h"
#include "interfaces/tulo_osal.h"

namespace {

// The value equals what the adaptor's scheme gives slot 1 of the ordinary kind: (1 << 4) | 0xA =
// 0x1A. The parser, load, execute and unload steps must all use the same ID, since it is what ties
// them to one graph.
constexpr uint32_t kGraphId = 0x1A;
constexpr uint32_t kBytes = 64;

// Returns 1 so that a caller can return it directly or store it as the exit code.
int fail(const char* what) {
  std::fprintf(stderr, "smoke: FAILED: %s (%s)\n", what, dsp_sim::lastError().c_str());
  return 1;
}

}  // namespace

int main() {
  // Parameters: 0 input, 1 output. The graph adds 3 to every input byte.
  std::vector<uint8_t> graph = dsp_sim::GraphBuilder().addConst(0, 1, 3).build();
  std::vector<dal::KernelBinInfo> kernels(1);
  kernels[0].path = "/vendor/dsp/kernels/smoke.bin";

  tulo_memory_t image{}, in{}, out{};
  image.size = static_cast<uint64_t>(get_size_of_jib_pool(graph.data()));
  in.size = kBytes;
  out.size = kBytes;
  if (image.size == 0) return fail("graph size");
  if (tulo_mem_allocate(&image) != 0 || tulo_mem_allocate(&in) != 0 ||
      tulo_mem_allocate(&out) != 0) {
    return fail("device memory");
  }
  const uint32_t imageSize = static_cast<uint32_t>(get_size_of_jib_pool(graph.data()));
  if (parse_dsp_fbs(static_cast<char*>(image.buf), graph.data(), kernels, kGraphId) != 0) {
    return fail("graph parser");
  }

  // Room for the header and three trailing slots: one graph image (`n_tsgd`) plus two parameters
  // (`n_param`). The counts and the allocation must change together.
  const size_t loadBytes = sizeof(ivo_v3_load_graph_info) + 3 * sizeof(ivo_v3_param);
  auto* load = static_cast<ivo_v3_load_graph_info*>(std::calloc(1, loadBytes));
  load->graph_id = kGraphId;
  load->n_tsgd = 1;
  load->n_param = 2;
  load->n_kernel = 1;
  load->param[0] = dsp_sim::memorySlot(IVO_PARAM_TYPE_GRAPH, 0, imageSize, image.fd);
  // No buffer is bound at load time, hence fd -1. Indexes 0 and 1 are filled per execution by the
  // two update parameters below, which carry the real descriptors.
  load->param[1] = dsp_sim::memorySlot(IVO_PARAM_TYPE_IO_EMPTY, 0, kBytes, -1);
  load->param[2] = dsp_sim::memorySlot(IVO_PARAM_TYPE_IO_EMPTY, 1, kBytes, -1);

  const size_t execBytes = sizeof(ivo_v3_execute_msg_info) + 2 * sizeof(ivo_v3_param);
  auto* exec = static_cast<ivo_v3_execute_msg_info*>(std::calloc(1, execBytes));
  exec->MSG_ID = kGraphId;
  exec->n_update_param = 2;
  exec->param[0] = dsp_sim::memorySlot(IVO_PARAM_TYPE_BUFFER, 0, kBytes, in.fd);
  exec->param[1] = dsp_sim::memorySlot(IVO_PARAM_TYPE_BUFFER, 1, kBytes, out.fd);

  uint8_t* src = static_cast<uint8_t*>(in.buf);
  // The product wraps at 256, so i = 37 stores 259 - 256 = 3.
  for (uint32_t i = 0; i < kBytes; ++i) src[i] = static_cast<uint8_t>(i * 7);

  int rc = 0;
  if (dal::CreateDevice() != 0) rc = fail("CreateDevice");
  // Each step runs only while `rc` is still 0, so the first failure skips the rest.
  if (rc == 0 && dal::LoadGraph(kernels, *load, 0, 0, nullptr) != 0) rc = fail("LoadGraph");
  if (rc == 0 && dal::ExecuteMsg(*exec, 0, 0, nullptr) != 0) rc = fail("ExecuteMsg");
  const uint8_t* dst = static_cast<const uint8_t*>(out.buf);
  for (uint32_t i = 0; rc == 0 && i < kBytes; ++i) {
    // The expected value is narrowed to a byte like the DSP's result: for i = 37, 262 becomes 6.
    if (dst[i] != static_cast<uint8_t>(i * 7 + 3)) rc = fail("output bytes");
  }
  // Teardown runs even after a failure, but it does not replace an earlier error.
  if (dal::UnloadGraph(kGraphId) != 0 && rc == 0) rc = fail("UnloadGraph");
  if (dal::ReleaseDevice() != 0 && rc == 0) rc = fail("ReleaseDevice");

  std::free(exec);
  std::free(load);
  tulo_mem_free(&out);
  tulo_mem_free(&in);
  tulo_mem_free(&image);
  if (rc == 0) std::printf("smoke: %u bytes through graph 0x%x on the DSP simulator: ok\n", kBytes, kGraphId);
  return rc;
}
