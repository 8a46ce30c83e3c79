// --model FILE.json: a host model described in JSON (format in README.md,
// "The model runner"). Every field is checked; an error names the file, the
// field (a JSON pointer such as /operands/2/size) and the reason.
#pragma once

#include <string>

#include "tools/run/model.h"

namespace tulo {
namespace run {

// Largest model JSON file read.
constexpr uint64_t kMaxJsonBytes = 4u << 20;

// Reads `path` into `spec`, with the package it names (a path relative to
// the JSON file's folder) checked by the package inspector and matched with
// the DSP operation's operands. False with a one-line reason in `why`.
bool readModelJson(const std::string& path, ModelSpec* spec, std::string* why);

}  // namespace run
}  // namespace tulo
