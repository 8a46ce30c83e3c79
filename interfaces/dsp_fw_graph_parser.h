// The DSP firmware graph parser (libqvr_dsp_fw_graph_parser): turns a model's
// serialised DSP graph into the image the firmware runs.
#pragma once

#include <vector>

#include "interfaces/dsp_dal.h"
#include "interfaces/tulo_export.h"

// Byte size of the image that parse_dsp_fbs writes for the graph at `graph`;
// 0 when the graph is not readable.
TULO_OUTSIDE_API int get_size_of_jib_pool(void* graph);

// Writes the image of `graph` for graph ID `graphId` and the model's complete
// kernel list into `dest`, which holds get_size_of_jib_pool(graph) bytes.
// 0 on success.
TULO_OUTSIDE_API int parse_dsp_fbs(char* dest, void* graph,
                                   const std::vector<dal::KernelBinInfo>& kernels,
                                   unsigned int graphId);
