// How the host stand-ins report, and the log level of a program on a Linux
// host.
//
// The stand-ins write their lines to the Android log with the tag
// "tulo_host": expected misses (a lookup that finds nothing) at DEBUG, misuse
// at WARN, failures at ERROR, so that a level filters them like every other
// line of the system.
//
// The level: when this library is loaded, ANDROID_LOG_TAGS is read as
// Android's host tools and logcat read it: blank-separated entries
// "<tag>:<level>", the tag "*" for every tag without an entry of its own, the
// level one of v d i w e f s (verbose, debug, info, warn, error, fatal,
// silent; a tag without ":<level>" means v). For example "*:w" (warnings and
// errors only) or "TULO:d *:e" (the driver's lines from DEBUG on, the rest
// from ERROR on). Without it liblog's host default stays: INFO and up.
// A program may set its own default level (setDefaultLogPriority), which
// ANDROID_LOG_TAGS's "*" entry overrides, and force one (setLogPriority, for
// a --verbose switch), which overrides ANDROID_LOG_TAGS.
//
// liblog's stderr logger ends each line with a line feed even when the
// message already ends in one, which leaves a blank line after most lines of
// the system; useLineLogger() gives the program a logger that writes each
// line once, in liblog's layout and with the message's text unchanged.
#pragma once

#include <android/log.h>

#include <string>
#include <utility>
#include <vector>

#include "interfaces/tulo_export.h"

#define TULO_HOST_LOG_TAG "tulo_host"

namespace tulo {
namespace host {

// One line of a host stand-in on the Android log, tag "tulo_host".
TULO_OUTSIDE_API void log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A level setting in ANDROID_LOG_TAGS's form, parsed.
struct LogTags {
  int all = -1;                                   // the "*" entry's priority; -1 none
  std::vector<std::pair<std::string, int>> tags;  // other entries, in order (the last wins)
};

// Parses `text` (null or blank: no entries). Entries that are not
// "<tag>[:<level>]" with a known level are left out, each with a line in
// `errors` saying why. True when every entry was taken.
TULO_OUTSIDE_API bool parseLogTags(const char* text, LogTags* out,
                                   std::vector<std::string>* errors);

// Takes `text` as the program's ANDROID_LOG_TAGS (this library does so with
// the environment's value when it is loaded): its entries replace those taken
// before. A bad entry is reported with a WARN line and left out.
TULO_OUTSIDE_API void applyLogTags(const char* text);
// The level of tags that ANDROID_LOG_TAGS does not name, when it has no "*"
// entry (the tools: ANDROID_LOG_WARN); -1 gives liblog's host default back
// (INFO).
TULO_OUTSIDE_API void setDefaultLogPriority(int priority);
// Every tag from `priority` on, whatever ANDROID_LOG_TAGS says (a program's
// --verbose switch); -1 gives ANDROID_LOG_TAGS and the default back.
TULO_OUTSIDE_API void setLogPriority(int priority);
// The lowest priority a line of `tag` is written with under the current
// setting.
TULO_OUTSIDE_API int logPriorityFor(const char* tag);

// From now on every line that passes the level goes to stderr once: liblog's
// layout ("<tag> <level letter> <MM-DD hh:mm:ss> <pid> <tid> <message>") with
// a line feed added only when the message does not end in one.
TULO_OUTSIDE_API void useLineLogger();

}  // namespace host
}  // namespace tulo
