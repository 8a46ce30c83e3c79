/*
 * Turns the JSON description of a host model into a ModelSpec, or into a one-line reason why it
 * can't. readModelJson parses the text and passes the tree through a Reader in a fixed order: the
 * top-level keys and numbers, the operands, the operations, then the flow of operands between
 * operations. The later stages look things up in what the earlier ones stored: the operations
 * resolve ids against the operands, and the check of the DSP package also needs the shared memory
 * size and the operation just added. The chain stops at the first check that fails. The result
 * grows in a local ModelSpec, so the caller's own is replaced only after the whole chain has
 * passed.
 */
#include "tools/run/model_json.h"

#include <flatbuffers/flexbuffers.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "tools/common/tool_support.h"
#include "tools/run/package_model.h"

namespace tulo {
namespace run {

namespace {

using nlohmann::json;

// The checks of one file. Every check that fails records the first error
// and returns false, so a caller only passes the result on.
class Reader {
 public:
  explicit Reader(const std::string& path) : kPath(path) {}

  // An empty pointer stands for the root of the document and is printed as "/". A missing size in
  // the third operand of m.json reads "m.json: /operands/2/size: missing".
  bool fail(const std::string& pointer, const std::string& reason) {
    if (mError.empty()) mError = kPath + ": " + (pointer.empty() ? "/" : pointer) + ": " + reason;
    return false;
  }
  const std::string& error() const { return mError; }

  // The non-empty array `key` of `root` with at most `max` `items`; null,
  // with the error, otherwise.
  const json* arrayOf(const json& root, const char* key, size_t max, const char* items) {
    // The result points into `root`, so it is valid only while that tree lives unchanged. `items`
    // is just the plural noun for the error text.
    const std::string at = std::string("/") + key;
    auto it = root.find(key);
    if (it == root.end()) {
      fail(at, "missing");
    } else if (!it->is_array() || it->empty()) {
      fail(at, "must be a non-empty array");
    } else if (it->size() > max) {
      fail(at, "more than " + std::to_string(max) + " " + items);
    } else {
      return &*it;
    }
    return nullptr;
  }

  // Checks that `v` is an object and has no key outside `keys`, so a misspelt optional field is an
  // error instead of being silently ignored. It does not ask for any key to be present; callers
  // test the required ones themselves. At the root `at` is empty, which gives pointers such as
  // /modle_id.
  bool object(const json& v, const std::string& at, const std::set<std::string>& keys) {
    if (!v.is_object()) return fail(at, "must be an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (keys.count(it.key()) == 0) {
        std::string known;
        for (const std::string& k : keys) known += (known.empty() ? "" : ", ") + k;
        return fail(at + "/" + it.key(), "unknown field (known here: " + known + ")");
      }
    }
    return true;
  }

