#define TULO_LOG_MODULE "UD::DspCustomOpCpuExecuter"

#include "ud/dsp/dsp_custom_op_params.h"

#include <flatbuffers/flexbuffers.h>
#include <stdlib.h>

#include <cstring>
#include <new>
#include <vector>

#include "common/tulo_log.h"

namespace tulo {
namespace ud {
namespace dsp {
namespace {

// The operation's parameter map, read from a private copy of the blob that
// has passed the FlexBuffers verifier. The verifier of FlatBuffers 2.0.8
// accepts a key with no terminating NUL inside the buffer, after which a key
// lookup (strcmp) could run off the blob. So the root map's keys are checked
// for their terminator here, and the copy carries one NUL byte past the
// verified length that stops any key read at the copy's end. The copy also
// gives the reader an aligned start.
class ParamMap {
 public:
  // False when a blob is present but is not a valid FlexBuffers buffer. An
  // absent or empty blob reads as an empty map.
  bool load(const TuloOperation* op) {
    if (op->paramBlob == nullptr || op->paramBlobLength == 0) return true;
    if (op->paramBlobLength > kMaxParamBlobLength) return false;
    const size_t len = static_cast<size_t>(op->paramBlobLength);
    mCopy.assign(len + 1, 0);
    memcpy(mCopy.data(), op->paramBlob, len);
    if (!flexbuffers::VerifyBuffer(mCopy.data(), len)) return false;
    mRoot = flexbuffers::GetRoot(mCopy.data(), len);
    return keysTerminated(mCopy.data() + len);
  }

  // The key's value converted to an unsigned 64-bit integer; 0 when the key
  // is missing or the root is not a map.
  uint64_t get(const char* key) const {
    if (!mRoot.IsMap()) return 0;
    const flexbuffers::Reference value = mRoot.AsMap()[key];
    if (value.IsFloat()) return floatToUnsigned(value.AsDouble());
    return value.AsUInt64();
  }

  // Low 32 bits of the key's value: what the parameter blocks keep.
  uint32_t word(const char* key) const { return static_cast<uint32_t>(get(key)); }

 private:
  // A root map whose key runs to the end of the blob without its NUL is
  // malformed: refuse it rather than match against bytes of the layout.
  bool keysTerminated(const uint8_t* end) const {
    if (!mRoot.IsMap()) return true;
    const flexbuffers::TypedVector keys = mRoot.AsMap().Keys();
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto* key = reinterpret_cast<const uint8_t*>(keys[i].AsKey());
      const auto at = reinterpret_cast<uintptr_t>(key);
      if (at < reinterpret_cast<uintptr_t>(mCopy.data()) ||
          at >= reinterpret_cast<uintptr_t>(end) ||
          memchr(key, 0, static_cast<size_t>(end - key)) == nullptr) {
        return false;
      }
    }
    return true;
  }

  // Truncates toward zero and saturates like the arm64 conversion
  // instruction (NaN and negative values give 0), where a plain cast of an
  // out-of-range value would be undefined.
  static uint64_t floatToUnsigned(double d) {
    if (!(d > 0.0)) return 0;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
  }

  std::vector<uint8_t> mCopy;
  flexbuffers::Reference mRoot;  // null reference: reads as an empty map
};

// 32-bit sizes wrap on overflow, computed without signed overflow.
int32_t wrap32(uint32_t v) { return static_cast<int32_t>(v); }

// Refuses operations with fewer inputs or outputs than the parser sets sizes
// for, and counts that do not fit the record's signed fields.
bool countsFit(const TuloOperation* op, uint32_t minIn, uint32_t minOut) {
  return op->numInputs >= minIn && op->numOutputs >= minOut &&
         op->numInputs <= static_cast<uint32_t>(INT32_MAX) &&
         op->numOutputs <= static_cast<uint32_t>(INT32_MAX);
}

// inSize and outSize from the operation's counts, all zero.
bool allocateSizes(const TuloOperation* op, _dsp_custom_kernel_info* info) {
  info->inSize = new (std::nothrow) int32_t[op->numInputs]();
  info->outSize = new (std::nothrow) int32_t[op->numOutputs]();
  info->numIn = static_cast<int32_t>(op->numInputs);
  info->numOut = static_cast<int32_t>(op->numOutputs);
  return info->inSize != nullptr && info->outSize != nullptr;
}

// The record's single parameter block, zeroed; null when memory runs out.
template <typename Block>
Block* attachBlock(_dsp_custom_kernel_info* info) {
  info->params = new (std::nothrow) void*[1]();
  info->paramSize = new (std::nothrow) int32_t[1]();
  if (info->params == nullptr || info->paramSize == nullptr) return nullptr;
  auto* block = static_cast<Block*>(calloc(1, sizeof(Block)));
  if (block == nullptr) return nullptr;
  info->params[0] = block;
  info->paramSize[0] = static_cast<int32_t>(sizeof(Block));
  info->numParams = 1;
  return block;
}

// The checks every parser makes before it reads anything: the operation's
// counts, then the blob. Failures are logged under the parser's name.
bool openParams(const char* parser, const TuloOperation* op, uint32_t minIn, uint32_t minOut,
                ParamMap& map) {
  if (!countsFit(op, minIn, minOut)) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, parser, __LINE__,
                "%s needs at least %u inputs and %u outputs (has %u and %u)\n", op->name, minIn,
                minOut, op->numInputs, op->numOutputs);
    return false;
  }
  if (!map.load(op)) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, parser, __LINE__, "Invalid parameter blob of %s (%llu bytes)\n",
                op->name, static_cast<unsigned long long>(op->paramBlobLength));
    return false;
  }
  return true;
}

}  // namespace

