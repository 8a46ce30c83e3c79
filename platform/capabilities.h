// Platform capabilities: what the platform offers (devices, chip name, core
// mask, limits) and the run-time switches, all read from system properties.
#pragma once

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

class TULO_API Capabilities {
 public:
  static Capabilities* GetInstance();

  Capabilities();
  ~Capabilities();
  Capabilities(const Capabilities&) = delete;
  Capabilities& operator=(const Capabilities&) = delete;

  int InitDevicesTraits();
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
TULO_API uint8_t readHardwareProperty(std::string& out);
TULO_API int getNpuVersion(std::string& version);
TULO_API uint32_t getAffinityCoreProperty();
TULO_API uint32_t readPropAsUint32(const char* key, uint32_t defaultValue);

}  // namespace platform
}  // namespace tulo
