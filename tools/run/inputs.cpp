/*
 * Prepares the bytes for each request's inputs, from a list file or from a fill pattern, and
 * serves them by request number. Both sources end in mFiles; a list also records in mLines which
 * file each input of a line uses. data() tells the two apart by whether mLines is empty, so one of
 * the loaders must have succeeded before it is called.
 */
#include "tools/run/inputs.h"

#include <map>
#include <random>
#include <sstream>

#include "tools/common/tool_support.h"

namespace tulo {
namespace run {

// Stops at the first bad line. Lines before it may already be stored by then, so the object's
// contents are not to be used after a false return.
bool Inputs::readList(const std::string& path, const ModelSpec& spec, std::string* why) {
  std::vector<uint8_t> bytes;
  if (!tools::readFile(path, kMaxListBytes, &bytes, why)) return false;
  const std::string folder = tools::folderOf(path);
  std::map<std::string, size_t> known;  // resolved path -> file index
  uint64_t total = 0;
  std::istringstream text(std::string(bytes.begin(), bytes.end()));
  std::string line;
  size_t lineNo = 0;
  while (std::getline(text, line)) {
    ++lineNo;
    const std::string at = path + ":" + std::to_string(lineNo) + ": ";
    std::istringstream tokens(line);
    std::vector<std::string> words;
    for (std::string w; tokens >> w;) words.push_back(w);
    // Skipped lines still count in lineNo, so messages give the line's real position. A '#' starts
    // a comment only at the beginning of the first word.
    if (words.empty() || words[0][0] == '#') continue;
    if (mLines.size() == kMaxListLines) {
      *why = at + "more than " + std::to_string(kMaxListLines) + " requests";
      return false;
    }
    // Positional, or all name:=path.
    const bool named = words[0].find(":=") != std::string::npos;
    // Slots follow the order of spec.inputs, whatever order a named line uses. An empty slot means
    // no file yet, which is why an empty path is refused below.
    std::vector<std::string> files(spec.inputs.size());
    if (!named) {
      if (words.size() != spec.inputs.size()) {
        *why = at + std::to_string(words.size()) + " files for the model's " +
               std::to_string(spec.inputs.size()) + " inputs";
        return false;
      }
      files = words;
    } else {
      for (const std::string& w : words) {
        const size_t sep = w.find(":=");
        if (sep == std::string::npos) {
          *why = at + "'" + w + "': a line names all its files as name:=path, or none";
          return false;
        }
        // The first ":=" splits the word: "in:=a.bin" gives the name "in" and the path "a.bin".
        const std::string name = w.substr(0, sep);
        size_t k = 0;
        while (k < spec.inputs.size() && spec.operand(spec.inputs[k])->name != name) ++k;
        if (k == spec.inputs.size()) {
          *why = at + "'" + name + "' is not an input of the model";
          return false;
        }
        if (!files[k].empty()) {
          *why = at + "input " + name + " is given twice";
          return false;
        }
        files[k] = w.substr(sep + 2);
        if (files[k].empty()) {
          *why = at + "input " + name + " has no file";
          return false;
        }
      }
      // Catches a named line that leaves out some inputs; duplicates and unknown names were
      // refused above.
      for (size_t k = 0; k < files.size(); ++k) {
        if (files[k].empty()) {
          *why = at + "no file for input " + spec.operand(spec.inputs[k])->name;
          return false;
        }
      }
    }
    std::vector<size_t> indices;
    for (size_t k = 0; k < files.size(); ++k) {
      const OperandSpec& operand = *spec.operand(spec.inputs[k]);
      const std::string file = tools::resolveFrom(folder, files[k]);
      // A file already read is not read again, but its size is compared once more, since this line
      // may give it to an operand of another size.
      auto it = known.find(file);
      if (it == known.end()) {
        std::vector<uint8_t> data;
        std::string readWhy;
        if (!tools::readFile(file, operand.size, &data, &readWhy) || data.size() != operand.size) {
          // This second look at the file only serves the message: either why it cannot be
          // examined, or its size beside the expected one.
          uint64_t size = 0;
          std::string sizeWhy;
          if (!tools::fileSize(file, &size, &sizeWhy)) {
            *why = at + sizeWhy;
          } else {
            *why = at + file + " has " + std::to_string(size) + " bytes, input operand " +
                   std::to_string(operand.id) + " (" + operand.name + ") takes " +
                   std::to_string(operand.size);
          }
          return false;
        }
        // Added on the first read only, so a file named on a thousand lines counts once towards
        // the limit.
        total += data.size();
        if (total > kMaxInputBytes) {
          *why = at + "the list's files hold more than " + std::to_string(kMaxInputBytes) +
                 " bytes";
          return false;
        }
        // The index is the size of mFiles before the push, so the entry must be made first.
        it = known.emplace(file, mFiles.size()).first;
        mFiles.push_back(std::move(data));
      } else if (mFiles[it->second].size() != operand.size) {
        *why = at + file + " has " + std::to_string(mFiles[it->second].size()) +
               " bytes, input operand " + std::to_string(operand.id) + " (" + operand.name +
               ") takes " + std::to_string(operand.size);
        return false;
      }
      indices.push_back(it->second);
    }
    mLines.push_back(std::move(indices));
  }
  if (mLines.empty()) {
    *why = path + ": names no request (one line of input files per request)";
    return false;
  }
  return true;
}

// Clearing mLines is what makes data() pick files by input position alone and ignore the request
// number.
void Inputs::fill(const Options& o, const ModelSpec& spec) {
  mLines.clear();
  mFiles.clear();
  for (size_t k = 0; k < spec.inputs.size(); ++k) {
    // Starts as zeros, so the zero fill needs no branch of its own.
    std::vector<uint8_t> data(spec.operand(spec.inputs[k])->size, 0);
    if (o.fill == Fill::Byte) {
      std::fill(data.begin(), data.end(), o.fillByte);
    } else if (o.fill == Fill::Random) {
      // The seed is shifted by the input's position, so inputs of equal size get different bytes,
      // and the same seed repeats them in another run. Input 0 uses the seed as given.
      std::mt19937_64 generator(o.fillSeed + 0x9e3779b97f4a7c15ull * k);
      for (uint8_t& b : data) b = static_cast<uint8_t>(generator() >> 56);
    }
    mFiles.push_back(std::move(data));
  }
}

// With three lines, request 4 takes line index 1. The reference points into mFiles and lasts until
// the next load.
const std::vector<uint8_t>& Inputs::data(uint64_t request, size_t input) const {
  if (mLines.empty()) return mFiles[input];
  return mFiles[mLines[request % mLines.size()][input]];
}

}  // namespace run
}  // namespace tulo
