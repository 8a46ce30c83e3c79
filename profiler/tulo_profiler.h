/// @file
/// A named stopwatch for call latencies, independent of the scope profiler.
///
/// BEGIN and END record wall-clock timestamps; PRINT writes one latency line
/// for a name to standard output (a single run, the trimmed mean of blocking
/// runs, or the average period of non-blocking runs) and returns the figures
/// as text; CLEAR forgets a name's runs.
///
/// The i-th END of the whole stopwatch closes its i-th BEGIN, whatever the
/// names, so runs are measured right when they end in the order in which they
/// began.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/tulo_mutex.h"
#include "interfaces/tulo_export.h"

/// The named stopwatch (see the file's description).
class TULO_API TuloProfiler {
 public:
  /// Source of timestamps; gettimeofday unless another is given.
  using Clock = timeval (*)();

  /// The process-wide stopwatch.
  static TuloProfiler* getInstance();

  /// A stopwatch of its own, reading `clock` (null: gettimeofday).
  explicit TuloProfiler(Clock clock = nullptr);
  TuloProfiler(const TuloProfiler&) = delete;
  TuloProfiler& operator=(const TuloProfiler&) = delete;

  /// Records a run of `name` beginning now.
  void BEGIN(std::string name) TULO_EXCLUDES(beginMutex, indexMutex);
  /// Records the end, now, of the stopwatch's oldest run still open; prints
  /// "Function Name is not found!!" for a name that never began.
  void END(std::string name) TULO_EXCLUDES(indexMutex, endMutex);
  /// Measures the runs of `name` whose END has been recorded and forgets them;
  /// a run still open is left for a later PRINT. One run is printed as it is;
  /// several are combined as `mode` says ("BLOCKING": mean without the
  /// extremes, "NON-BLOCKING": average period) and any other mode prints
  /// nothing. Returns (latency text, frame-rate text), "0" for what was not
  /// printed.
  std::pair<std::string, std::string> PRINT(std::string name, std::string mode)
      TULO_EXCLUDES(beginMutex, endMutex, indexMutex);
  /// Forgets every run of `name`.
  void CLEAR(std::string name) TULO_EXCLUDES(indexMutex);

 private:
  struct Run {
    timeval begin;
    timeval end;
  };

  timeval now() const;

  tulo::Mutex beginMutex;
  tulo::Mutex endMutex TULO_ACQUIRED_AFTER(indexMutex);  ///< END takes it under indexMutex
  tulo::Mutex indexMutex;
  std::vector<timeval> beginTimes TULO_GUARDED_BY(beginMutex);
  std::vector<timeval> endTimes TULO_GUARDED_BY(endMutex);
  std::map<std::string, std::vector<int32_t>> funcIndices TULO_GUARDED_BY(indexMutex);
  const Clock clock;
};

/// Prints "<name>() latency [ <latency> ] us" with thousands grouping, and the
/// frame rate for names containing "ExecuteModel"; returns the latency text and
/// the frame-rate text ("0" when there is none).
TULO_API std::pair<std::string, std::string> printTime(unsigned long latencyUs, std::string name);
