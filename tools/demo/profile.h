// The profile mode of the ordinary run (--profile DIR): the profiler is
// switched on for the sample model with the driver's stages, prints its
// report table when the model is finished, and writes the timeline into DIR.
#pragma once

#include <stdint.h>

#include <string>

namespace tulo {
namespace demo {

// Where the profile goes.
struct ProfileFolder {
  std::string path;      // as given on the command line
  std::string absolute;  // the same folder, from the root
  bool created = false;  // made by this run
};

// Makes `dir` (and its parents) when it does not exist yet and switches the
// profiler on for this process through the property file the host build
// reads (TULO_PROPERTY_FILE), which goes into the folder: the lines of a file
// already named there, then the profile settings. False (with a message)
// when the folder cannot be made or written.
bool enableProfiling(const std::string& dir, ProfileFolder* folder);

// The model's watcher, made before the model opens so that the open is
// profiled too.
void startProfiling(uint32_t modelId);

// Finishes the model's profile: the report table goes to standard output.
void finishProfiling(uint32_t modelId);

// Prints where the files of the profile went and how to open the timeline of
// `modelId`; false (with a message) when no timeline was written.
bool reportTimeline(const ProfileFolder& folder, uint32_t modelId);

}  // namespace demo
}  // namespace tulo
