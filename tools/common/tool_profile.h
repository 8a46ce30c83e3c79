// --profile DIR of the tools: the profiler is switched on for this process
// with the driver's stages, prints its report table when the model is
// finished, and writes the model's timeline into DIR.
//
// The profiler takes its settings from system properties, which on this host
// come from the file named by TULO_PROPERTY_FILE. That file goes into a
// private temporary folder (0700, under $TMPDIR or /tmp), never into DIR, and
// the folder is removed when the session ends. The timeline folder travels
// as a property value, which holds at most kMaxPropertyValue bytes: for a
// longer path (or one with blanks at either end, which the property file
// trims), the value is a link to DIR inside the private folder. When even that
// link's path is too long, enable() refuses before anything runs. Nothing but
// the timeline is ever written into DIR.
#pragma once

#include <stdint.h>

#include <string>

namespace tulo {
namespace tools {

// Bytes a property value holds, without its terminator (PROPERTY_VALUE_MAX
// less one).
constexpr size_t kMaxPropertyValue = 91;

class ProfileSession {
 public:
  // `program` names the tool in its messages ("tulo_demo").
  explicit ProfileSession(const char* program) : kProgram(program) {}
  ~ProfileSession();
  ProfileSession(const ProfileSession&) = delete;
  ProfileSession& operator=(const ProfileSession&) = delete;

  // Makes `dir` (and its parents) when it does not exist yet and switches
  // the profiler on for this process. False with a one-line reason in `why`
  // when the folder cannot be made or written, or cannot be named in a
  // property; nothing is left behind then (DIR itself goes when this call
  // made it; parents it made stay).
  bool enable(const std::string& dir, std::string* why);

  // The model's watcher, made before the model opens so that the open is
  // profiled too.
  void start(uint32_t modelId);
  // Finishes the model's profile: the report table goes to standard output.
  void finish(uint32_t modelId, const char* what);
  // Prints the timeline's path and how to open it; false (with a message)
  // when no timeline of `modelId` was written.
  bool reportTimeline(uint32_t modelId) const;

  const std::string& folder() const { return mAbsolute; }
  // The folder the profiler was given (DIR itself or the link to it).
  const std::string& propertyValue() const { return mPropertyValue; }
  const std::string& privateFolder() const { return mPrivate; }

 private:
  // Removes what this session made; refuse() the folder DIR too when this
  // run made it.
  void cleanUp();
  void refuse();

  const char* const kProgram;
  std::string mAbsolute;  // DIR from the root
  bool mCreated = false;  // DIR was made by this run
  std::string mPrivate;   // the private temporary folder
  std::string mPropertyFile;
  std::string mLink;
  std::string mPropertyValue;
  bool mHadEnv = false;
  std::string mOldEnv;
};

}  // namespace tools
}  // namespace tulo