  // Writes `out` only on success; both bounds are inclusive. The parser stores a plain
  // non-negative integer as unsigned, so -1, 1.0 and 1e3 all fail the type test, and so does an
  // integer too large for 64 bits, which the parser keeps as a floating-point number.
  bool unsignedValue(const json& v, const std::string& at, uint64_t min, uint64_t max,
                     uint64_t* out) {
    if (!v.is_number_unsigned()) {
      return fail(at, "must be a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max));
    }
    const uint64_t x = v.get<uint64_t>();
    if (x < min || x > max) {
      return fail(at, std::to_string(x) + " is outside " + std::to_string(min) + " to " +
                          std::to_string(max));
    }
    *out = x;
    return true;
  }

  // An optional unsigned field of `parent`.
  bool optionalUnsigned(const json& parent, const char* key, const std::string& at, uint64_t min,
                        uint64_t max, uint64_t* out) {
    auto it = parent.find(key);
    // An absent field is a success that leaves `out` alone, so the caller sets its default there
    // beforehand. A field that is present, null included, has to pass the full check.
    return it == parent.end() || unsignedValue(*it, at + "/" + key, min, max, out);
  }

  bool text(const json& v, const std::string& at, size_t maxLength, std::string* out) {
    if (!v.is_string()) return fail(at, "must be a string");
    const std::string s = v.get<std::string>();
    // The length is that of the UTF-8 bytes: "é" counts as two.
    if (s.empty() || s.size() > maxLength) {
      return fail(at, "must have 1 to " + std::to_string(maxLength) + " characters");
    }
    if (s.find('\0') != std::string::npos) return fail(at, "holds a NUL character");
    *out = s;
    return true;
  }

  // Reads a list of operand ids and appends them to `out` in the order written. The ids are
  // resolved against spec.operands, so the operands must have been read before. On failure `out`
  // may already hold the ids ahead of the bad one; callers then give up the whole result. The same
  // checks serve an operation's lists and the model's own /inputs and /outputs.
  bool operandList(const json& v, const std::string& at, const ModelSpec& spec, bool allowEmpty,
                   std::vector<int>* out) {
    if (!v.is_array()) return fail(at, "must be an array of operand ids");
    if (v.size() > kMaxOperationOperands) {
      return fail(at, "more than " + std::to_string(kMaxOperationOperands) + " operands");
    }
    if (v.empty() && !allowEmpty) return fail(at, "must name at least one operand");
    std::set<int> seen;
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string item = at + "/" + std::to_string(i);
      uint64_t id = 0;
      if (!unsignedValue(v[i], item, 0, kMaxOperandId, &id)) return false;
      if (spec.operand(static_cast<int>(id)) == nullptr) {
        return fail(item, "operand " + std::to_string(id) + " is not in /operands");
      }
      // insert() reports false in `second` when the id is in the set already, so [3, 5, 3] fails
      // at index 2. flow() relies on lists without repeats when it compares them as sorted
      // vectors.
      if (!seen.insert(static_cast<int>(id)).second) {
        return fail(item, "operand " + std::to_string(id) + " is named twice");
      }
      out->push_back(static_cast<int>(id));
    }
    return true;
  }

  bool operands(const json& root, ModelSpec* spec);
  bool operations(const json& root, ModelSpec* spec);
  bool params(const json& v, const std::string& at, std::vector<uint8_t>* out);
  bool package(const json& op, const std::string& at, ModelSpec* spec);
  bool flow(const json& root, ModelSpec* spec);

