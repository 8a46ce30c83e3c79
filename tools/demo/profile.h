// The profile mode of the ordinary run (--profile DIR): the profiler is
// switched on for the sample model with the driver's stages, prints its
// report table when the model is finished, and writes the timeline into DIR.
#pragma once

#include <stdint.h>

#include <string>

namespace tulo {
namespace demo {

// Switches the profiler on for this process through the property file the
// host build reads (TULO_PROPERTY_FILE): the lines of a file already named
// there, then the profile settings. False (with a message) when the folder or
// the file cannot be written.
bool enableProfiling(const std::string& dir);

// The model's watcher, made before the model opens so that the open is
// profiled too.
void startProfiling(uint32_t modelId);

// Finishes the model's profile: the report table goes to standard output.
// Returns what the closing lines say about the threads.
std::string finishProfiling(uint32_t modelId);

// Prints where the timeline of `modelId` went and how to open it; false (with
// a message) when no timeline was written into `dir`.
bool reportTimeline(const std::string& dir, uint32_t modelId, const std::string& threads);

}  // namespace demo
}  // namespace tulo
