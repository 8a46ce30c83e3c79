// The interface through which the host runtime drives a back end.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "interfaces/tulo_export.h"
#include "interfaces/tulo_model.h"

namespace tulo {
namespace ud {

// The host's completion function; its result is never used.
typedef unsigned (*UdCallback)(void*, int, int);

class TULO_API UserDriver {
 public:
  explicit UserDriver(const std::string& driverName) : name(driverName) {}
  virtual ~UserDriver();

  virtual int Init() = 0;
  virtual int OpenModel(tulo::nn::TuloModel* model, UdCallback callback,
                        __ModelPreference preference, tulo::nn::SubTask* subTask) = 0;
  virtual int OpenModel(tulo::nn::TuloModel* model, UdCallback callback,
                        const TuloModelOptions& options, tulo::nn::SubTask* subTask) = 0;
  virtual int ExecuteReq(__TuloRequest* request, UdCallback callback,
                         __RequestPreference preference) = 0;
  virtual int ExecuteTask(tulo::nn::SubTask* subTask, unsigned modelId, unsigned long requestId,
                          std::map<int, __TuloBuffer*>& buffers, UdCallback callback,
                          const __TuloRequestOptions& options, const std::vector<int>& unused) = 0;
  virtual int CloseModel(unsigned modelId) = 0;
  virtual int DeleteReq(__TuloRequest* request) = 0;
  virtual int Shutdown() = 0;
  virtual int GetState(__TuloState* state) = 0;
  // 1 for a null record; otherwise writes health 0 and returns 0.
  virtual int GetDeviceHealthState(TuloDeviceHealthState* state);

  std::string name;
};

}  // namespace ud
}  // namespace tulo
