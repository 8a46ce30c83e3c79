// The DSP access layer (libqvr_dsp_dal): device, graph load and unload,
// execute messages and boost; and the records that cross it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "interfaces/tulo_export.h"

// Memory attribute of a parameter; the driver uses only the value 2.
enum ivo_common_mem_attr : uint8_t {
  IVO_MEM_ATTR_READ = 0,
  IVO_MEM_ATTR_WRITE = 1,
  IVO_MEM_ATTR_READ_WRITE = 2,
};

// Kind of a parameter slot.
enum ivo_common_param_type : uint32_t {
  IVO_PARAM_TYPE_GRAPH = 0,      // the DSP graph (slot 0 of a load record)
  IVO_PARAM_TYPE_MEMORY = 1,     // constant, scratch or shared scratch memory
  IVO_PARAM_TYPE_BUFFER = 2,     // an input or output bound for one execution
  IVO_PARAM_TYPE_SCALAR = 3,     // not used by this driver
  IVO_PARAM_TYPE_IO_EMPTY = 4,   // an input/output placeholder, or a slot not updated
};

// One parameter slot, 56 bytes; the same layout serves load and execute records.
struct ivo_v3_param {
  uint32_t type;  // ivo_common_param_type
  int32_t idx;    // DSP-side parameter index, -1 in a slot not updated
  uint8_t addr_type;
  uint8_t mem_attr;  // ivo_common_mem_attr
  uint8_t mem_type;  // 0: `fd` names the memory; otherwise `addr` does
  uint8_t mandatory;
  uint32_t size;
  uint32_t mem_offset;
  uint32_t reserved0;
  uint32_t w;
  uint32_t h;
  uint32_t c;
  uint8_t reserved1[12];
  union {
    int32_t fd;
    void* addr;
  };
};

// Graph-load record: 16-byte header followed by 1 + n_param slots (slot 0 is
// the graph). Allocated by the caller as one block of 16 + 56 * slots bytes.
struct ivo_v3_load_graph_info {
  uint32_t graph_id;
  uint32_t n_tsgd;
  uint32_t n_param;  // slots besides the graph
  uint32_t n_kernel;
  ivo_v3_param param[];
};

// Execute record: 8-byte header followed by n_update_param slots; slot k
// belongs to DSP parameter k.
struct ivo_v3_execute_msg_info {
  uint32_t MSG_ID;  // graph ID
  uint32_t n_update_param;
  ivo_v3_param param[];
};

static_assert(sizeof(ivo_v3_param) == 56, "ivo_v3_param is 56 bytes");
static_assert(offsetof(ivo_v3_param, type) == 0, "type at 0");
static_assert(offsetof(ivo_v3_param, idx) == 4, "idx at 4");
static_assert(offsetof(ivo_v3_param, addr_type) == 8, "addr_type at 8");
static_assert(offsetof(ivo_v3_param, mem_attr) == 9, "mem_attr at 9");
static_assert(offsetof(ivo_v3_param, mem_type) == 10, "mem_type at 10");
static_assert(offsetof(ivo_v3_param, mandatory) == 11, "mandatory at 11");
static_assert(offsetof(ivo_v3_param, size) == 12, "size at 12");
static_assert(offsetof(ivo_v3_param, mem_offset) == 16, "mem_offset at 16");
static_assert(offsetof(ivo_v3_param, w) == 24, "w at 24");
static_assert(offsetof(ivo_v3_param, h) == 28, "h at 28");
static_assert(offsetof(ivo_v3_param, c) == 32, "c at 32");
static_assert(offsetof(ivo_v3_param, fd) == 48, "fd at 48");
static_assert(offsetof(ivo_v3_param, addr) == 48, "addr shares fd's place");
static_assert(sizeof(ivo_v3_load_graph_info) == 16, "load record header is 16 bytes");
static_assert(offsetof(ivo_v3_load_graph_info, param) == 16, "load slots start at 16");
static_assert(sizeof(ivo_v3_execute_msg_info) == 8, "execute record header is 8 bytes");
static_assert(offsetof(ivo_v3_execute_msg_info, param) == 8, "execute slots start at 8");

namespace dal {

struct KernelBinInfo {
  int32_t k_id = 0;
  std::string path;
};

// All results: 0 success, non-zero failure.
TULO_OUTSIDE_API int CreateDevice();
TULO_OUTSIDE_API int LoadGraph(const std::vector<KernelBinInfo>& kernels,
                               ivo_v3_load_graph_info& info, int reserved0, int reserved1,
                               void* reserved2);
// Synchronous: on 0 the outputs are in the output buffers.
TULO_OUTSIDE_API int ExecuteMsg(ivo_v3_execute_msg_info& msg, int reserved0, int reserved1,
                                void* reserved2);
TULO_OUTSIDE_API int UnloadGraph(unsigned int graphId);
TULO_OUTSIDE_API int ReleaseDevice();
TULO_OUTSIDE_API int EnableBoost();
TULO_OUTSIDE_API int DisableBoost();

}  // namespace dal

// 0 when the DSP architecture was set from the environment.
extern "C" TULO_OUTSIDE_API int ivo_get_arch_from_env();