 private:
  // Begins each error message, and its folder is the base for a relative package path.
  const std::string kPath;
  std::string mError;
};

// Reads /operands into spec->operands. Names and ids must each be unique, and error pointers use
// the position in the JSON array, not the position in the sorted result.
bool Reader::operands(const json& root, ModelSpec* spec) {
  const json* found = arrayOf(root, "operands", kMaxOperands, "operands");
  if (found == nullptr) return false;
  const json& list = *found;
  std::set<std::string> names;
  uint64_t total = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = "/operands/" + std::to_string(i);
    const json& o = list[i];
    if (!object(o, at, {"id", "name", "size", "shape"})) return false;
    OperandSpec operand;
    uint64_t id = 0, size = 0;
    // The lookup comes first because operator[] on a const json has undefined behaviour for a key
    // that isn't there.
    if (!o.contains("id")) return fail(at + "/id", "missing");
    if (!unsignedValue(o["id"], at + "/id", 0, kMaxOperandId, &id)) return false;
    if (!o.contains("name")) return fail(at + "/name", "missing");
    if (!text(o["name"], at + "/name", kMaxNameLength, &operand.name)) return false;
    if (!validOperandName(operand.name)) {
      return fail(at + "/name", "\"" + operand.name +
                                    "\" is not a name the runner takes: letters, digits, _ - "
                                    "and . (not first), and not DSP_BINARY or DSP_NAME, "
                                    "which the runner makes");
    }
    if (!names.insert(operand.name).second) {
      return fail(at + "/name", "\"" + operand.name + "\" names an earlier operand too");
    }
    if (!o.contains("size")) return fail(at + "/size", "missing");
    if (!unsignedValue(o["size"], at + "/size", 1, kMaxOperandBytes, &size)) return false;
    // The limit is tested after each addition, so the sum is never more than one operand above
    // kMaxModelBytes, and the error points at the operand that crossed the limit.
    total += size;
    if (total > kMaxModelBytes) {
      return fail(at + "/size", "the operands so far hold more than " +
                                    std::to_string(kMaxModelBytes) + " bytes");
    }
    operand.id = static_cast<int>(id);
    operand.size = static_cast<uint32_t>(size);
    // Without a shape the operand is one flat row of bytes: a size of 1000 gives [1, 1, 1, 1000].
    operand.shape = TuloShape{1, 1, 1, static_cast<int32_t>(size)};
    if (o.contains("shape")) {
      const json& s = o["shape"];
      if (!s.is_array() || s.size() != 4) return fail(at + "/shape", "must be [n, c, h, w]");
      int32_t dims[4];
      for (size_t d = 0; d < 4; ++d) {
        uint64_t v = 0;
        // The upper bound INT32_MAX makes the cast to int32_t below keep the value. Zero is
        // accepted as a dimension.
        if (!unsignedValue(s[d], at + "/shape/" + std::to_string(d), 0, INT32_MAX, &v)) {
          return false;
        }
        dims[d] = static_cast<int32_t>(v);
      }
      operand.shape = TuloShape{dims[0], dims[1], dims[2], dims[3]};
    }
    if (spec->operand(operand.id) != nullptr) {
      return fail(at + "/id", "operand " + std::to_string(id) + " is defined twice");
    }
    // Inserting at the lower bound keeps the operands in ascending order of id, whatever the order
    // in the file: ids 5, 2, 9 end up as 2, 5, 9. The test above has ruled out an equal id, so the
    // order is strict.
    auto pos = std::lower_bound(spec->operands.begin(), spec->operands.end(), operand.id,
                                [](const OperandSpec& a, int v) { return a.id < v; });
    spec->operands.insert(pos, operand);
  }
  return true;
}

// Encodes the name and number pairs of a custom operation as a FlexBuffers map. An empty object
// still gives a buffer, one that holds an empty map, whereas an operation without "params" keeps
// an empty vector.
bool Reader::params(const json& v, const std::string& at, std::vector<uint8_t>* out) {
  if (!v.is_object()) return fail(at, "must be an object of name: unsigned number");
  if (v.size() > kMaxParams) {
    return fail(at, "more than " + std::to_string(kMaxParams) + " parameters");
  }
  // The pairs are gathered and checked first, so the builder below runs only on good input and
  // needs no error path inside its callback. A JSON object holds each key once, so no name
  // repeats.
  std::vector<std::pair<std::string, uint64_t>> entries;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string key = it.key();
    // The name is handed to the builder as a C string, so a NUL inside would cut it short and
    // could make two different names equal.
    if (key.empty() || key.size() > kMaxNameLength || key.find('\0') != std::string::npos) {
      return fail(at + "/" + key,
                  "a parameter name has 1 to " + std::to_string(kMaxNameLength) + " characters");
    }
    uint64_t value = 0;
    if (!unsignedValue(it.value(), at + "/" + key, 0, UINT64_MAX, &value)) return false;
    entries.emplace_back(key, value);
  }
  flexbuffers::Builder fbb;
  fbb.Map([&] {
    for (const auto& e : entries) fbb.UInt(e.first.c_str(), e.second);
  });
  // The buffer is complete only after Finish(), which writes the root; GetBuffer() must come after
  // it.
  fbb.Finish();
  *out = fbb.GetBuffer();
  return true;
}

