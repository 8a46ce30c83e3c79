/*
 * Switches the driver's profiler on for one process by writing a settings file into a private
 * temporary folder and pointing TULO_PROPERTY_FILE at it. enable() has to succeed first; start()
 * and finish() then enclose the model's life, and reportTimeline() searches the folder for the
 * result. The members for the private folder, the link and the settings file are set only once the
 * thing they name exists, so cleanUp() can undo a half-finished enable() by testing for empty
 * strings. The session must outlive the profiled run, as its destructor takes the settings away.
 */
#include "tools/common/tool_profile.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "profiler/halvec_nn_profiler.h"
#include "tools/common/tool_support.h"

namespace tulo {
namespace tools {

namespace {

// Bits of the profile output flags: 2 the report on standard output, 8 the
// timeline file, 16 the driver's own stages.
constexpr int kProfileOutput = 2 | 8 | 16;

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
      // The first match is taken whatever its time, later ones when they are at least as new.
      // st_mtime counts whole seconds, so of two files from the same second the one readdir()
      // returns later is kept.
      if (stat(path.c_str(), &st) == 0 && (best.empty() || st.st_mtime >= bestTime)) {
        best = name;
        bestTime = st.st_mtime;
      }
    }
    closedir(d);
  }
  return best;
}

// What the property file would carry unchanged: short enough, no line break,
// no blank at either end (the file's values are trimmed).
bool travelsAsProperty(const std::string& value) {
  if (value.empty() || value.size() > kMaxPropertyValue) return false;
  if (value.find_first_of("\r\n") != std::string::npos) return false;
  // isspace() is defined only for unsigned char values and EOF; without the cast a UTF-8 byte in a
  // path could reach it as a negative number.
  return !std::isspace(static_cast<unsigned char>(value.front())) &&
         !std::isspace(static_cast<unsigned char>(value.back()));
}

std::string readExisting(const char* path) {
  std::string lines;
  if (FILE* in = std::fopen(path, "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) lines.append(buffer, n);
    std::fclose(in);
    // Ends an unfinished last line, so that the settings enable() appends start on a line of their
    // own. A file that cannot be opened counts as empty.
    if (!lines.empty() && lines.back() != '\n') lines += '\n';
  }
  return lines;
}

}  // namespace

ProfileSession::~ProfileSession() { cleanUp(); }

void ProfileSession::refuse() {
  cleanUp();
  if (mCreated) rmdir(mAbsolute.c_str());
  mCreated = false;
}

void ProfileSession::cleanUp() {
  // rmdir() fails on a folder that still has entries, so the settings file and the link go before
  // mPrivate. unlink() removes the link itself, not the folder it points to.
  if (!mPropertyFile.empty()) unlink(mPropertyFile.c_str());
  if (!mLink.empty()) unlink(mLink.c_str());
  if (!mPrivate.empty()) rmdir(mPrivate.c_str());
  // enable() sets mPropertyFile just before it changes the variable, so an empty one means the
  // environment was not touched and must be left alone.
  if (!mPropertyFile.empty()) {
    if (mHadEnv) {
      setenv("TULO_PROPERTY_FILE", mOldEnv.c_str(), 1);
    } else {
      unsetenv("TULO_PROPERTY_FILE");
    }
  }
  mPropertyFile.clear();
  mLink.clear();
  mPrivate.clear();
}

