// Base-10 conversion of property text without exceptions or undefined
// behaviour, shared by the capability sources.
#pragma once

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

namespace tulo {
namespace platform {
namespace detail {

// Reads a decimal int from the start of `text` the way strtol does: leading
// blanks are skipped, an optional sign is taken and conversion stops at the
// first non-digit. False when no digit is there or the value does not fit an
// int; `out` is then left alone. errno is left as it was.
inline bool parseLeadingInt(const char* text, int& out) {
  if (text == nullptr) return false;
  const int savedErrno = errno;
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  const bool fits = end != text && errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
  errno = savedErrno;
  if (!fits) return false;
  out = static_cast<int>(value);
  return true;
}

// atoi with a defined answer everywhere: text that is not a number, or whose
// value does not fit an int, gives 0.
inline int intOrZero(const char* text) {
  int value = 0;
  return parseLeadingInt(text, value) ? value : 0;
}

}  // namespace detail
}  // namespace platform
}  // namespace tulo