// Loads the package of the DSP operation and matches its entries with that operation's operands.
// The operation must already be the last one in spec->operations, with its inputs and outputs
// filled in, and spec->sharedMemory must be set.
bool Reader::package(const json& op, const std::string& at, ModelSpec* spec) {
  if (!op.contains("package")) return fail(at + "/package", "missing (the DSP model package)");
  std::string file;
  if (!text(op["package"], at + "/package", 4096, &file)) return false;
  // A relative path counts from the folder of the JSON file, not from the working directory.
  spec->packagePath = tools::resolveFrom(tools::folderOf(kPath), file);
  // The default name is the part after the last slash, extension included: "pkg/net.bin" finds the
  // slash at 3 and takes everything from 4, "net.bin". It is cut to the limit that "dsp_name" has
  // to keep, and a given "dsp_name" replaces it.
  std::string stem = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
  if (stem.size() > kMaxNameLength) stem.resize(kMaxNameLength);
  spec->dspName = stem;
  if (op.contains("dsp_name") &&
      !text(op["dsp_name"], at + "/dsp_name", kMaxNameLength, &spec->dspName)) {
    return false;
  }
  ud::dsp::PackageInspection inspection;
  std::string why;
  if (!readPackage(spec->packagePath, &spec->package, &inspection, &why)) {
    return fail(at + "/package", why);
  }
  // The package binds a request's buffers by operand id and size: each of
  // its IN and OUT entries must be a feature map of this operation.
  const OperationSpec& dsp = spec->operations.back();
  // Compares the entries with the ids in both directions. The first loop refuses an entry whose
  // operand is not in the list or differs in size; the second refuses a listed operand that no
  // entry binds. With ids 1 and 2, entries for 1 and 3 fail on 3 in the first loop, while an entry
  // for 1 alone fails on 2 in the second.
  auto match = [&](const std::vector<ud::dsp::PackageOperand>& entries,
                   const std::vector<int>& ids, const char* field) {
    for (const ud::dsp::PackageOperand& e : entries) {
      const std::string where = at + "/" + field;
      if (std::find(ids.begin(), ids.end(), e.operand) == ids.end()) {
        return fail(where, "the package binds operand " + std::to_string(e.operand) +
                               " (entry[" + std::to_string(e.entry) + "]), which is not one of them");
      }
      // The id was found in `ids`, and operandList() let in only ids that have an operand, so the
      // pointer is not null here.
      const OperandSpec* o = spec->operand(e.operand);
      if (o->size != e.size) {
        return fail(where, "operand " + std::to_string(e.operand) + " has " +
                               std::to_string(o->size) + " bytes, the package's entry[" +
                               std::to_string(e.entry) + "] " + std::to_string(e.size));
      }
    }
    for (int id : ids) {
      auto same = [id](const ud::dsp::PackageOperand& e) { return e.operand == id; };
      if (std::none_of(entries.begin(), entries.end(), same)) {
        return fail(at + "/" + field, "operand " + std::to_string(id) +
                                          " is not bound by any entry of the package");
      }
    }
    return true;
  };
  if (!match(inspection.inputs, dsp.inputs, "inputs") ||
      !match(inspection.outputs, dsp.outputs, "outputs")) {
    return false;
  }
  // A negative sharedEntry skips the comparison. Otherwise the sizes must be equal; a larger
  // /shared_memory is refused as well. Since the field defaults to 0, a model that leaves it out
  // fails here when the package asks for a non-zero size.
  if (inspection.sharedEntry >= 0 && spec->sharedMemory != inspection.sharedSize) {
    return fail("/shared_memory", "the package's entry[" + std::to_string(inspection.sharedEntry) +
                                      "] asks for exactly " +
                                      std::to_string(inspection.sharedSize) + " bytes");
  }
  return true;
}