bool ProfileSession::enable(const std::string& dir, std::string* why) {
  const std::string what = std::string("--profile ") + dir + ": ";
  if (!makeFolders(dir, &mCreated)) {
    *why = what + "cannot make the folder: " + std::strerror(errno);
    return false;
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = what + "not a writable folder";
    return false;
  }
  char resolved[PATH_MAX];
  // Needs an existing folder, hence the place after makeFolders(). The link depends on the
  // absolute form: a relative target would be looked up from the private folder, not from the
  // working directory.
  if (realpath(dir.c_str(), resolved) == nullptr) {
    *why = what + "cannot resolve the folder: " + std::strerror(errno);
    return false;
  }
  mAbsolute = resolved;

  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/tulo_profile_XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {  // made with mode 0700
    *why = what + "cannot make a private temporary folder in " + base + ": " +
           std::strerror(errno);
    refuse();
    return false;
  }
  mPrivate = pattern;

  mPropertyValue = mAbsolute;
  // With /tmp as the base the link takes 4 + 20 + 6 = 30 bytes, however long the folder's own path
  // is. A base of up to 65 bytes keeps the link within 91.
  if (!travelsAsProperty(mAbsolute)) {
    const std::string link = mPrivate + "/trace";
    if (!travelsAsProperty(link)) {
      *why = what + "its path (" + std::to_string(mAbsolute.size()) +
             " bytes) does not fit the " + std::to_string(kMaxPropertyValue) +
             " bytes of a property value, nor does a link to it in " + base + " (" +
             std::to_string(link.size()) + " bytes): give a shorter folder or a shorter TMPDIR";
      refuse();
      return false;
    }
    if (symlink(mAbsolute.c_str(), link.c_str()) != 0) {
      *why = what + "its path (" + std::to_string(mAbsolute.size()) +
             " bytes) does not fit the " + std::to_string(kMaxPropertyValue) +
             " bytes of a property value, and a link to it cannot be made in " + mPrivate + ": " +
             std::strerror(errno);
      refuse();
      return false;
    }
    mLink = link;
    mPropertyValue = link;
  }

  const char* existing = std::getenv("TULO_PROPERTY_FILE");
  // A variable that is set but empty is put back as empty rather than unset. The value is copied
  // because the setenv() below may invalidate the pointer from getenv().
  mHadEnv = existing != nullptr;
  if (mHadEnv) mOldEnv = existing;
  std::string lines = existing != nullptr && existing[0] != '\0' ? readExisting(existing) : "";
  lines += "vendor.qvr.profile=1\n";
  lines += "vendor.qvr.profile.out=" + std::to_string(kProfileOutput) + "\n";
  lines += "vendor.qvr.profile.trace.dir=" + mPropertyValue + "\n";
  const std::string file = mPrivate + "/profile.properties";
  std::string writeWhy;
  if (!writeFile(file, lines.data(), lines.size(), &writeWhy)) {
    *why = what + "cannot write the profiler's settings: " + writeWhy;
    // mPropertyFile is still empty here, so cleanUp() would not know of a partly written file and
    // could not remove the private folder around it.
    unlink(file.c_str());
    refuse();
    return false;
  }
  mPropertyFile = file;
  setenv("TULO_PROPERTY_FILE", file.c_str(), 1);
  return true;
}

void ProfileSession::start(uint32_t modelId) { StartProfiler start(modelId); }

void ProfileSession::finish(uint32_t modelId, const char* what) {
  std::printf("%s: profile of %s (the driver's stages are the ud.* rows)\n", kProgram, what);
  // Pushes the heading out first, so that it stands above the report even if the report does not
  // go through this stdio buffer.
  std::fflush(stdout);
  FinishProfiler finish(modelId);  // prints the report when it goes
}

bool ProfileSession::reportTimeline(uint32_t modelId) const {
  const std::string trace = newestTrace(mAbsolute, modelId);
  if (trace.empty()) {
    std::fprintf(stderr, "%s: no timeline file was written into %s\n", kProgram,
                 mAbsolute.c_str());
    return false;
  }
  // PR_GET_NAME gives the calling thread's name, at most 16 bytes with the terminator, so the host
  // row is named after whichever thread calls this.
  char host[16] = {};
  prctl(PR_GET_NAME, host, 0, 0, 0);
  std::printf("%s: profile files in %s%s: %s (the timeline, the only file written there)\n",
              kProgram, mAbsolute.c_str(), mCreated ? " (a new folder)" : "", trace.c_str());
  std::printf("%s: timeline: %s/%s\n", kProgram, mAbsolute.c_str(), trace.c_str());
  std::printf(
      "%s: open it in the Perfetto UI (https://ui.perfetto.dev, \"Open trace file\") or in "
      "chrome://tracing (\"Load\"): a row for each thread (the host \"%s\", \"tulo_DOTR\", "
      "\"tulo_DETR\", \"tulo_DDTR\"), the queued requests' waits on rows of their queue "
      "(\"ud.queue.execute #1\", ..., \"ud.queue.done #1\", ...), arrows from stage to stage of "
      "each request, and the queues' lengths as the counters ud.queue.execute.depth and "
      "ud.queue.done.depth\n",
      kProgram, host);
  return true;
}

}  // namespace tools
}  // namespace tulo
