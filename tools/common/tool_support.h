// What the command-line tools share besides the profile (tool_profile.h): the
// log level, number options, bounded file reads and writes, folders and
// percentiles.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tulo {
namespace tools {

// The log's level: warnings and errors only unless ANDROID_LOG_TAGS says
// otherwise, every level when `verbose`.
void setLogLevel(bool verbose);
// The log on standard error one line per message, without liblog's blank line
// after a message that ends in a line feed. For a program's main(); tests
// that call a tool in process keep their own logger.
void useLineLogger();

// `text` as a whole decimal number in [min, max]; false when it is not one.
bool parseInteger(const char* text, long long min, long long max, long long* out);
bool parseUnsigned(const char* text, uint64_t max, uint64_t* out);
// `text` as a finite decimal number in [min, max].
bool parseNumber(const char* text, double min, double max, double* out);

// Reads the whole regular file `path`, refusing one larger than `maxBytes`.
// False with the reason (naming the file) in `why`.
bool readFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>* bytes,
              std::string* why);
// The size of the regular file `path`; false with the reason in `why`.
bool fileSize(const std::string& path, uint64_t* size, std::string* why);
// Writes `size` bytes to `path` (replacing it); false with the reason in `why`.
bool writeFile(const std::string& path, const void* data, size_t size, std::string* why);
// Makes `dir` and the parents it lacks, as mkdir -p does; `created` (may be
// null) tells whether the folder itself is new. False with errno set.
bool makeFolders(const std::string& dir, bool* created);

// The folder part of `path` ("." when it has none), and `path` taken
// relative to `folder` unless it is absolute.
std::string folderOf(const std::string& path);
std::string resolveFrom(const std::string& folder, const std::string& path);

// The `p` quantile (0 to 1) of `values`, nearest rank; 0 for none. Sorts
// `values`.
double percentile(std::vector<double>* values, double p);

}  // namespace tools
}  // namespace tulo
