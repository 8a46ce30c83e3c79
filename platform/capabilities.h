// Platform capabilities: what the platform offers (devices, chip name, core
// mask, limits) and the run-time switches, all read from system properties.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/tulo_export.h"

namespace tulo {
namespace platform {

struct TULO_API DeviceTrait {
  DeviceTrait() = default;
  DeviceTrait(std::string name, uint8_t numOfCores, std::string version);
  DeviceTrait(const DeviceTrait& other);
  DeviceTrait& operator=(const DeviceTrait& other) = default;

  std::string name;  // "CPU", "GPU", "NPU" or "DSP"
  uint8_t numOfCores = 0;
  std::string version;
};

class TULO_API OsDevicesQueryBase {
 public:
  OsDevicesQueryBase() = default;
  virtual ~OsDevicesQueryBase();
  OsDevicesQueryBase(const OsDevicesQueryBase&) = delete;
  OsDevicesQueryBase& operator=(const OsDevicesQueryBase&) = delete;

  // Fills the members below; 0 on success, 2 when the chip name cannot be read.
  virtual int QueryDevices() = 0;
  virtual bool QueryDumpConfig() = 0;
  virtual uint8_t QueryProfileConfig() = 0;
  virtual uint8_t QueryProfileOutputConfig() = 0;
  virtual uint8_t QueryDspParserConfig() = 0;

  std::vector<DeviceTrait> devicesTraits;
  std::string socName;
  uint8_t targetCpu = 0;
  uint32_t maxRequestSize = 0;
  uint32_t maxNumberOfNpuModels = 0;
};

class TULO_API AndroidDevicesQuery : public OsDevicesQueryBase {
 public:
  int QueryDevices() override;
  bool QueryDumpConfig() override;
  uint8_t QueryProfileConfig() override;
  uint8_t QueryProfileOutputConfig() override;
  uint8_t QueryDspParserConfig() override;
};

// Process-wide registry of the platform's capabilities.
//
// InitDevicesTraits or GetDevicesTraits creates the query object; the host
// runs one of them before other threads use the registry, and never runs
// InitDevicesTraits while other threads may use it (there is no lock).
// Without a query object the getters still answer without crashing:
// GetSocName, GetTargetCPU, GetMaxRequestSize and GetMaxNumberOfNpuModels give
// empty/0 and log an ERROR line; the four switch getters read their property
// as usual, without creating a query object.
class TULO_API Capabilities {
 public:
  static Capabilities* GetInstance();

  Capabilities();
  ~Capabilities();
  Capabilities(const Capabilities&) = delete;
  Capabilities& operator=(const Capabilities&) = delete;

  // Always discovers afresh into a new query object that replaces the old one
  // (references from GetDevicesTraits become invalid). Returns QueryDevices'
  // status: 0, or 2 when the chip name cannot be read.
  int InitDevicesTraits();
  // Discovers once per registry (a failed discovery is not retried) and
  // returns the installed query object's list.
  std::vector<DeviceTrait>& GetDevicesTraits();
  std::string GetSocName();
  uint8_t GetTargetCPU();
  uint32_t GetMaxRequestSize();
  uint32_t GetMaxNumberOfNpuModels();
  bool IsDumpToFileEnabled();
  uint8_t GetProfileConfig();
  uint8_t GetProfileOutputConfig();
  uint8_t GetDspParserConfig();

 private:
  std::unique_ptr<OsDevicesQueryBase> devicesQuery;
  bool isTraitsQueried = false;
};

// Device discovery helpers.

// Most bytes of the NPU version file that getNpuVersion keeps (one page, the
// most a sysfs attribute holds); the rest of a longer file is not read.
constexpr size_t kNpuVersionReadLimit = 4096;

// Normalised chip name from "ro.hardware"; 0, or 3 when the property is absent
// (out is then emptied).
TULO_API uint8_t readHardwareProperty(std::string& out);
// Replaces `version` with the NPU version file's text (at most
// kNpuVersionReadLimit bytes, up to a NUL byte) or, when the file cannot be
// opened, with the default version text. Never blocks on a FIFO or device.
// Returns 0.
TULO_API int getNpuVersion(std::string& version);
// Core mask from "ro.vendor.tulo.core_mask"; 0x30 when the property is absent,
// 0, not a number or beyond int.
TULO_API uint32_t getAffinityCoreProperty();
// The property's decimal value as 32 bits (a negative value keeps its
// two's-complement pattern); `defaultValue` when it is absent, 0, not a number
// or beyond int.
TULO_API uint32_t readPropAsUint32(const char* key, uint32_t defaultValue);

}  // namespace platform
}  // namespace tulo
