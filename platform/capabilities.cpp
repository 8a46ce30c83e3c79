// The capability registry and the run-time switches of AndroidDevicesQuery.
#define TULO_LOG_MODULE "TULO"

#include "platform/capabilities.h"

#include <cutils/properties.h>

#include <utility>

#include "common/tulo_log.h"
#include "platform/int_text.h"

namespace tulo {
namespace platform {

namespace {

constexpr const char kDumpKey[] = "vendor.tulo.dump";
constexpr const char kProfileKey[] = "vendor.qvr.profile";
constexpr const char kProfileOutputKey[] = "vendor.qvr.profile.out";
constexpr const char kDspParserKey[] = "vendor.qvr.dsp_fwparser";

// Reads a switch property into `value` (PROPERTY_VALUE_MAX bytes); true when
// it is present, i.e. its length is non-zero in the low 8 bits.
bool readSwitch(const char* key, char (&value)[PROPERTY_VALUE_MAX]) {
  return static_cast<uint8_t>(property_get(key, value, nullptr)) != 0;
}

// A switch value: the decimal text, truncated to its low 8 bits.
uint8_t switchValue(const char* text) {
  return static_cast<uint8_t>(detail::intOrZero(text));
}

}  // namespace

DeviceTrait::DeviceTrait(std::string name, uint8_t numOfCores, std::string version)
    : name(std::move(name)), numOfCores(numOfCores), version(std::move(version)) {}

DeviceTrait::DeviceTrait(const DeviceTrait& other)
    : name(other.name), numOfCores(other.numOfCores), version(other.version) {}

OsDevicesQueryBase::~OsDevicesQueryBase() = default;

bool AndroidDevicesQuery::QueryDumpConfig() {
  char value[PROPERTY_VALUE_MAX] = {};
  if (!readSwitch(kDumpKey, value)) {
    TULO_LOGD_AT(247, "There is no property value...Skip Dump\n");
    return false;
  }
  if (detail::intOrZero(value) != 1) return false;
  TULO_LOGD_AT(253, "Dump to the file Enabled \n");
  return true;
}

uint8_t AndroidDevicesQuery::QueryProfileConfig() {
  char value[PROPERTY_VALUE_MAX] = {};
  if (!readSwitch(kProfileKey, value)) return 0;
  TULO_LOGD_AT(268, "profile-property is %s", value);
  return switchValue(value);
}

uint8_t AndroidDevicesQuery::QueryProfileOutputConfig() {
  char value[PROPERTY_VALUE_MAX] = {};
  if (!readSwitch(kProfileOutputKey, value)) {
    TULO_LOGD_AT(278, "There is no property value... profile-output-property is 0\n");
    return 0;
  }
  TULO_LOGD_AT(281, "profile-output-property is %s", value);
  return switchValue(value);
}

uint8_t AndroidDevicesQuery::QueryDspParserConfig() {
  char value[PROPERTY_VALUE_MAX] = {};
  if (!readSwitch(kDspParserKey, value)) return 0;
  return switchValue(value);
}

Capabilities* Capabilities::GetInstance() {
  static Capabilities instance;
  return &instance;
}

Capabilities::Capabilities() = default;

Capabilities::~Capabilities() {
  // reset() empties the field before the query object is destroyed.
  devicesQuery.reset();
}

int Capabilities::InitDevicesTraits() {
  devicesQuery = std::make_unique<AndroidDevicesQuery>();
  return devicesQuery->QueryDevices();
}

std::vector<DeviceTrait>& Capabilities::GetDevicesTraits() {
  TULO_LOGD_AT(62, "(+)\n");
  if (!isTraitsQueried) {
    devicesQuery = std::make_unique<AndroidDevicesQuery>();
    // A failed discovery leaves what it could fill; it is not retried.
    (void)devicesQuery->QueryDevices();
    isTraitsQueried = true;
  }
  TULO_LOGD_AT(71, "(-)\n");
  return devicesQuery->devicesTraits;
}

namespace {

// The discovered values exist only once the device traits are initialised;
// before that the field getters answer empty/0 and say why.
const OsDevicesQueryBase* discovered(const std::unique_ptr<OsDevicesQueryBase>& query,
                                     const char* getter) {
  if (!query) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, getter, __LINE__,
                "Device traits are not initialised; call InitDevicesTraits first\n");
  }
  return query.get();
}

}  // namespace

std::string Capabilities::GetSocName() {
  const OsDevicesQueryBase* query = discovered(devicesQuery, __func__);
  return query ? query->socName : std::string();
}

uint8_t Capabilities::GetTargetCPU() {
  const OsDevicesQueryBase* query = discovered(devicesQuery, __func__);
  return query ? query->targetCpu : 0;
}

uint32_t Capabilities::GetMaxRequestSize() {
  const OsDevicesQueryBase* query = discovered(devicesQuery, __func__);
  return query ? query->maxRequestSize : 0;
}

uint32_t Capabilities::GetMaxNumberOfNpuModels() {
  const OsDevicesQueryBase* query = discovered(devicesQuery, __func__);
  return query ? query->maxNumberOfNpuModels : 0;
}

// The switch queries read only their property, so before initialisation they
// are answered by a throw-away query object: the registry is not changed,
// which keeps these getters safe to call from any thread.

bool Capabilities::IsDumpToFileEnabled() {
  if (!devicesQuery) return AndroidDevicesQuery().QueryDumpConfig();
  return devicesQuery->QueryDumpConfig();
}

uint8_t Capabilities::GetProfileConfig() {
  if (!devicesQuery) return AndroidDevicesQuery().QueryProfileConfig();
  return devicesQuery->QueryProfileConfig();
}

uint8_t Capabilities::GetProfileOutputConfig() {
  if (!devicesQuery) return AndroidDevicesQuery().QueryProfileOutputConfig();
  return devicesQuery->QueryProfileOutputConfig();
}

uint8_t Capabilities::GetDspParserConfig() {
  if (!devicesQuery) return AndroidDevicesQuery().QueryDspParserConfig();
  return devicesQuery->QueryDspParserConfig();
}

}  // namespace platform
}  // namespace tulo
