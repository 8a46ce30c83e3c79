#include "tools/demo/profile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profiler/halvec_nn_profiler.h"

namespace tulo {
namespace demo {

namespace {

// Bits of the profile output flags: 2 the report on standard output, 8 the
// timeline file, 16 the driver's own stages.
constexpr int kProfileOutput = 2 | 8 | 16;

// The system id of this process's thread named `name`, or -1.
int threadNamed(const char* name) {
  int found = -1;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char comm[64] = {};
      const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fgets(comm, sizeof(comm), f) != nullptr) comm[std::strcspn(comm, "\n")] = '\0';
        std::fclose(f);
      }
      if (std::strcmp(comm, name) == 0) found = std::atoi(e->d_name);
    }
    closedir(dir);
  }
  return found;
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
      if (stat(path.c_str(), &st) == 0 && (best.empty() || st.st_mtime >= bestTime)) {
        best = path;
        bestTime = st.st_mtime;
      }
    }
    closedir(d);
  }
  return best;
}

}  // namespace

bool enableProfiling(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "tulo_demo: --profile: %s is not a writable folder\n", dir.c_str());
    return false;
  }
  std::string lines;
  if (const char* existing = std::getenv("TULO_PROPERTY_FILE")) {
    if (FILE* in = std::fopen(existing, "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) lines.append(buffer, n);
      std::fclose(in);
      if (!lines.empty() && lines.back() != '\n') lines += '\n';
    }
  }
  lines += "vendor.qvr.profile=1\n";
  lines += "vendor.qvr.profile.out=" + std::to_string(kProfileOutput) + "\n";
  lines += "vendor.qvr.profile.trace.dir=" + dir + "\n";
  const std::string path = dir + "/tulo_demo_pid" + std::to_string(getpid()) + ".properties";
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr || std::fwrite(lines.data(), 1, lines.size(), out) != lines.size()) {
    std::fprintf(stderr, "tulo_demo: --profile: cannot write %s\n", path.c_str());
    if (out != nullptr) std::fclose(out);
    return false;
  }
  std::fclose(out);
  setenv("TULO_PROPERTY_FILE", path.c_str(), 1);
  return true;
}

void startProfiling(uint32_t modelId) { StartProfiler start(modelId); }

std::string finishProfiling(uint32_t modelId) {
  // The timeline names threads by their system ids.
  std::string threads = "host " + std::to_string(gettid());
  for (const char* name : {"tulo_DOTR", "tulo_DETR", "tulo_DDTR"}) {
    threads += std::string(", ") + name + " " + std::to_string(threadNamed(name));
  }
  std::printf("tulo_demo: profile of the sample model (the driver's stages are the ud.* rows)\n");
  std::fflush(stdout);
  FinishProfiler finish(modelId);  // prints the report when it goes
  return threads;
}

bool reportTimeline(const std::string& dir, uint32_t modelId, const std::string& threads) {
  const std::string trace = newestTrace(dir, modelId);
  if (trace.empty()) {
    std::fprintf(stderr, "tulo_demo: no timeline file was written into %s\n", dir.c_str());
    return false;
  }
  std::printf("tulo_demo: timeline: %s\n", trace.c_str());
  std::printf("tulo_demo: open it in the Perfetto UI (https://ui.perfetto.dev, \"Open trace "
              "file\") or in chrome://tracing (\"Load\"); threads: %s\n",
              threads.c_str());
  return true;
}

}  // namespace demo
}  // namespace tulo
