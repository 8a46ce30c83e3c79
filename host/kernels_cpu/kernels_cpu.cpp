// Host stand-in of the CPU kernel library; see dsp_kernels_host.h for what
// each entry point checks and computes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/kernels_cpu/include/dsp_kernels_host.h"
#include "host/log/include/tulo_host_log.h"
#include "interfaces/dsp_kernels_cpu.h"

namespace {

// The exact input, output and block counts a kernel insists on. The kernels index args in that
// order, so {3, 1, 1} puts the single output at args[3] and the parameter block at args[4].
struct Split {
  int in;
  int out;
  int params;
};

// Checks the counts and that every address is set. `exact` is null when only
// the total matters.
bool argsOk(const char* name, int numArgs, const Split* exact, int numIn, int numOut,
            int numParams, void** args) {
  // Negative counts are refused separately, because counts such as 4, -1 and 0 would still add up
  // to 3.
  bool ok = numIn >= 0 && numOut >= 0 && numParams >= 0 &&
            numIn + numOut + numParams == numArgs;
  if (ok && exact != nullptr) {
    ok = numIn == exact->in && numOut == exact->out && numParams == exact->params;
  }
  // Reached only with matching counts, so a wrong call never has its array read. With numArgs 0
  // the array is not looked at and may be null.
  if (ok && numArgs > 0) {
    ok = args != nullptr;
    for (int i = 0; ok && i < numArgs; ++i) ok = args[i] != nullptr;
  }
  if (!ok) {
    tulo::host::log(ANDROID_LOG_ERROR, "kernels_cpu: %s: bad arguments (in %d, out %d, params %d)",
                    name, numIn, numOut, numParams);
  }
  return ok;
}

// Reads the 32-bit word at index i, not at byte offset i. Copying the bytes means the block needs
// no particular alignment.
uint32_t word(const void* block, int i) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(block) + 4 * i, 4);
  return v;
}

// Called once argsOk has passed, so a wrong count or null address gives KERNEL_E_ARGS even for
// these kernels.
int unavailable(const char* name) {
  tulo::host::log(ANDROID_LOG_ERROR, "kernels_cpu: %s has no host implementation", name);
  return KERNEL_E_UNAVAILABLE;
}

// Shared body of both BGR entry points. The name serves only the log line of a refused call.
int bgrToBgrx(const char* name, int numIn, int numOut, int numParams, void** args,
              bool divideScale) {
  const Split split{1, 1, 1};
  if (!argsOk(name, 3, &split, numIn, numOut, numParams, args)) return KERNEL_E_ARGS;
  const uint8_t* in = static_cast<const uint8_t*>(args[0]);
  int8_t* out = static_cast<int8_t*>(args[1]);
  const void* p = args[2];
  const uint32_t bufSize = word(p, 1);
  const uint32_t fraction = word(p, 2);
  if (fraction > 16) return KERNEL_E_PARAM;
  const double scale = divideScale ? word(p, 3) / 1000000.0 : static_cast<double>(word(p, 3));
  // The means are signed, unlike the other words: going through int32_t makes 0xFFFFFFFF count as
  // -1 and not as 4294967295.
  const double mean[3] = {static_cast<double>(static_cast<int32_t>(word(p, 4))),
                          static_cast<double>(static_cast<int32_t>(word(p, 5))),
                          static_cast<double>(static_cast<int32_t>(word(p, 6)))};
  // With scale 500000, the dividing form and fraction 1, the factor is 0.5 * 2 = 1; a mean of 104
  // then turns input 0 into -104, and input 255 into 151, which is clamped to 127.
  const double factor = scale * std::ldexp(1.0, static_cast<int>(fraction));
  // Bytes after the last whole pixel are ignored: a size of 8 gives 2 pixels.
  const uint32_t pixels = bufSize / 3;
  for (uint32_t px = 0; px < pixels; ++px) {
    for (int c = 0; c < 3; ++c) {
      double v = std::round((in[3 * px + c] - mean[c]) * factor);
      // The clamp has to come before the cast, since converting a double outside the range of
      // int8_t is undefined.
      v = std::min(127.0, std::max(-128.0, v));
      out[4 * px + c] = static_cast<int8_t>(v);
    }
    out[4 * px + 3] = 0;
  }
  return KERNEL_OK;
}

struct Box {
  float xmin, ymin, xmax, ymax;
};

