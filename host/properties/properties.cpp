// Process-wide property store for host builds. Seeded once, lazily, from the
// file named by TULO_PROPERTY_FILE; tests change it through the forTest_ hooks.
#include <cutils/properties.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "host/log/include/tulo_host_log.h"

// Keeps the functions visible to other libraries even when the build hides symbols by default.
#define TULO_EXPORT __attribute__((visibility("default")))

namespace {

struct Store {
  std::mutex mutex;
  std::map<std::string, std::string> values;  // guarded by mutex
  bool seeded = false;                        // guarded by mutex
};

Store& store() {
  static Store* s = new Store();  // never destroyed: readers may run at exit
  return *s;
}

// The limit includes the terminator, so a key may have 1 to 31 characters.
bool validKey(const char* key) {
  return key != nullptr && key[0] != '\0' && std::strlen(key) < PROPERTY_KEY_MAX;
}

// Stripping "\r" as well lets files with Windows line endings load. For "  a b \r\n" the first
// kept position is 2 and the last is 4, giving the 3 characters "a b". Text of only whitespace
// becomes empty.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Caller holds the store's mutex.
int loadFileLocked(Store& s, const char* path) {
  std::ifstream in(path);
  if (!in) {
    tulo::host::log(ANDROID_LOG_WARN, "host properties: cannot read '%s'", path);
    return -1;
  }
  int loaded = 0;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) {
      tulo::host::log(ANDROID_LOG_WARN, "host properties: %s:%d: no '=' in line, skipped", path,
                      lineNo);
      continue;
    }
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (!validKey(key.c_str()) || value.size() >= PROPERTY_VALUE_MAX) {
      tulo::host::log(ANDROID_LOG_WARN, "host properties: %s:%d: key or value too long, skipped",
                      path, lineNo);
      continue;
    }
    if (value.empty()) {
      s.values.erase(key);
    } else {
      s.values[key] = value;
    }
    ++loaded;
  }
  return loaded;
}

void seedLocked(Store& s) {
  if (s.seeded) return;
  // Set before the file is read, so an unreadable file is reported once and not tried again on
  // each access. The caller holds the mutex.
  s.seeded = true;
  const char* path = std::getenv(TULO_HOST_PROPERTY_FILE_ENV);
  if (path != nullptr && path[0] != '\0') loadFileLocked(s, path);
}

// Copies at most PROPERTY_VALUE_MAX - 1 characters and terminates.
int copyOut(char* dst, const char* src) {
  size_t n = std::strlen(src);
  if (n > PROPERTY_VALUE_MAX - 1) n = PROPERTY_VALUE_MAX - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

extern "C" TULO_EXPORT int property_get(const char* key, char* value,
                                        const char* default_value) {
  if (value == nullptr) {
    tulo::host::log(ANDROID_LOG_ERROR, "host properties: property_get(%s) with a null value buffer",
                    key ? key : "(null)");
    return -1;
  }
  if (key != nullptr) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    seedLocked(s);
    auto it = s.values.find(key);
    if (it != s.values.end() && !it->second.empty()) return copyOut(value, it->second.c_str());
  }
  if (default_value != nullptr) return copyOut(value, default_value);
  value[0] = '\0';
  return 0;
}

extern "C" TULO_EXPORT int forTest_property_set(const char* key, const char* value) {
  if (!validKey(key) || value == nullptr || std::strlen(value) >= PROPERTY_VALUE_MAX) {
    tulo::host::log(ANDROID_LOG_WARN, "host properties: refused to set '%s'", key ? key : "(null)");
    return -1;
  }
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  seedLocked(s);
  if (value[0] == '\0') {
    s.values.erase(key);
  } else {
    s.values[key] = value;
  }
  return 0;
}

extern "C" TULO_EXPORT int forTest_property_unset(const char* key) {
  if (key == nullptr) return 0;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Without seeding first, a later first access would bring the removed key back from the file.
  seedLocked(s);
  s.values.erase(key);
  return 0;
}

extern "C" TULO_EXPORT void forTest_property_reset(void) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.values.clear();
  s.seeded = true;
}

extern "C" TULO_EXPORT int forTest_property_load_file(const char* path) {
  if (path == nullptr) return -1;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The seed file goes in first so that entries from `path` win over it. The locked loader is used
  // because std::mutex must not be locked twice by one thread.
  seedLocked(s);
  return loadFileLocked(s, path);
}