// Reads /operations in file order, which is also the order that flow() takes as the order of
// execution. Exactly one operation must be named DSP; the others must be custom operations that
// the driver knows.
bool Reader::operations(const json& root, ModelSpec* spec) {
  const json* found = arrayOf(root, "operations", kMaxOperations, "operations");
  if (found == nullptr) return false;
  const json& list = *found;
  // Index of the DSP operation, or -1 while none has been seen. It serves to refuse a second one
  // and, after the loop, to notice that there was none.
  int dspAt = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = "/operations/" + std::to_string(i);
    const json& o = list[i];
    // The allowed keys depend on the name, so the type and the name are checked before object()
    // can test the keys: "package" is accepted for DSP only, "params" for the others only.
    if (!o.is_object()) return fail(at, "must be an object");
    if (!o.contains("name")) return fail(at + "/name", "missing");
    OperationSpec op;
    if (!text(o["name"], at + "/name", kMaxNameLength, &op.name)) return false;
    const bool dsp = op.name == "DSP";
    if (dsp) {
      if (dspAt >= 0) return fail(at + "/name", "a second DSP operation (the first is /operations/" +
                                                    std::to_string(dspAt) + ")");
      if (!object(o, at, {"name", "package", "dsp_name", "inputs", "outputs"})) return false;
      dspAt = static_cast<int>(i);
    } else {
      if (!isCustomOperation(op.name)) {
        return fail(at + "/name", "\"" + op.name + "\" is neither DSP nor a custom operation the "
                                  "driver runs (" + customOperationNames() + ")");
      }
      if (!object(o, at, {"name", "inputs", "outputs", "params"})) return false;
    }
    if (!o.contains("inputs")) return fail(at + "/inputs", "missing");
    if (!o.contains("outputs")) return fail(at + "/outputs", "missing");
    // Only the DSP operation may have an empty input list; outputs are required of both kinds.
    if (!operandList(o["inputs"], at + "/inputs", *spec, dsp, &op.inputs) ||
        !operandList(o["outputs"], at + "/outputs", *spec, false, &op.outputs)) {
      return false;
    }
    if (dsp) {
      // The driver hands the DSP only the inputs named IFM* or Tensor* and the
      // outputs named Tensor*.
      for (size_t k = 0; k < op.inputs.size(); ++k) {
        const std::string& name = spec->operand(op.inputs[k])->name;
        // compare() looks at no more than the first 3 or 6 characters, and a shorter name such as
        // "IF" simply compares unequal. The prefix is case-sensitive: "IFM0" passes, "ifm0" does
        // not.
        if (name.compare(0, 3, "IFM") != 0 && name.compare(0, 6, "Tensor") != 0) {
          return fail(at + "/inputs/" + std::to_string(k),
                      "the DSP operation's inputs must be named IFM... or Tensor... (the driver "
                      "passes no other to the DSP), not \"" + name + "\"");
        }
      }
      for (size_t k = 0; k < op.outputs.size(); ++k) {
        const std::string& name = spec->operand(op.outputs[k])->name;
        if (name.compare(0, 6, "Tensor") != 0) {
          return fail(at + "/outputs/" + std::to_string(k),
                      "the DSP operation's outputs must be named Tensor... (the driver passes no "
                      "other to the DSP), not \"" + name + "\"");
        }
      }
      // The operation is added before package() is called, because package() takes it from
      // spec->operations.back(). After the move `op` must not be read again.
      spec->operations.push_back(std::move(op));
      if (!package(o, at, spec)) return false;
    } else {
      if (o.contains("params") && !params(o["params"], at + "/params", &op.params)) return false;
      spec->operations.push_back(std::move(op));
    }
  }
  if (dspAt < 0) return fail("/operations", "no operation is named DSP");
  return true;
}

// The sub-task's inputs and outputs, and the order in which the operations
// use the operands.
bool Reader::flow(const json& root, ModelSpec* spec) {
  // Each operand may have one writer at most. The map is filled for all operations before any
  // input is looked at; otherwise an operand written by a later operation would pass for an input
  // of the model. For operation 0 reading 0 and writing 1, and operation 1 reading 1 and writing
  // 2, it holds 1 -> 0 and 2 -> 1.
  std::map<int, size_t> producer;  // operand id -> operation index
  for (size_t i = 0; i < spec->operations.size(); ++i) {
    const OperationSpec& op = spec->operations[i];
    const std::string at = "/operations/" + std::to_string(i);
    for (size_t k = 0; k < op.outputs.size(); ++k) {
      if (std::find(op.inputs.begin(), op.inputs.end(), op.outputs[k]) != op.inputs.end()) {
        return fail(at + "/outputs/" + std::to_string(k),
                    "operand " + std::to_string(op.outputs[k]) + " is an input of this operation too");
      }
      auto taken = producer.emplace(op.outputs[k], i);
      if (!taken.second) {
        return fail(at + "/outputs/" + std::to_string(k),
                    "operand " + std::to_string(op.outputs[k]) + " is written by /operations/" +
                        std::to_string(taken.first->second) + " already");
      }
    }
  }
  // In that example operand 0 has no writer and becomes the model's input, 0 and 1 are consumed,
  // and 2, written but never read, becomes the result. The defaults follow the order of first use
  // for the inputs and the order of writing for the results.
  std::vector<int> inputs, results;
  std::set<int> consumed;
  for (size_t i = 0; i < spec->operations.size(); ++i) {
    const OperationSpec& op = spec->operations[i];
    for (size_t k = 0; k < op.inputs.size(); ++k) {
      const int id = op.inputs[k];
      consumed.insert(id);
      auto p = producer.find(id);
      if (p == producer.end()) {
        if (std::find(inputs.begin(), inputs.end(), id) == inputs.end()) inputs.push_back(id);
      } else if (p->second > i) {
        return fail("/operations/" + std::to_string(i) + "/inputs/" + std::to_string(k),
                    "operand " + std::to_string(id) + " is written only later, by /operations/" +
                        std::to_string(p->second));
      }
    }
  }
  for (const OperationSpec& op : spec->operations) {
    for (int id : op.outputs) {
      if (consumed.count(id) == 0) results.push_back(id);
    }
  }
  spec->inputs = inputs;
  spec->outputs = results;
  // "inputs" can only reorder what was derived, since leaving one out would run the model without
  // data for it. Neither list has repeats, so equal sorted copies mean the same set. An empty list
  // is allowed and matches a model that needs no input.
  if (root.contains("inputs")) {
    std::vector<int> order;
    if (!operandList(root["inputs"], "/inputs", *spec, true, &order)) return false;
    std::vector<int> a = order, b = inputs;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) {
      std::string list;
      for (int id : inputs) list += (list.empty() ? "" : ", ") + std::to_string(id);
      return fail("/inputs", "must list exactly the operands no operation writes (" + list +
                                 "), in any order");
    }
    spec->inputs = order;
  }
  // "outputs" is a free choice among the written operands: it may leave out a result or add an
  // intermediate operand that a later operation reads as well.
  if (root.contains("outputs")) {
    std::vector<int> chosen;
    if (!operandList(root["outputs"], "/outputs", *spec, false, &chosen)) return false;
    for (size_t k = 0; k < chosen.size(); ++k) {
      if (producer.count(chosen[k]) == 0) {
        return fail("/outputs/" + std::to_string(k),
                    "operand " + std::to_string(chosen[k]) + " is written by no operation");
      }
    }
    spec->outputs = chosen;
  }
  if (spec->outputs.empty()) return fail("/outputs", "the model gives back no result");
  // An operand that is neither read nor written is refused, which catches a wrong id in an
  // operation's list that left the intended operand unused.
  for (const OperandSpec& o : spec->operands) {
    if (consumed.count(o.id) == 0 && producer.count(o.id) == 0) {
      return fail("/operands", "operand " + std::to_string(o.id) + " (" + o.name +
                                   ") is used by no operation");
    }
  }
  return true;
}

}  // namespace