int parseDspDetection(TuloOperation* op, _dsp_custom_kernel_info* info) {
  static const char* const kKeys[] = {"loc_fraction", "num_classes",   "share_location",
                                      "bg_label_id",  "nms_threshold", "nms_top_k",
                                      "code_type",    "keep_top_k",    "confidence_threshold"};
  TULO_LOGI_AT(539, "+\n");
  ParamMap map;
  if (!openParams(__func__, op, 3, 1, map)) return 1;
  for (const char* key : kKeys)
    TULO_LOGI_AT(551, " %s : %d\n", key, static_cast<int>(map.word(key)));

  if (!allocateSizes(op, info)) return 1;
  auto* block = attachBlock<DspDetectionParam>(info);
  if (block == nullptr) return 1;
  block->inputCount = 3;
  block->reserved1 = 0;
  block->loc_fraction = map.word("loc_fraction");
  block->num_classes = map.word("num_classes");
  block->share_location = map.word("share_location");
  block->bg_label_id = map.word("bg_label_id");
  block->nms_threshold = map.word("nms_threshold");
  block->nms_top_k = map.word("nms_top_k");
  block->code_type = map.word("code_type");
  block->keep_top_k = map.word("keep_top_k");
  block->confidence_threshold = map.word("confidence_threshold");

  // Fixed for 1917 priors: 4 location bytes, num_classes scores and 8 prior
  // floats per prior; one 28-byte output row per kept detection.
  info->inSize[0] = 7668;
  info->inSize[1] = wrap32(block->num_classes * 1917u);
  info->inSize[2] = 61344;
  info->outSize[0] = wrap32(block->keep_top_k * 28u);
  block->inSize0 = static_cast<uint32_t>(info->inSize[0]);
  block->inSize1 = static_cast<uint32_t>(info->inSize[1]);
  block->inSize2Div4 = static_cast<uint32_t>(info->inSize[2] >> 2);
  TULO_LOGI_AT(593, "-\n");
  return 0;
}

int parsePreDspIv3(TuloOperation* op, _dsp_custom_kernel_info* info) {
  TULO_LOGI_AT(458, "+\n");
  ParamMap map;
  if (!openParams(__func__, op, 1, 1, map)) return 1;
  auto* block = attachBlock<DspPreIv3Param>(info);
  if (block == nullptr) return 1;
  block->reserved = map.word("reserved");
  block->buf_size = map.word("buf_size");
  block->fraction = map.word("fraction");
  block->scale = map.word("scale");
  block->meanB = map.word("meanB");
  block->meanG = map.word("meanG");
  block->meanR = map.word("meanR");
  if (!allocateSizes(op, info)) return 1;

  // Three BGR bytes in, four BGRX bytes out; the division truncates toward
  // zero on the signed size.
  const int32_t bufSize = wrap32(block->buf_size);
  info->inSize[0] = bufSize;
  info->outSize[0] = wrap32(static_cast<uint32_t>(bufSize / 3) * 4u);
  TULO_LOGI_AT(494, "reserved:%u, bufSize:%u, fracLen:%u scale:%u, mean(%u,%u,%u), in:%d, out:%d\n",
               block->reserved, block->buf_size, block->fraction, block->scale, block->meanB,
               block->meanG, block->meanR, info->inSize[0], info->outSize[0]);
  TULO_LOGI_AT(495, "-\n");
  return 0;
}

int parsePostDspIv3(TuloOperation* op, _dsp_custom_kernel_info* info) {
  TULO_LOGI_AT(500, "+\n");
  ParamMap map;
  if (!openParams(__func__, op, 1, 1, map)) return 1;
  auto* block = attachBlock<DspPostIv3Param>(info);
  if (block == nullptr) return 1;
  block->n_iter = map.word("n_iter");
  block->buf_size = map.word("buf_size");
  block->frac_len = map.word("frac_len");
  if (!allocateSizes(op, info)) return 1;

  // Signed bytes in, padded to 16; one float out per byte.
  info->outSize[0] = wrap32(block->buf_size * 4u);
  info->inSize[0] = wrap32((block->buf_size + 15u) & ~15u);
  TULO_LOGI_AT(531, "nIter:%u, bufSize:%u, fracLen:%u, in:%d, out:%d\n", block->n_iter,
               block->buf_size, block->frac_len, info->inSize[0], info->outSize[0]);
  TULO_LOGI_AT(532, "-\n");
  return 0;
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