// Overlap area over joint area. Boxes (0,0,2,2) and (1,0,3,2) share 2 of 4 + 4 - 2 = 6, giving
// 0.33. Negative extents count as zero, and a joint area of zero gives 0 instead of a division by
// zero.
float iou(const Box& a, const Box& b) {
  const float iw = std::max(0.0f, std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin));
  const float ih = std::max(0.0f, std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin));
  const float inter = iw * ih;
  const float areaA = std::max(0.0f, a.xmax - a.xmin) * std::max(0.0f, a.ymax - a.ymin);
  const float areaB = std::max(0.0f, b.xmax - b.xmin) * std::max(0.0f, b.ymax - b.ymin);
  const float uni = areaA + areaB - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

// One candidate of one class; prior is the index into the decoded boxes, so the box itself is not
// copied.
struct Detection {
  uint32_t label;
  uint32_t prior;
  float score;
};

}  // namespace

extern "C" {

int test_kernel_function(int numIn, int numOut, int numParams, void** args) {
  return argsOk("test_kernel_function", 0, nullptr, numIn, numOut, numParams, args)
             ? KERNEL_OK
             : KERNEL_E_ARGS;
}

// Passes no exact split, so only the total counts here: 2 + 1 + 0 is accepted where numArgs is 3.
#define TULO_UNAVAILABLE_KERNEL(name, numArgs)                                      \
  int name(int numIn, int numOut, int numParams, void** args) {                    \
    if (!argsOk(#name, numArgs, nullptr, numIn, numOut, numParams, args)) {       \
      return KERNEL_E_ARGS;                                                        \
    }                                                                              \
    return unavailable(#name);                                                     \
  }

TULO_UNAVAILABLE_KERNEL(test_kernel_buffer_function, 2)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_quant, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_dequant, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_preprocess_rgb_to_bgrx, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_preprocess_y_to_yxxx_with_div_1000000, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_preprocess, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_channel_shuffle, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_channel_deshuffle, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_channel_deshuffle_16_to_4, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_postprocess_dequant_mv1_ssd, 14)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_preprocess_ide_with_lut, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_preprocess_ide_prepare, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_preprocess_ide_unprepare, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_postprocess_ide_with_lut, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_postprocess_ide_prepare, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_postprocess_ide_unprepare, 3)
TULO_UNAVAILABLE_KERNEL(ivo_custom_cpu_preprocess_rgb_to_bgrd, 4)

#undef TULO_UNAVAILABLE_KERNEL

int ivo_custom_cpu_preprocess_bgr_to_bgrx(int numIn, int numOut, int numParams, void** args) {
  return bgrToBgrx("ivo_custom_cpu_preprocess_bgr_to_bgrx", numIn, numOut, numParams, args,
                   false);
}

int ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000(int numIn, int numOut,
                                                            int numParams, void** args) {
  return bgrToBgrx("ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000", numIn, numOut,
                   numParams, args, true);
}

int ivo_custom_cpu_dequant_softmax(int numIn, int numOut, int numParams, void** args) {
  const Split split{1, 1, 1};
  if (!argsOk("ivo_custom_cpu_dequant_softmax", 3, &split, numIn, numOut, numParams, args)) {
    return KERNEL_E_ARGS;
  }
  const int8_t* in = static_cast<const int8_t*>(args[0]);
  float* out = static_cast<float*>(args[1]);
  const uint32_t nIter = word(args[2], 0);
  const uint32_t n = word(args[2], 1);
  const uint32_t fracLen = word(args[2], 2);
  // The zero test stands first because the remainder by zero is undefined. A size of 0 passes and
  // writes nothing.
  if (nIter == 0 || n % nIter != 0 || fracLen > 31) return KERNEL_E_PARAM;
  const uint32_t group = n / nIter;
  const double unit = std::ldexp(1.0, -static_cast<int>(fracLen));
  for (uint32_t g = 0; g < nIter; ++g) {
    const int8_t* x = in + g * group;
    float* y = out + g * group;
    double maxV = -1e300;
    for (uint32_t i = 0; i < group; ++i) maxV = std::max(maxV, x[i] * unit);
    double sum = 0.0;
    // Subtracting the group's maximum leaves the quotient unchanged but keeps each term at most 1
    // and the sum at least 1, so the division below is well defined.
    for (uint32_t i = 0; i < group; ++i) sum += std::exp(x[i] * unit - maxV);
    for (uint32_t i = 0; i < group; ++i) {
      y[i] = static_cast<float>(std::exp(x[i] * unit - maxV) / sum);
    }
  }
  return KERNEL_OK;
}

int ivo_custom_cpu_detection_output(int numIn, int numOut, int numParams, void** args) {
  const Split split{3, 1, 1};
  if (!argsOk("ivo_custom_cpu_detection_output", 5, &split, numIn, numOut, numParams, args)) {
    return KERNEL_E_ARGS;
  }
  const void* p = args[4];
  const uint32_t priors = word(p, 1) / 4;
  const uint32_t locFraction = word(p, 4);
  const uint32_t numClasses = word(p, 6);
  const uint32_t bgLabel = word(p, 8);
  const float nmsThreshold = word(p, 9) / 100.0f;
  const uint32_t nmsTopK = word(p, 10);
  const uint32_t keepTopK = word(p, 12);
  const float confThreshold = word(p, 13) / 100.0f;
  // The size words must agree with each other before any buffer is read. For 100 priors and 21
  // classes they are 400, 2100 and 800.
  if (word(p, 0) != 3 || numClasses == 0 || numClasses > 65535 ||
      word(p, 2) != numClasses * priors || word(p, 3) != 8 * priors || word(p, 7) != 1 ||
      word(p, 11) != 2 || locFraction > 16) {
    return KERNEL_E_PARAM;
  }
  const int8_t* loc = static_cast<const int8_t*>(args[0]);
  const uint8_t* conf = static_cast<const uint8_t*>(args[1]);
  const float* prior = static_cast<const float*>(args[2]);
  float* out = static_cast<float*>(args[3]);

  const float locUnit = std::ldexp(1.0f, -static_cast<int>(locFraction));
  std::vector<Box> boxes(priors);
  for (uint32_t i = 0; i < priors; ++i) {
    const float* pr = prior + 8 * i;
    // With locFraction 4, an offset byte of 16 means 1.0; a variance of 0.1 and a prior width of
    // 0.2 then move the centre by 0.02.
    const float cx = pr[0] + loc[4 * i] * locUnit * pr[4] * pr[2];
    const float cy = pr[1] + loc[4 * i + 1] * locUnit * pr[5] * pr[3];
    const float w = pr[2] * std::exp(loc[4 * i + 2] * locUnit * pr[6]);
    const float h = pr[3] * std::exp(loc[4 * i + 3] * locUnit * pr[7]);
    boxes[i] = Box{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
  }

  // No two detections share both label and prior, so ties are fully resolved and the unstable
  // std::sort still gives a repeatable order.
  auto better = [](const Detection& a, const Detection& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.label != b.label) return a.label < b.label;
    return a.prior < b.prior;
  };
  std::vector<Detection> all;
  for (uint32_t c = 0; c < numClasses; ++c) {
    // A label outside the class range excludes no class.
    if (c == bgLabel) continue;
    std::vector<Detection> cand;
    for (uint32_t i = 0; i < priors; ++i) {
      // Scores lie prior by prior: with 3 classes, class 1 of prior 2 is conf[7].
      const float score = conf[i * numClasses + c] / 255.0f;
      if (score > confThreshold) cand.push_back(Detection{c, i, score});
    }
    std::sort(cand.begin(), cand.end(), better);
    if (nmsTopK != 0 && cand.size() > nmsTopK) cand.resize(nmsTopK);
    std::vector<Detection> kept;
    // Candidates come best first, so each is compared only with kept boxes ranked above it. A
    // suppressed box suppresses nothing: if A overlaps B and B overlaps C, but A does not overlap
    // C, both A and C stay.
    for (const auto& d : cand) {
      bool suppressed = false;
      for (const auto& k : kept) {
        if (iou(boxes[d.prior], boxes[k.prior]) > nmsThreshold) {
          suppressed = true;
          break;
        }
      }
      if (!suppressed) kept.push_back(d);
    }
    all.insert(all.end(), kept.begin(), kept.end());
  }
  std::sort(all.begin(), all.end(), better);
  // Writes exactly keepTopK rows, so the output must have room for 7 * keepTopK floats however few
  // detections there are. Zero means no rows here, whereas zero in nmsTopK means no limit.
  for (uint32_t r = 0; r < keepTopK; ++r) {
    float* row = out + 7 * r;
    if (r < all.size()) {
      const Box& b = boxes[all[r].prior];
      const float values[7] = {0.0f, static_cast<float>(all[r].label), all[r].score,
                               b.xmin, b.ymin, b.xmax, b.ymax};
      std::memcpy(row, values, sizeof values);
    } else {
      const float empty[7] = {-1.0f, 0, 0, 0, 0, 0, 0};
      std::memcpy(row, empty, sizeof empty);
    }
  }
  return KERNEL_OK;
}

}  // extern "C"
