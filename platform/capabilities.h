/// @file
/// Platform capabilities: what the platform offers (devices, chip name, core
/// mask, limits) and the run-time switches, all read from system properties.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/tulo_export.h"

namespace tulo {
namespace platform {

/// One device of the platform, as device discovery found it.
struct TULO_API DeviceTrait {
  DeviceTrait() = default;
  /// A device of the given name, core count and version text.
  DeviceTrait(std::string name, uint8_t numOfCores, std::string version);
  /// A copy of `other`.
  DeviceTrait(const DeviceTrait& other);
  /// Takes `other`'s fields. @return this device.
  DeviceTrait& operator=(const DeviceTrait& other) = default;

  std::string name;        ///< "CPU", "GPU", "NPU" or "DSP"
  uint8_t numOfCores = 0;  ///< cores of the device
  std::string version;     ///< version text (the NPU's from its version file)
};

/// What a platform answers about its devices and switches; the registry
/// (Capabilities) keeps one.
class TULO_API OsDevicesQueryBase {
 public:
  OsDevicesQueryBase() = default;
  virtual ~OsDevicesQueryBase();
  OsDevicesQueryBase(const OsDevicesQueryBase&) = delete;
  OsDevicesQueryBase& operator=(const OsDevicesQueryBase&) = delete;

  /// Fills the members below; 0 on success, 2 when the chip name cannot be read.
  virtual int QueryDevices() = 0;
  /// @return whether dumping to files is switched on.
  virtual bool QueryDumpConfig() = 0;
  /// @return the profile level (0 off; 1 and 2 profile).
  virtual uint8_t QueryProfileConfig() = 0;
  /// @return the profile output flags.
  virtual uint8_t QueryProfileOutputConfig() = 0;
  /// @return the firmware graph parser switch (non-zero: parse graphs).
  virtual uint8_t QueryDspParserConfig() = 0;

  std::vector<DeviceTrait> devicesTraits;  ///< the devices found
  std::string socName;                     ///< normalised chip name
  uint8_t targetCpu = 0;                   ///< CPU core mask
  uint32_t maxRequestSize = 0;             ///< most requests at once
  uint32_t maxNumberOfNpuModels = 0;       ///< most NPU models at once
};

/// The answers of an Android platform, from its system properties.
class TULO_API AndroidDevicesQuery : public OsDevicesQueryBase {
 public:
  /// Discovers the chip ("ro.hardware"), the devices
  /// ("ro.vendor.tulo.devices"), the core mask ("ro.vendor.tulo.core_mask")
  /// and the limits ("ro.vendor.tulo.mrs", default 16;
  /// "ro.vendor.tulo.mnonm", default 0).
  /// @return 0; 2 when the chip name cannot be read.
  int QueryDevices() override;
  /// @return true when "vendor.tulo.dump" is 1.
  bool QueryDumpConfig() override;
  /// @return "vendor.qvr.profile" as a number (its low 8 bits); 0 when absent
  /// or not a number.
  uint8_t QueryProfileConfig() override;
  /// @return "vendor.qvr.profile.out" as a number (its low 8 bits); 0 when
  /// absent or not a number.
  uint8_t QueryProfileOutputConfig() override;
  /// @return "vendor.qvr.dsp_fwparser" as a number (its low 8 bits); 0 when
  /// absent or not a number.
  uint8_t QueryDspParserConfig() override;
};

/// Process-wide registry of the platform's capabilities.
///
/// InitDevicesTraits or GetDevicesTraits creates the query object; the host
/// runs one of them before other threads use the registry, and never runs
/// InitDevicesTraits while other threads may use it (there is no lock).
/// Without a query object the getters still answer without crashing:
/// GetSocName, GetTargetCPU, GetMaxRequestSize and GetMaxNumberOfNpuModels give
/// empty/0 and log an ERROR line; the four switch getters read their property
/// as usual, without creating a query object.
class TULO_API Capabilities {
 public:
  /// @return the process-wide registry (never null).
  static Capabilities* GetInstance();

  Capabilities();
  ~Capabilities();
  Capabilities(const Capabilities&) = delete;
  Capabilities& operator=(const Capabilities&) = delete;

  /// Always discovers afresh into a new query object that replaces the old one
  /// (references from GetDevicesTraits become invalid). Returns QueryDevices'
  /// status: 0, or 2 when the chip name cannot be read.
  int InitDevicesTraits();
  /// Discovers once per registry (a failed discovery is not retried) and
  /// returns the installed query object's list.
  std::vector<DeviceTrait>& GetDevicesTraits();
  /// @return the chip name; empty (with an ERROR line) before discovery.
  std::string GetSocName();
  /// @return the CPU core mask; 0 (with an ERROR line) before discovery.
  uint8_t GetTargetCPU();
  /// @return the most requests at once; 0 (with an ERROR line) before
  /// discovery.
  uint32_t GetMaxRequestSize();
  /// @return the most NPU models at once; 0 (with an ERROR line) before
  /// discovery.
  uint32_t GetMaxNumberOfNpuModels();
  /// @return AndroidDevicesQuery::QueryDumpConfig's answer, read now.
  bool IsDumpToFileEnabled();
  /// @return AndroidDevicesQuery::QueryProfileConfig's answer, read now.
  uint8_t GetProfileConfig();
  /// @return AndroidDevicesQuery::QueryProfileOutputConfig's answer, read now.
  uint8_t GetProfileOutputConfig();
  /// @return AndroidDevicesQuery::QueryDspParserConfig's answer, read now.
  uint8_t GetDspParserConfig();

 private:
  std::unique_ptr<OsDevicesQueryBase> devicesQuery;
  bool isTraitsQueried = false;
};

// Device discovery helpers.

/// Most bytes of the NPU version file that getNpuVersion keeps (one page, the
/// most a sysfs attribute holds); the rest of a longer file is not read.
constexpr size_t kNpuVersionReadLimit = 4096;

/// Normalised chip name from "ro.hardware"; 0, or 3 when the property is absent
/// (out is then emptied).
TULO_API uint8_t readHardwareProperty(std::string& out);
/// Replaces `version` with the NPU version file's text (at most
/// kNpuVersionReadLimit bytes, up to a NUL byte) or, when the file cannot be
/// opened, with the default version text. Never blocks on a FIFO or device.
/// Returns 0.
TULO_API int getNpuVersion(std::string& version);
/// Core mask from "ro.vendor.tulo.core_mask"; 0x30 when the property is absent,
/// 0, not a number or beyond int.
TULO_API uint32_t getAffinityCoreProperty();
/// The property's decimal value as 32 bits (a negative value keeps its
/// two's-complement pattern); `defaultValue` when it is absent, 0, not a number
/// or beyond int.
TULO_API uint32_t readPropAsUint32(const char* key, uint32_t defaultValue);

}  // namespace platform
}  // namespace tulo
