// A small DSP model on the simulator: parameters 0 input, 1 weight,
// 2 output, 3 scratch; the graph is given by each test.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "host/dal/include/dsp_sim.h"
#include "interfaces/dsp_dal.h"
#include "interfaces/tulo_osal.h"

namespace tulo {
namespace test {

// Holds driver-allocated buffers and builds the load and execute records that describe them to the
// simulator. A record carries file descriptors and sizes, and freeing it leaves the buffers alone,
// so the model has to stay alive while its records are in use. Loading binds the graph, weight and
// scratch buffers and leaves input and output empty; executing then supplies those two.
class DeviceBuffer {
 public:
  // A failed allocation throws nothing: it leaves buf null, which release() skips.
  explicit DeviceBuffer(uint64_t size) {
    mem.size = size;
    if (tulo_mem_allocate(&mem) != 0) mem.buf = nullptr;
  }
  ~DeviceBuffer() { release(); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  uint8_t* bytes() const { return static_cast<uint8_t*>(mem.buf); }
  // Clearing buf makes a second call harmless, so a test may release early and the destructor
  // still runs.
  void release() {
    if (mem.buf != nullptr) tulo_mem_free(&mem);
    mem.buf = nullptr;
  }
  tulo_memory_t mem{};
};

// The records come from calloc with a tail of parameter slots, so they need free(), not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using LoadRecord = std::unique_ptr<ivo_v3_load_graph_info, FreeDeleter>;
using ExecRecord = std::unique_ptr<ivo_v3_execute_msg_info, FreeDeleter>;

using dsp_sim::memorySlot;
using dsp_sim::notUpdatedSlot;

struct SimModel {
  static constexpr uint32_t kGid = 0x1A;
  static constexpr uint32_t kBytes = 64;

  explicit SimModel(const std::vector<uint8_t>& graphBytes)
      : graph(graphBytes.size()), in(kBytes), weight(kBytes), out(kBytes), temp(kBytes),
        graphSize(static_cast<uint32_t>(graphBytes.size())) {
    std::memcpy(graph.bytes(), graphBytes.data(), graphBytes.size());
    for (uint32_t i = 0; i < kBytes; ++i) {
      in.bytes()[i] = static_cast<uint8_t>(i);
      // The sum wraps in a byte: i = 55 gives 255 and i = 56 gives 0.
      weight.bytes()[i] = static_cast<uint8_t>(200 + i);
    }
  }

  LoadRecord load() const {
    LoadRecord r(static_cast<ivo_v3_load_graph_info*>(
        std::calloc(1, sizeof(ivo_v3_load_graph_info) + 5 * sizeof(ivo_v3_param))));
    r->graph_id = kGid;
    r->n_tsgd = 1;
    // The count leaves out the graph in slot 0, so parameter n sits in slot n + 1; the weight,
    // parameter 1, is slot 2.
    r->n_param = 4;
    r->n_kernel = 0;
    r->param[0] = memorySlot(IVO_PARAM_TYPE_GRAPH, 0, graphSize, graph.mem.fd);
    r->param[1] = memorySlot(IVO_PARAM_TYPE_IO_EMPTY, 0, kBytes, -1);
    r->param[2] = memorySlot(IVO_PARAM_TYPE_MEMORY, 1, kBytes, weight.mem.fd);
    r->param[3] = memorySlot(IVO_PARAM_TYPE_IO_EMPTY, 2, kBytes, -1);
    r->param[4] = memorySlot(IVO_PARAM_TYPE_MEMORY, 3, kBytes, temp.mem.fd);
    return r;
  }

  ExecRecord execute() const {
    ExecRecord r(static_cast<ivo_v3_execute_msg_info*>(
        std::calloc(1, sizeof(ivo_v3_execute_msg_info) + 4 * sizeof(ivo_v3_param))));
    r->MSG_ID = kGid;
    // No graph slot here: parameter n is slot n. Weight and scratch are marked as not updated
    // because load() already bound their buffers.
    r->n_update_param = 4;
    r->param[0] = memorySlot(IVO_PARAM_TYPE_BUFFER, 0, kBytes, in.mem.fd);
    r->param[1] = notUpdatedSlot();
    r->param[2] = memorySlot(IVO_PARAM_TYPE_BUFFER, 2, kBytes, out.mem.fd);
    r->param[3] = notUpdatedSlot();
    return r;
  }

  DeviceBuffer graph, in, weight, out, temp;
  uint32_t graphSize;
  std::vector<dal::KernelBinInfo> kernels;
};

}  // namespace test
}  // namespace tulo