bool readModelJson(const std::string& path, ModelSpec* spec, std::string* why) {
  std::vector<uint8_t> bytes;
  if (!tools::readFile(path, kMaxJsonBytes, &bytes, why)) return false;
  // The parser reports errors by exception; none leaves this function.
  json root;
  try {
    root = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    // The library's messages begin with a tag such as "[json.exception.parse_error.101] ". The
    // text after the first "] " is kept, and a message without a leading bracket stays whole.
    std::string what = e.what();
    const size_t close = what.find("] ");
    if (what.compare(0, 1, "[") == 0 && close != std::string::npos) what = what.substr(close + 2);
    *why = path + ": not valid JSON: " + what;
    return false;
  }
  Reader r(path);
  ModelSpec s;
  s.source = path;
  // These are the values for absent fields: both ids are 1, the mode and the shared memory 0.
  uint64_t modelId = 1, subTaskId = 1, mode = 0, shared = 0;
  // The && chain fixes the order and ends at the first failure. The shared memory size is copied
  // into `s` in the middle, by a comma expression, because operations() compares it with the
  // package before the other numbers are stored.
  const bool ok =
      r.object(root, "", {"model_id", "sub_task_id", "mode", "shared_memory", "operands",
                          "operations", "inputs", "outputs"}) &&
      r.optionalUnsigned(root, "model_id", "", 0, UINT32_MAX, &modelId) &&
      r.optionalUnsigned(root, "sub_task_id", "", 0, UINT32_MAX, &subTaskId) &&
      r.optionalUnsigned(root, "mode", "", 0, kMaxModelMode, &mode) &&
      r.optionalUnsigned(root, "shared_memory", "", 0, kMaxSharedMemory, &shared) &&
      ((s.sharedMemory = static_cast<uint32_t>(shared)), r.operands(root, &s)) &&
      r.operations(root, &s) && r.flow(root, &s);
  if (!ok) {
    *why = r.error();
    return false;
  }
  // The range checks up to UINT32_MAX make these two casts lossless.
  s.modelId = static_cast<uint32_t>(modelId);
  s.subTaskId = static_cast<uint32_t>(subTaskId);
  s.mode = static_cast<int32_t>(mode);
  *spec = std::move(s);
  return true;
}

}  // namespace run
}  // namespace tulo
