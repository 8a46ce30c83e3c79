/*
 * Checks what the executer makes of an operation's name, operand counts and FlexBuffers parameter
 * blob: operand sizes, a block of 32-bit parameter words, and log lines. Many cases go through
 * parse, which wraps the blob in a CustomOp, calls generateCustomKernelInfo and copies the outcome
 * into a Parsed before the record is released. Cases that need a pointer and length the CustomOp
 * constructor would not produce set them on the operation by hand and call the executer directly.
 * A result of 0 means the blob was read and 1 that the operation was refused. The log capture is
 * shared by the cases of a test, so loops that check lines clear it before each case.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/kernels/kernels_fixture.h"
#include "tests/support/behaviour.h"
#include "ud/dsp/dsp_custom_op_params.h"

namespace tulo {
namespace test {
namespace {

using ud::dsp::releaseCustomKernelInfo;

// Makes unique_ptr hand the record to releaseCustomKernelInfo instead of a plain delete, so that
// an early return or a failed assertion releases it the same way as a normal exit.
struct InfoDeleter {
  void operator()(_dsp_custom_kernel_info* info) const { releaseCustomKernelInfo(info); }
};
using InfoPtr = std::unique_ptr<_dsp_custom_kernel_info, InfoDeleter>;

// What generateCustomKernelInfo made of one operation.
struct Parsed {
  // Neither 0 nor 1, the two results the tests accept, so a result that was never set cannot pass
  // for either.
  int result = -1;
  // Copies, not pointers into the record: the record is gone by the time a test looks at them.
  // They stay empty when the result is not 0.
  std::vector<int32_t> inSize, outSize, paramSize;
  std::vector<uint32_t> words;  // the parameter block
};

class ParamParsing : public ExecuterTest {
 protected:
  // Runs one blob through generateCustomKernelInfo as model 3, operation 4. On a non-zero result
  // it returns before looking at the record, so tests must check the result before they index into
  // the vectors.
  Parsed parse(const std::string& name, std::vector<uint8_t> blob, uint32_t numIn = 1,
               uint32_t numOut = 1) {
    CustomOp op(name, std::move(blob), numIn, numOut);
    // Declared after op and therefore destroyed before it: the operation's name and blob are still
    // alive while the record is released.
    InfoPtr info(new _dsp_custom_kernel_info());
    Parsed p;
    p.result = exec->generateCustomKernelInfo(3, 4, op.get(), info.get());
    if (p.result != 0) return p;
    // These checks are EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns Parsed. The ids differ, 3 and 4, so swapping them would
    // show.
    EXPECT_EQ(info->modelId, 3u);
    EXPECT_EQ(info->opId, 4);
    EXPECT_EQ(info->op, op.op.name);
    EXPECT_EQ(info->numIn, static_cast<int32_t>(numIn));
    EXPECT_EQ(info->numOut, static_cast<int32_t>(numOut));
    EXPECT_EQ(info->numParams, 1u);
    // Parsing fills in sizes and parameters but leaves both index arrays null.
    EXPECT_EQ(info->inIdx, nullptr);
    EXPECT_EQ(info->outIdx, nullptr);
    // The array lengths come from the record's own counts, one size for each operand, including
    // operands the parser left at 0.
    p.inSize.assign(info->inSize, info->inSize + info->numIn);
    p.outSize.assign(info->outSize, info->outSize + info->numOut);
    p.paramSize.assign(info->paramSize, info->paramSize + info->numParams);
    // paramSize is in bytes, so 28 bytes become 7 words, 12 become 3 and 56 become 14. The size
    // has to be a multiple of 4 for the words to hold everything the copy writes.
    p.words.resize(static_cast<size_t>(info->paramSize[0]) / 4);
    memcpy(p.words.data(), info->params[0], static_cast<size_t>(info->paramSize[0]));
    return p;
  }
};

// Needs more than 32 bits, yet its low half is the small number 5. A size made from it shows which
// part was kept: 5 / 3 x 4 gives an output of 4.
constexpr uint64_t k2Pow32Plus5 = (uint64_t{1} << 32) + 5;

// Each row gives a kernel name and blob with the exact sizes and words expected from them, so a
// changed key, word position or size formula shows up as a differing number.
TEST_F(ParamParsing, SizesAndBlockWordsFollowTheKeys) {
  // The expected sizes follow from two of these keys: 174447 is 1917 x 91 (num_classes) and 2800
  // is 28 x 100 (keep_top_k). 7668 and 61344 do not depend on the keys, as the row without keys
  // shows.
  const auto detection = uintMap({{"loc_fraction", 3},
                                  {"num_classes", 91},
                                  {"share_location", 1},
                                  {"bg_label_id", 0},
                                  {"nms_threshold", 45},
                                  {"nms_top_k", 400},
                                  {"code_type", 2},
                                  {"keep_top_k", 100},
                                  {"confidence_threshold", 30}});
  struct Case {
    const char* what;
    const char* name;
    std::vector<uint8_t> blob;
    uint32_t numIn, numOut;
    // Signed, since sizes can wrap below zero. For the post row with 0x7FFFFFF9, adding 15 and
    // clearing the low four bits gives 0x80000000, and multiplying by 4 leaves 0xFFFFFFE4, which
    // is -28.
    std::vector<int32_t> inSize, outSize;
    // Bytes in the parameter block, fixed by the kernel and not by the keys present: 28 for pre,
    // 12 for post, 56 for detection.
    int32_t paramSize;
    // Pre words run reserved, buf_size, fraction, scale, meanB, meanG, meanR. Post words run
    // n_iter, buf_size, frac_len. Detection starts with four words that are not keys: 3, the first
    // two input sizes, and a quarter of the third (61344 / 4 = 15336).
    std::vector<uint32_t> words;
    Behaviour behaviour;
  } cases[] = {
      {"pre 270000",
       "DSP_PRE_BGR_TO_BGRX",
       uintMap({{"buf_size", 270000}}),
       1,
       1,
       {270000},
       {360000},
       28,
       {0, 270000, 0, 0, 0, 0, 0},
       intended("pre: the input is buf_size bytes, the output (buf_size / 3) x 4")},
      {"pre 10 truncates 10/3",
       "DSP_PRE_BGR_TO_BGRX",
       uintMap({{"buf_size", 10}}),
       1,
       1,
       {10},
       {12},
       28,
       {0, 10, 0, 0, 0, 0, 0},
       intended("the division truncates toward zero: 10 / 3 x 4 = 12")},
      {"pre every key in word order",
       "DSP_PRE_BGR_TO_BGRX_DIV_1M",
       uintMap({{"meanR", 7},
                {"meanG", 6},
                {"meanB", 5},
                {"scale", 4},
                {"fraction", 3},
                {"buf_size", 30},
                {"reserved", 1}}),
       1,
       1,
       {30},
       {40},
       28,
       {1, 30, 3, 4, 5, 6, 7},
       intended("each key has its fixed word in the block, whatever the map's order")},
      {"pre without meanR",
       "DSP_PRE_BGR_TO_BGRX",
       uintMap({{"buf_size", 6}, {"meanB", 5}, {"meanG", 6}}),
       1,
       1,
       {6},
       {8},
       28,
       {0, 6, 0, 0, 5, 6, 0},
       intended("a missing key reads 0")},
      {"pre reads 'fraction', not 'frac_len'",
       "DSP_PRE_BGR_TO_BGRX",
       uintMap({{"buf_size", 3}, {"frac_len", 9}}),
       1,
       1,
       {3},
       {4},
       28,
       {0, 3, 0, 0, 0, 0, 0},
       intended("keys are looked up by their exact name; the pre block's is fraction")},
      {"pre keeps the low 32 bits",
       "DSP_PRE_BGR_TO_BGRX",
       uintMap({{"buf_size", k2Pow32Plus5}}),
       1,
       1,
       {5},
       {4},
       28,
       {0, 5, 0, 0, 0, 0, 0},
       intended("a value keeps its low 32 bits (2^32 + 5 is 5)")},
      {"pre negative 32-bit size divides toward zero",
       "DSP_PRE_BGR_TO_BGRX",
       uintMap({{"buf_size", 0xFFFFFFF9u}}),
       1,
       1,
       {-7},
       {-8},
       28,
       {0, 0xFFFFFFF9u, 0, 0, 0, 0, 0},
       intended(
           "buf_size is taken as a signed 32-bit number and divided toward zero: -7 / 3 x 4 = -8")},
      {"pre extra operands keep size 0",
       "DSP_PRE_BGR_TO_BGRX",
       uintMap({{"buf_size", 9}}),
       2,
       2,
       {9, 0},
       {12, 0},
       28,
       {0, 9, 0, 0, 0, 0, 0},
       intended("a parser sets the first input's and output's size only; further ones stay 0")},
      {"post 1001 rounds the input up to 16",
       "DSP_POST_DEQUANT_SOFTMAX",
       uintMap({{"n_iter", 7}, {"buf_size", 1001}, {"frac_len", 4}}),
       1,
       1,
       {1008},
       {4004},
       12,
       {7, 1001, 4},
       intended("post: the input is buf_size rounded up to 16, the output buf_size x 4")},
      {"post 1008 stays",
       "DSP_POST_DEQUANT_SOFTMAX",
       uintMap({{"buf_size", 1008}}),
       1,
       1,
       {1008},
       {4032},
       12,
       {0, 1008, 0},
       intended("a multiple of 16 is not rounded")},
      {"post sizes wrap in 32 bits",
       "DSP_POST_DEQUANT_SOFTMAX",
       uintMap({{"buf_size", 0x7FFFFFF9u}}),
       1,
       1,
       {static_cast<int32_t>(0x80000000u)},
       {static_cast<int32_t>(0xFFFFFFE4u)},
       12,
       {0, 0x7FFFFFF9u, 0},
       intended("sizes are computed in 32-bit signed arithmetic that wraps")},
      {"detection 91 classes, 100 kept",
       "DSP_DETECTION",
       detection,
       3,
       1,
       {7668, 174447, 61344},
       {2800},
       56,
       {3, 7668, 174447, 15336, 3, 0, 91, 1, 0, 45, 400, 2, 100, 30},
       intended("detection: the sizes follow from num_classes and keep_top_k")},
      {"detection without keys",
       "DSP_DETECTION",
       {},
       3,
       1,
       {7668, 0, 61344},
       {0},
       56,
       {3, 7668, 0, 15336, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       intended("missing keys read 0, and so do the sizes made from them")},
      {"detection sizes wrap in 32 bits",
       "DSP_DETECTION",
       uintMap({{"num_classes", 0x40000000u}, {"keep_top_k", 0x10000000u}}),
       3,
       1,
       {7668, 0x40000000, 61344},
       {static_cast<int32_t>(0xC0000000u)},
       56,
       {3, 7668, 0x40000000u, 15336, 0, 0, 0x40000000u, 0, 0, 0, 0, 0, 0x10000000u, 0},
       intended("sizes are computed in 32-bit signed arithmetic that wraps")},
  };
  for (auto& c : cases) {
    // The checks below sit on the same source lines for every row, so the trace is what tells
    // which row failed.
    SCOPED_TRACE(::testing::Message() << c.what << ", " << c.behaviour);
    const Parsed p = parse(c.name, c.blob, c.numIn, c.numOut);
    // Has to stop here on failure, because the vectors of a refused blob are empty and the later
    // comparisons would only add noise. It also ends the test, so later rows do not run.
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.inSize, c.inSize);
    EXPECT_EQ(p.outSize, c.outSize);
    EXPECT_EQ(p.paramSize, std::vector<int32_t>{c.paramSize});
    EXPECT_EQ(p.words, c.words);
  }
}

// Values of other FlexBuffers types go through the reader's conversion to an
// unsigned integer; floats truncate, and out-of-range floats saturate instead
// of being undefined.
TEST_F(ParamParsing, OtherValueTypesConvertToUnsigned) {
  struct Case {
    const char* what;
    // Called while a map is open, so it must write exactly the key and its value and must not
    // finish the builder.
    std::function<void(flexbuffers::Builder&)> value;  // writes "buf_size"
    uint32_t expected;
    Behaviour behaviour;
  } cases[] = {
      {"float truncates", [](flexbuffers::Builder& b) { b.Double("buf_size", 12.9); }, 12,
       intended("the reader's conversion to an unsigned integer truncates a float")},
      {"negative int wraps", [](flexbuffers::Builder& b) { b.Int("buf_size", -3); }, 0xFFFFFFFDu,
       intended("a negative integer converts to its unsigned pattern; its low 32 bits are stored")},
      {"bool", [](flexbuffers::Builder& b) { b.Bool("buf_size", true); }, 1,
       intended("the reader's conversion reads true as 1")},
      {"decimal string", [](flexbuffers::Builder& b) { b.String("buf_size", "42"); }, 42,
       intended("the reader's conversion reads a decimal string as its number")},
      {"negative float", [](flexbuffers::Builder& b) { b.Double("buf_size", -5.5); }, 0,
       intended("a float below 0 saturates to 0 instead of the undefined conversion")},
      {"NaN", [](flexbuffers::Builder& b) { b.Double("buf_size", std::nan("")); }, 0,
       intended("NaN reads as 0 instead of the undefined conversion")},
      {"huge float", [](flexbuffers::Builder& b) { b.Double("buf_size", 1e30); }, 0xFFFFFFFFu,
       intended(
           "a float beyond 64 bits saturates to the largest value, whose low 32 bits are all set")},
      {"float 2^32 + 5", [](flexbuffers::Builder& b) { b.Double("buf_size", 4294967301.0); }, 5,
       intended("a float within 64 bits converts exactly and keeps its low 32 bits")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << ", " << c.behaviour);
    // Opens the map around the row's callback; flexBlob then finishes the buffer.
    const auto blob = flexBlob([&](flexbuffers::Builder& b) { b.Map([&] { c.value(b); }); });
    const Parsed p = parse("DSP_POST_DEQUANT_SOFTMAX", blob);
    ASSERT_EQ(p.result, 0);
    // Word 1 of the post block is buf_size as converted, before rounding. The float 12.9 is seen
    // here as 12, although the input size made from it would be 16.
    EXPECT_EQ(p.words[1], c.expected);
  }
}

// A blob that is well formed but holds no map is not an error: parsing succeeds and every word and
// size is 0, just as for a map without keys.
TEST_F(ParamParsing, AbsentEmptyOrNonMapBlobsReadAsAnEmptyMap) {
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
  } cases[] = {
      {"absent", {}},
      {"vector root", flexBlob([](flexbuffers::Builder& b) {
         // The elements are deliberately not 0. If the parser took values by position instead of
         // by key, 270000 or 7 would turn up in the words.
         b.Vector([&] {
           b.UInt(270000);
           b.UInt(7);
         });
       })},
      {"integer root", flexBlob([](flexbuffers::Builder& b) { b.UInt(270000); })},
      {"string root", flexBlob([](flexbuffers::Builder& b) { b.String("buf_size"); })},
      {"empty map", uintMap({})},
      {"vectors nested 10 deep", flexBlob([](flexbuffers::Builder& b) {
         // A std::function, because a lambda held in an auto variable cannot name itself to
         // recurse. It captures itself and the builder by reference, so it may only be called
         // inside this callback.
         std::function<void(int)> nest = [&](int depth) {
           b.Vector([&] {
             if (depth > 0) nest(depth - 1);
           });
         };
         // Makes eleven vectors, for depths 10 down to 0. This much nesting is accepted, while the
         // malformed-blob test expects nest(100) to be refused, so the limit lies between the two.
         nest(10);
       })},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed p = parse("DSP_PRE_BGR_TO_BGRX", c.blob);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.words, std::vector<uint32_t>(7, 0));
    EXPECT_EQ(p.inSize, std::vector<int32_t>{0});
    EXPECT_EQ(p.outSize, std::vector<int32_t>{0});
  }
  // A null blob with a length is absent as well.
  CustomOp op("DSP_POST_DEQUANT_SOFTMAX", {});
  // The constructor has already turned the empty blob into a null pointer with length 0. Changing
  // only the length shows that the pointer decides: 64 bytes at null must not be read.
  op.op.paramBlobLength = 64;
  InfoPtr info(new _dsp_custom_kernel_info());
  EXPECT_EQ(exec->generateCustomKernelInfo(1, 1, op.get(), info.get()), 0);
  EXPECT_EQ(info->outSize[0], 0);
}

// A map of one key "k" whose text runs to the end of the buffer: no byte of
// the buffer is 0. FlatBuffers 2.0.8's verifier accepts it.
std::vector<uint8_t> unterminatedKeyBlob() {
  // Each offset counts back from its own byte. The root at index 8 holds 2 and leads to the value
  // at index 6; the map's offset at index 3 holds 1 and leads to the keys at index 2; that key
  // holds 2 and leads to 'k' at index 0. Scanning on from 'k' for a terminator meets no 0 before
  // the buffer ends, so changing any byte to 0 would defeat the blob's purpose.
  return {
      'k',     // key text, no terminator
      1,       // keys vector: length 1
      2,       // key 0: offset back to 'k'
      1,       // map: offset back to the keys vector
      1,       // map: key width
      1,       // map: length 1
      5,       // value 0: 5
      2 << 2,  // value 0 type: inline unsigned, 8 bits
      2,       // root: offset back to the map
      9 << 2,  // root type: map, 8 bits
      1,       // root width
  };
}

TEST_F(ParamParsing, MalformedBlobsAreRefusedNamingTheOperation) {
  const auto valid = uintMap({{"buf_size", 270000}, {"scale", 2}});
  // Changes one byte counted from the end, where 1 is the last byte; fromEnd must lie between 1
  // and the blob's size. This blob ends with its root offset, root type and root width, so 3, 2
  // and 1 pick those. An offset of 0xF0 points 240 bytes back, before the blob's start.
  auto withByte = [&](size_t fromEnd, uint8_t value) {
    auto b = valid;
    b[b.size() - fromEnd] = value;
    return b;
  };
  std::vector<uint8_t> tooDeep = flexBlob([](flexbuffers::Builder& b) {
    std::function<void(int)> nest = [&](int depth) {
      b.Vector([&] {
        if (depth > 0) nest(depth - 1);
      });
    };
    // Makes 101 nested vectors. The bytes are properly built, so depth alone is the reason for
    // refusal.
    nest(100);
  });
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
  } cases[] = {
      {"two bytes", {0x00, 0x01}},
      {"first half", std::vector<uint8_t>(valid.begin(), valid.begin() + valid.size() / 2)},
      {"root width 3", withByte(1, 3)},
      {"root width 0", withByte(1, 0)},
      {"root type out of range", withByte(2, 0xFF)},
      {"root offset past the start", withByte(3, 0xF0)},
      {"vectors nested 100 deep", tooDeep},
      {"unterminated key", unterminatedKeyBlob()},
  };
  // Guards the premise of the last row: the library accepts this blob, so its refusal below must
  // come from the executer's own check on keys.
  ASSERT_TRUE(flexbuffers::VerifyBuffer(unterminatedKeyBlob().data(), unterminatedKeyBlob().size()))
      << "the library's verifier now refuses unterminated keys itself";
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty row would become a null blob, which reads as an empty map with result 0 and so
    // would not test a refusal.
    ASSERT_FALSE(c.blob.empty());
    log.clear();
    EXPECT_EQ(parse("DSP_PRE_BGR_TO_BGRX", c.blob).result, 1);
    const auto msgs = lines();
    // Entry line, refusal and closing failure are at least three lines. This also keeps the index
    // size() - 2 below in range and apart from the first line.
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], kLine("parsePreDspIv3", 458, "+\n"));
    // The refusal is the line just before the closing failure; other lines may come between it and
    // the entry line. It is matched by pieces, so its source line number is not pinned as those of
    // its neighbours are.
    const std::string refusal = msgs[msgs.size() - 2];
    EXPECT_NE(refusal.find("parsePreDspIv3:"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("Invalid parameter blob of DSP_PRE_BGR_TO_BGRX (" +
                           std::to_string(c.blob.size()) + " bytes)\n"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(msgs.back(), kLine("generateCustomKernelInfo", 446,
                                 "Fail to parse kernel(DSP_PRE_BGR_TO_BGRX)\n"));
  }
}

// Every prefix and every single-byte change of a valid blob is either refused
// or read; under ASan this shows no read leaves the blob.
TEST_F(ParamParsing, DamagedBlobsNeverReadOutsideTheBlob) {
  // Mixes an integer, a float, a string and a nested vector, so that damage can hit the different
  // ways a value is stored and converted.
  const auto valid = flexBlob([](flexbuffers::Builder& b) {
    b.Map([&] {
      b.UInt("buf_size", 1001);
      b.Double("frac_len", 3.0);
      b.String("n_iter", "7");
      b.Vector("x", [&] { b.UInt(1); });
    });
  });
  // Starts at 1 because an empty prefix would count as an absent blob, and stops short of the full
  // length, which is checked at the end.
  for (size_t n = 1; n < valid.size(); ++n) {
    const int r =
        parse("DSP_POST_DEQUANT_SOFTMAX", std::vector<uint8_t>(valid.begin(), valid.begin() + n))
            .result;
    // Either outcome is fine, since a damaged blob may still be well formed. What matters is that
    // the call returns one of its two results.
    EXPECT_TRUE(r == 0 || r == 1);
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    // Covers zero, the smallest step, the largest value without the top bit, and all bits set.
    // Where a byte already has the value, the blob is unchanged and simply reads.
    for (uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      auto b = valid;
      b[i] = v;
      const int r = parse("DSP_POST_DEQUANT_SOFTMAX", b).result;
      EXPECT_TRUE(r == 0 || r == 1);
    }
  }
  // Proves that the undamaged blob really is readable: the string "7" becomes 7 and the float 3.0
  // becomes 3. Without this, the loops would also pass if everything were refused.
  EXPECT_EQ(parse("DSP_POST_DEQUANT_SOFTMAX", valid).words, (std::vector<uint32_t>{7, 1001, 3}));
}

// `bytes` placed at the very end of a readable page, followed by a page that
// cannot be touched: a read past them faults at once, in every build.
class GuardedBytes {
 public:
  // Holds at most one page of bytes. The page size is asked of the system because it varies, and
  // mprotect needs an address aligned to it.
  explicit GuardedBytes(const std::vector<uint8_t>& bytes)
      : mPage(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    mBase = mmap(nullptr, 2 * mPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mBase, MAP_FAILED);
    EXPECT_LE(bytes.size(), mPage);
    EXPECT_EQ(0, mprotect(static_cast<uint8_t*>(mBase) + mPage, mPage, PROT_NONE));
    // Counts back from the page boundary so that the last byte touches it. With 4096-byte pages,
    // 40 bytes would start at offset 4056.
    mData = static_cast<uint8_t*>(mBase) + mPage - bytes.size();
    memcpy(mData, bytes.data(), bytes.size());
  }
  // Unmaps both pages, the untouchable one included. Pointers obtained from data() are dead after
  // this.
  ~GuardedBytes() { munmap(mBase, 2 * mPage); }
  // A copy would unmap the same pages a second time.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  uint8_t* data() const { return mData; }

 private:
  size_t mPage;
  void* mBase = nullptr;
  uint8_t* mData = nullptr;
};

// The host model's blob length is outside input: a length above the bound
// with only a short blob behind it is refused without a byte past the blob
// being read (the page behind it faults), and so is the same short blob with
// a length that wraps when one is added.
TEST_F(ParamParsing, BlobLengthAboveTheBoundIsRefusedUnread) {
  const std::vector<uint8_t> valid = uintMap({{"buf_size", 270000}});
  GuardedBytes guarded(valid);
  // Besides lengths just over and well over the bound, these catch arithmetic slips: 2^32 plus the
  // real size looks correct when cut to 32 bits, and UINT64_MAX becomes 0 when one is added.
  const uint64_t lengths[] = {
      ud::dsp::kMaxParamBlobLength + 1,
      ud::dsp::kMaxParamBlobLength * 2,
      (uint64_t{1} << 32) + valid.size(),
      UINT64_MAX,
  };
  for (uint64_t length : lengths) {
    SCOPED_TRACE(length);
    for (const char* name : {"DSP_PRE_BGR_TO_BGRX", "DSP_POST_DEQUANT_SOFTMAX", "DSP_DETECTION"}) {
      SCOPED_TRACE(name);
      // Three inputs and one output satisfy all three kernels, detection included, so the length
      // is the only ground for refusal.
      CustomOp op(name, {}, 3, 1);
      // The blob is borrowed from guarded, which outlives op; CustomOp's own blob stays empty.
      op.op.paramBlob = guarded.data();
      op.op.paramBlobLength = length;
      log.clear();
      EXPECT_EQ(exec->openKernelWithOp(3, 4, op.get()), nullptr);
      // Exactly one refusal, printing the full 64-bit length as it was passed and not a shortened
      // one.
      EXPECT_EQ(log.countContaining("Invalid parameter blob of " + std::string(name) + " (" +
                                    std::to_string(length) + " bytes)\n"),
                1u);
      EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "generateCustomKernelInfo", 446,
                             "Fail to parse kernel(" + std::string(name) + ")\n"));
    }
  }
  // The same bytes with their own length are read.
  CustomOp op("DSP_PRE_BGR_TO_BGRX", {});
  op.op.paramBlob = guarded.data();
  // The counterpart to the refusals: the blob ends right at the untouchable page, so reading it
  // with its true length also shows that a normal parse does not run past the end.
  op.op.paramBlobLength = valid.size();
  InfoPtr info(new _dsp_custom_kernel_info());
  ASSERT_EQ(exec->generateCustomKernelInfo(3, 4, op.get(), info.get()), 0);
  EXPECT_EQ(info->inSize[0], 270000);
}

TEST_F(ParamParsing, OperationsWithTooFewOperandsAreRefused) {
  struct Case {
    const char* name;
    // Unsigned here but held as signed 32-bit counts in the record, where 0x80000000 is negative
    // and 0xFFFFFFFF is -1. Such counts are refused like ones that are too small.
    uint32_t numIn, numOut;
  } cases[] = {
      {"DSP_DETECTION", 2, 1},
      {"DSP_DETECTION", 3, 0},
      {"DSP_PRE_BGR_TO_BGRX", 0, 1},
      {"DSP_PRE_BGR_TO_BGRX_DIV_1M", 1, 0},
      {"DSP_POST_DEQUANT_SOFTMAX", 0, 0},
      {"DSP_POST_DEQUANT_SOFTMAX", 0x80000000u, 1},
      {"DSP_DETECTION", 3, 0xFFFFFFFFu},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.numIn) + "/" +
                 std::to_string(c.numOut));
    log.clear();
    // The blob itself is readable for every kernel in the table, which leaves the operand counts
    // as the reason for refusal.
    CustomOp op(c.name, uintMap({{"buf_size", 9}}), c.numIn, c.numOut);
    EXPECT_EQ(exec->openKernelWithOp(1, 2, op.get()), nullptr);
    EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "generateCustomKernelInfo", 446,
                           "Fail to parse kernel(" + std::string(c.name) + ")\n"));
    // This line prints the two ids in reverse: the call passes 1 and then 2, and the log shows
    // (2,1).
    EXPECT_TRUE(loggedLine(log, ANDROID_LOG_ERROR, kModule, "openKernelWithOp", 171,
                           "OpenKernel Fail.(2,1)\n"));
    EXPECT_EQ(log.countContaining("needs at least"), 1u);
  }
}

// The name differs from a supported one only in the case of its last letter, so the lookup has to
// compare case.
TEST_F(ParamParsing, UnsupportedNameLeavesTheRecordUntouched) {
  CustomOp op("DSP_PRE_BGR_TO_BGRx", uintMap({{"buf_size", 9}}));
  _dsp_custom_kernel_info info{};
  // A marker: if the record were filled in before the name was checked, this would become 2, the
  // id passed below.
  info.opId = 77;
  EXPECT_EQ(exec->generateCustomKernelInfo(1, 2, op.get(), &info), 1);
  EXPECT_EQ(info.opId, 77);
  // Null arrays mean nothing was allocated for the refused name, which is why a plain local record
  // without InfoPtr will do here.
  EXPECT_EQ(info.inSize, nullptr);
  EXPECT_EQ(info.params, nullptr);
  // The whole log is this one line, with no parser's "+" line, so the name is rejected before any
  // parser starts.
  EXPECT_EQ(lines(), std::vector<std::string>{kLine("generateCustomKernelInfo", 438,
                                                    "No kernel exists. (DSP_PRE_BGR_TO_BGRx)\n")});
}

TEST_F(ParamParsing, ParsersLogTheirValues) {
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    uint32_t numIn;
    // The full sequence with source line numbers, so moving a log statement in the executer means
    // updating these. For post, 17 rounds up to an input of 32 and gives an output of 17 x 4 = 68.
    // For detection, a keep_top_k of 0xFFFFFFFF is printed as a signed number, -1.
    std::vector<std::string> expected;
  } cases[] = {
      {"DSP_PRE_BGR_TO_BGRX",
       uintMap({{"reserved", 1},
                {"buf_size", 12},
                {"fraction", 3},
                {"scale", 4},
                {"meanB", 5},
                {"meanG", 6},
                {"meanR", 7}}),
       1,
       {kLine("parsePreDspIv3", 458, "+\n"),
        kLine("parsePreDspIv3", 494,
              "reserved:1, bufSize:12, fracLen:3 scale:4, mean(5,6,7), in:12, out:16\n"),
        kLine("parsePreDspIv3", 495, "-\n"),
        kLine("generateCustomKernelInfo", 450, "Generate info for DSP_PRE_BGR_TO_BGRX\n")}},
      {"DSP_POST_DEQUANT_SOFTMAX",
       uintMap({{"n_iter", 2}, {"buf_size", 17}, {"frac_len", 5}}),
       1,
       {kLine("parsePostDspIv3", 500, "+\n"),
        kLine("parsePostDspIv3", 531, "nIter:2, bufSize:17, fracLen:5, in:32, out:68\n"),
        kLine("parsePostDspIv3", 532, "-\n"),
        kLine("generateCustomKernelInfo", 450, "Generate info for DSP_POST_DEQUANT_SOFTMAX\n")}},
      {"DSP_DETECTION",
       uintMap({{"num_classes", 91}, {"keep_top_k", 0xFFFFFFFFu}}),
       3,
       {kLine("parseDspDetection", 539, "+\n"),
        kLine("parseDspDetection", 551, " loc_fraction : 0\n"),
        kLine("parseDspDetection", 551, " num_classes : 91\n"),
        kLine("parseDspDetection", 551, " share_location : 0\n"),
        kLine("parseDspDetection", 551, " bg_label_id : 0\n"),
        kLine("parseDspDetection", 551, " nms_threshold : 0\n"),
        kLine("parseDspDetection", 551, " nms_top_k : 0\n"),
        kLine("parseDspDetection", 551, " code_type : 0\n"),
        kLine("parseDspDetection", 551, " keep_top_k : -1\n"),
        kLine("parseDspDetection", 551, " confidence_threshold : 0\n"),
        kLine("parseDspDetection", 593, "-\n"),
        kLine("generateCustomKernelInfo", 450, "Generate info for DSP_DETECTION\n")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    ASSERT_EQ(parse(c.name, c.blob, c.numIn).result, 0);
    // Compares the complete list, so an extra, missing or reordered line fails as well as a wrong
    // value.
    EXPECT_EQ(lines(), c.expected);
  }
}

}  // namespace
}  // namespace test
}  // namespace tulo
