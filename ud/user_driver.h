/// @file
/// The interface through which the host runtime drives a back end.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "interfaces/tulo_export.h"
#include "interfaces/tulo_model.h"

namespace tulo {
namespace ud {

/// The host's completion function; its result is never used. The open
/// completion receives the address of the model's 32-bit id, the open's
/// result and 0; a request completion receives the request id itself as the
/// pointer value, the sub-task id and the execution's result (0 success).
typedef unsigned (*UdCallback)(void*, int, int);

/// The interface through which the host runtime drives a back end. Every
/// operation returns a status code: 0 success, otherwise what the back end's
/// implementation documents.
class TULO_API UserDriver {
 public:
  /// A back end named `driverName` (kept in #name).
  explicit UserDriver(const std::string& driverName) : name(driverName) {}
  virtual ~UserDriver();

  /// Starts the back end. @return 0 when it is up.
  virtual int Init() = 0;
  /// Opens a model by its preference record (the older form).
  /// @return 0 when the open was accepted.
  virtual int OpenModel(tulo::nn::TuloModel* model, UdCallback callback,
                        __ModelPreference preference, tulo::nn::SubTask* subTask) = 0;
  /// Opens the part of `model` that `subTask` names; the open's result
  /// arrives through `callback`. @return 0 when the open was accepted.
  virtual int OpenModel(tulo::nn::TuloModel* model, UdCallback callback,
                        const TuloModelOptions& options, tulo::nn::SubTask* subTask) = 0;
  /// Runs a request by its request record (the older form).
  /// @return 0 when the request was accepted.
  virtual int ExecuteReq(__TuloRequest* request, UdCallback callback,
                         __RequestPreference preference) = 0;
  /// Runs one request of an opened model on `buffers` (operand id to the
  /// host's buffer); its end arrives through `callback`.
  /// @return 0 when the request was accepted.
  virtual int ExecuteTask(tulo::nn::SubTask* subTask, unsigned modelId, unsigned long requestId,
                          std::map<int, __TuloBuffer*>& buffers, UdCallback callback,
                          const __TuloRequestOptions& options, const std::vector<int>& unused) = 0;
  /// Closes an opened model. @return 0 when it is closed.
  virtual int CloseModel(unsigned modelId) = 0;
  /// Drops a request record (the older form). @return 0.
  virtual int DeleteReq(__TuloRequest* request) = 0;
  /// Stops the back end and releases what it holds. @return 0 when stopped.
  virtual int Shutdown() = 0;
  /// Writes the back end's state into `state`. @return 0 when written.
  virtual int GetState(__TuloState* state) = 0;
  /// Writes the device's health into `state`.
  /// @return 1 for a null record; otherwise writes health 0 and returns 0.
  virtual int GetDeviceHealthState(TuloDeviceHealthState* state);

  std::string name;  ///< The back end's name ("DspUserDriver").
};

}  // namespace ud
}  // namespace tulo
