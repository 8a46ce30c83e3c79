/*
 * Wraps C library and POSIX calls so that the tools get a plain true or false. The parsers accept
 * a text only when it is used up to its end and in range, and leave the output alone otherwise.
 * The file functions put the reason in `why`, which must not be null, while makeFolders() leaves
 * it in errno for the caller to read at once. No state is kept here between calls apart from the
 * logger's settings.
 */
#include "tools/common/tool_support.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/log/include/tulo_host_log.h"

namespace tulo {
namespace tools {

void setLogLevel(bool verbose) {
  // ANDROID_LOG_TAGS still decides where it names a level; --verbose
  // overrides it.
  host::setDefaultLogPriority(ANDROID_LOG_WARN);
  host::setLogPriority(verbose ? ANDROID_LOG_DEBUG : -1);
}

void useLineLogger() { host::useLineLogger(); }

bool parseInteger(const char* text, long long min, long long max, long long* out) {
  // An empty text has to be caught here: strtoll() would return 0 with `end` on the terminator,
  // which looks like a valid zero.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoll() sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parseUnsigned(const char* text, uint64_t max, uint64_t* out) {
  // Asking for a leading digit keeps out a minus sign, which strtoull() accepts: "-1" would come
  // back as 18446744073709551615.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool parseNumber(const char* text, double min, double max, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // strtod() also reads "inf" and "nan". A NaN compares false with both bounds, so only isfinite()
  // stops it.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

bool fileSize(const std::string& path, uint64_t* size, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = path + ": not a regular file";
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool readFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>* bytes,
              std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Type and size are taken from the open descriptor, so they belong to the very file that is
  // read, even if the path is replaced meanwhile. The limit is checked before the buffer is sized.
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *why = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = path + ": not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    *why = path + ": " + std::to_string(st.st_size) + " bytes, more than the " +
           std::to_string(maxBytes) + " this reads";
    ok = false;
  }
  if (ok) {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
      const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 before the expected size means the file shrank after fstat(). One that grew
      // is read only up to its earlier size.
      if (n <= 0) {
        *why = path + (n < 0 ? ": " + std::string(std::strerror(errno)) : ": shorter than it was");
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

bool writeFile(const std::string& path, const void* data, size_t size, std::string* why) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped. After a
    // failure the truncated or partial file stays, and removing it is up to the caller, as
    // ProfileSession::enable() does.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (close(fd) != 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool makeFolders(const std::string& dir, bool* created) {
  if (created != nullptr) *created = false;
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  // Makes one longer prefix per step; starting at 1 skips a leading slash. For "a/b/" the steps
  // are "a", "a/b" and "a/b/". The last one finds the folder already there, which is why `created`
  // is also set at a slash that ends the path.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0) {
      if (errno != EEXIST) return false;
    } else if (end == std::string::npos || end + 1 == dir.size()) {
      if (created != nullptr) *created = true;
    }
    if (end == std::string::npos) break;
  }
  struct stat st;
  // EEXIST above may have come from a plain file of that name, so the end result is checked to be
  // a folder.
  if (stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string resolveFrom(const std::string& folder, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  // Leaving out "." keeps names as they were given: "x.bin" beside "model.json" stays "x.bin", not
  // "./x.bin".
  return folder == "." ? path : folder + "/" + path;
}

double percentile(std::vector<double>* values, double p) {
  if (values->empty()) return 0;
  std::sort(values->begin(), values->end());
  // Adding 0.5 rounds to the nearest index. For 300 values and p = 0.99, 0.99 * 299 + 0.5 = 296.51
  // gives index 296, the 297th smallest. `p` must not be negative, since the result is cast to an
  // unsigned type.
  const size_t k = static_cast<size_t>(p * static_cast<double>(values->size() - 1) + 0.5);
  return (*values)[std::min(k, values->size() - 1)];
}

}  // namespace tools
}  // namespace tulo
