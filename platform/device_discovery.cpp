// Device discovery: fills AndroidDevicesQuery from system properties and the
// NPU version file.
#define TULO_LOG_MODULE "TULO"

#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/tulo_log.h"
#include "platform/capabilities.h"
#include "platform/int_text.h"

namespace tulo {
namespace platform {

namespace {

constexpr const char kHardwareKey[] = "ro.hardware";
constexpr const char kDevicesKey[] = "ro.vendor.tulo.devices";
constexpr const char kNpuVersionPathKey[] = "ro.vendor.tulo.npu.version.path";
constexpr const char kCoreMaskKey[] = "ro.vendor.tulo.core_mask";
constexpr const char kMaxRequestSizeKey[] = "ro.vendor.tulo.mrs";
constexpr const char kMaxNpuModelsKey[] = "ro.vendor.tulo.mnonm";

constexpr const char kDefaultDevices[] = "CPU1_GPU1_NPU1";
constexpr const char* const kDeviceNames[] = {"CPU", "GPU", "NPU", "DSP"};
constexpr size_t kDeviceNameLength = 3;
constexpr const char kDefaultDeviceVersion[] = "v1.0";
constexpr const char kDefaultNpuVersionPath[] = "/sys/devices/platform/npu@17800000/version";
constexpr const char kDefaultNpuVersion[] =
    "NCP version: 8\nMailbox verison: 4\nCMD version: 6\nUser API version: 3";
constexpr uint32_t kDefaultCoreMask = 0x30;
constexpr uint32_t kDefaultMaxRequestSize = 16;
constexpr uint32_t kDefaultMaxNpuModels = 0;

// Chunk size of the NPU version reader: 255 characters at a time.
constexpr size_t kVersionChunk = 255;

enum class ReadEnd { kEndOfFile, kLimit, kError };

// Appends at most kNpuVersionReadLimit bytes of `fd` to `out`. kLimit means the
// file holds more than that; kError leaves errno set.
ReadEnd readBounded(int fd, std::string& out) {
  char chunk[kVersionChunk + 1];
  while (out.size() < kNpuVersionReadLimit) {
    const size_t want = std::min(kVersionChunk, kNpuVersionReadLimit - out.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadEnd::kError;
    if (n == 0) return ReadEnd::kEndOfFile;
    out.append(chunk, static_cast<size_t>(n));
  }
  // One more byte tells a file of exactly the limit from a longer one.
  ssize_t n;
  do {
    n = ::read(fd, chunk, 1);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? ReadEnd::kLimit : ReadEnd::kEndOfFile;
}

// The core count of one devices entry: the text after the name up to the next
// "_". False when that text does not start with a number that fits an int.
bool entryCount(const std::string& devices, size_t namePos, int& count) {
  const size_t begin = namePos + kDeviceNameLength;
  const size_t end = devices.find('_', namePos);
  const std::string text =
      devices.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  return detail::parseLeadingInt(text.c_str(), count);
}

}  // namespace

int AndroidDevicesQuery::QueryDevices() {
  TULO_LOGD_AT(161, "(+)\n");
  if (readHardwareProperty(socName) != 0) {
    TULO_LOGE_AT(164, "Fail to read hardware property");
    return 2;
  }

  char value[PROPERTY_VALUE_MAX] = {};
  const int length = property_get(kDevicesKey, value, nullptr);
  TULO_LOGI_AT(173, "property length: %d, devices: %s", length, value);
  std::string devices(value);
  if (length <= 0) {
    TULO_LOGW_AT(176, "There is no property value.");
    TULO_LOGW_AT(177, "[Default] Set device to CPU1_GPU1_NPU1");
    devices = kDefaultDevices;
  }

  devicesTraits.clear();
  for (const char* name : kDeviceNames) {
    const size_t pos = devices.find(name);
    if (pos != std::string::npos) {
      int count = 0;
      if (entryCount(devices, pos, count)) {
        const uint8_t cores = static_cast<uint8_t>(count);
        TULO_LOGD_AT(213, "%s checked, num of cores: %d", name, cores);
        DeviceTrait trait(name, cores, kDefaultDeviceVersion);
        if (std::strcmp(name, "NPU") == 0) getNpuVersion(trait.version);
        devicesTraits.push_back(trait);
      } else {
        // "CPU_GPU1" or a count beyond int: no usable count, so no trait.
        TULO_LOG(ANDROID_LOG_WARN, "%s has no valid core count in \"%s\", skipped\n", name,
                 devices.c_str());
      }
    }
    TULO_LOGD_AT(231, "(-)\n");
  }

  targetCpu = static_cast<uint8_t>(getAffinityCoreProperty());
  maxRequestSize = readPropAsUint32(kMaxRequestSizeKey, kDefaultMaxRequestSize);
  maxNumberOfNpuModels = readPropAsUint32(kMaxNpuModelsKey, kDefaultMaxNpuModels);
  return 0;
}

uint8_t readHardwareProperty(std::string& out) {
  TULO_LOGD_AT(48, "(+)\n");
  char value[PROPERTY_VALUE_MAX] = {};
  const uint8_t length = static_cast<uint8_t>(property_get(kHardwareKey, value, nullptr));
  TULO_LOGI_AT(54, "property length : %d, value : %s", length, value);
  if (length == 0) {
    TULO_LOGE_AT(56, "There is no property value.");
    out.clear();
    return 3;
  }
  std::string chip(value);
  // These chips share the vt2080's capabilities and report under its name.
  if (chip == "vt2040" || chip == "vt2060" || chip == "vt2080X") chip = "vt2080";
  out = chip;
  TULO_LOGI_AT(75, "Halvec Chipname : %s\n", out.c_str());
  TULO_LOGD_AT(76, "(-)\n");
  return 0;
}

int getNpuVersion(std::string& version) {
  char value[PROPERTY_VALUE_MAX] = {};
  const uint8_t length = static_cast<uint8_t>(property_get(kNpuVersionPathKey, value, nullptr));
  TULO_LOGI_AT(85, "version length: %d, path: %s", length, value);
  version.clear();
  const char* path = value;
  if (length == 0) {
    TULO_LOGW_AT(90, "There is no property value.");
    TULO_LOGW_AT(91, "[Default] Set version path to /sys/devices/platform/npu@17800000/version");
    path = kDefaultNpuVersionPath;
  }
  TULO_LOGD_AT(99, "path: %s", path);

  // Non-blocking, so a FIFO without a writer or a character device cannot
  // stall discovery; a regular or sysfs file reads as usual.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    const ReadEnd end = readBounded(fd, version);
    const int readErrno = errno;
    ::close(fd);
    if (end == ReadEnd::kLimit) {
      TULO_LOG(ANDROID_LOG_WARN, "version file is longer than %zu bytes, the rest is ignored\n",
               kNpuVersionReadLimit);
    } else if (end == ReadEnd::kError) {
      TULO_LOG(ANDROID_LOG_WARN, "reading the version file failed (errno %d), kept %zu bytes\n",
               readErrno, version.size());
    }
    // The version is text: a NUL byte ends it.
    const size_t nul = version.find('\0');
    if (nul != std::string::npos) version.erase(nul);
  } else {
    TULO_LOGW_AT(108, "Failed to open version! Will use default version information\n");
    version = kDefaultNpuVersion;
  }
  TULO_LOGD_AT(113, "NPU version: %s", version.c_str());
  return 0;
}

uint32_t getAffinityCoreProperty() {
  TULO_LOGD_AT(118, "(+)\n");
  char value[PROPERTY_VALUE_MAX] = {};
  const uint8_t length = static_cast<uint8_t>(property_get(kCoreMaskKey, value, nullptr));
  uint32_t mask = kDefaultCoreMask;
  if (length != 0) {
    const int parsed = detail::intOrZero(value);
    if (parsed != 0) mask = static_cast<uint32_t>(parsed);
  } else {
    TULO_LOGW_AT(126, "There is no property value.");
  }
  TULO_LOGI_AT(135, "NPU core mask : %x\n", mask);
  TULO_LOGD_AT(136, "(-)\n");
  return mask;
}

uint32_t readPropAsUint32(const char* key, uint32_t defaultValue) {
  TULO_LOGD_AT(141, "(+)\n");
  char value[PROPERTY_VALUE_MAX] = {};
  const char* shownKey = key != nullptr ? key : "(null)";
  const int length = key != nullptr ? property_get(key, value, nullptr) : 0;
  uint32_t result = defaultValue;
  if (length == 0) {
    TULO_LOGW_AT(148, "prop not found: %s", shownKey);
    TULO_LOGW_AT(151, "got %d, use default %d\n", 0, static_cast<int>(defaultValue));
  } else {
    const int parsed = detail::intOrZero(value);
    if (parsed == 0) {
      TULO_LOGW_AT(151, "got %d, use default %d\n", 0, static_cast<int>(defaultValue));
    } else {
      result = static_cast<uint32_t>(parsed);
    }
  }
  TULO_LOGI_AT(154, "prop: %s=%d\n", shownKey, static_cast<int>(result));
  TULO_LOGD_AT(155, "(-)\n");
  return result;
}

}  // namespace platform
}  // namespace tulo
