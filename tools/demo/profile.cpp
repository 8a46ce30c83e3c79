/*
 * Carries the profile of a demo run from the command line to the final message. Settings reach the
 * profiler through a property file named by TULO_PROPERTY_FILE, so enableProfiling writes that
 * file into the profile folder and then changes this process's environment. startProfiling and
 * finishProfiling stand around the model's use and are linked by the model id alone. The
 * ProfileFolder filled at the start is handed to reportTimeline, which looks for the timeline by
 * model and process id.
 */
#include "tools/demo/profile.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "profiler/halvec_nn_profiler.h"

namespace tulo {
namespace demo {

namespace {

// Bits of the profile output flags: 2 the report on standard output, 8 the
// timeline file, 16 the driver's own stages.
constexpr int kProfileOutput = 2 | 8 | 16;

// Used both to write the file and to name it in the closing message, so the two agree within one
// process.
std::string propertiesName() { return "tulo_demo_pid" + std::to_string(getpid()) + ".properties"; }

// Makes `dir` and the parents it lacks, as mkdir -p does. `created` tells
// whether the folder itself is new. False with errno set on a failure.
bool makeFolder(const std::string& dir, bool* created) {
  *created = false;
  // The search starts at index 1 so that the leading slash of an absolute path is not taken for a
  // folder of its own. For "/tmp/a" the parts are "/tmp" and then "/tmp/a".
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0) {
      // EEXIST is also what mkdir gives when the name belongs to a plain file; enableProfiling's
      // S_ISDIR test catches that case.
      if (errno != EEXIST) return false;
    } else if (end == std::string::npos || end + 1 == dir.size()) {
      *created = true;
    }
    if (end == std::string::npos) return true;
  }
}

// The newest timeline file of `modelId` this process wrote into `dir`.
std::string newestTrace(const std::string& dir, uint32_t modelId) {
  const std::string prefix =
      "tulo_trace_model" + std::to_string(modelId) + "_pid" + std::to_string(getpid());
  std::string best;
  time_t bestTime = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      struct stat st;
      const std::string path = dir + "/" + name;
      // With equal modification times the entry read later wins. Entries that cannot be examined
      // are passed over.
      if (stat(path.c_str(), &st) == 0 && (best.empty() || st.st_mtime >= bestTime)) {
        // The bare name is kept, as reportTimeline puts the folder in front itself.
        best = name;
        bestTime = st.st_mtime;
      }
    }
    closedir(d);
  }
  return best;
}

}  // namespace

bool enableProfiling(const std::string& dir, ProfileFolder* folder) {
  folder->path = dir;
  if (!makeFolder(dir, &folder->created)) {
    std::fprintf(stderr, "tulo_demo: --profile: cannot make the folder %s: %s\n", dir.c_str(),
                 std::strerror(errno));
    return false;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "tulo_demo: --profile: %s is not a writable folder\n", dir.c_str());
    return false;
  }
  char resolved[PATH_MAX];
  // The path given is kept when it cannot be resolved.
  folder->absolute = realpath(dir.c_str(), resolved) != nullptr ? resolved : dir;

  std::string lines;
  // The variable is about to point at the new file, so the settings of the old one are copied over
  // or they would be lost.
  if (const char* existing = std::getenv("TULO_PROPERTY_FILE")) {
    if (FILE* in = std::fopen(existing, "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) lines.append(buffer, n);
      std::fclose(in);
      // Without this newline an unterminated last line would run into the first profile setting.
      if (!lines.empty() && lines.back() != '\n') lines += '\n';
    }
  }
  lines += "vendor.qvr.profile=1\n";
  // The three bits add up to 26, which is the number written.
  lines += "vendor.qvr.profile.out=" + std::to_string(kProfileOutput) + "\n";
  lines += "vendor.qvr.profile.trace.dir=" + folder->absolute + "\n";
  const std::string path = folder->absolute + "/" + propertiesName();
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr || std::fwrite(lines.data(), 1, lines.size(), out) != lines.size()) {
    std::fprintf(stderr, "tulo_demo: --profile: cannot write %s\n", path.c_str());
    if (out != nullptr) std::fclose(out);
    return false;
  }
  std::fclose(out);
  // Done last, so a failed write leaves the environment as it was.
  setenv("TULO_PROPERTY_FILE", path.c_str(), 1);
  return true;
}

void startProfiling(uint32_t modelId) { StartProfiler start(modelId); }

void finishProfiling(uint32_t modelId) {
  // Flushed before the report so that this heading comes out ahead of the table.
  std::printf("tulo_demo: profile of the sample model (the driver's stages are the ud.* rows)\n");
  std::fflush(stdout);
  FinishProfiler finish(modelId);  // prints the report when it goes
}

bool reportTimeline(const ProfileFolder& folder, uint32_t modelId) {
  const std::string trace = newestTrace(folder.absolute, modelId);
  if (trace.empty()) {
    std::fprintf(stderr, "tulo_demo: no timeline file was written into %s\n",
                 folder.absolute.c_str());
    return false;
  }
  // PR_GET_NAME fills at most 16 bytes, the closing null included, with the name of the calling
  // thread.
  char host[16] = {};
  prctl(PR_GET_NAME, host, 0, 0, 0);
  std::printf("tulo_demo: profile files in %s%s: %s (the timeline), %s (the profiler's settings "
              "for this run)\n",
              folder.absolute.c_str(), folder.created ? " (a new folder)" : "", trace.c_str(),
              propertiesName().c_str());
  std::printf("tulo_demo: timeline: %s/%s\n", folder.absolute.c_str(), trace.c_str());
  std::printf(
      "tulo_demo: open it in the Perfetto UI (https://ui.perfetto.dev, \"Open trace file\") or in "
      "chrome://tracing (\"Load\"): a row for each thread (the host \"%s\", \"tulo_DOTR\", "
      "\"tulo_DETR\", \"tulo_DDTR\"), arrows from stage to stage of each request, and the "
      "queues' lengths as the counters ud.queue.execute.depth and ud.queue.done.depth\n",
      host);
  return true;
}

}  // namespace demo
}  // namespace tulo
