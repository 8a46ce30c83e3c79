// The report of a profile watcher: one row per scope of the call tree, to the
// Android log and/or standard output as the profile output flags say. Printing
// consumes the tree: each node is destroyed once its subtree has been written.
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "common/tulo_log.h"
#include "platform/capabilities.h"
#include "profiler/profile_watcher.h"

// The title line, 38 "=" on each side; a macro so that both writers' format
// checks see the literal.
#define TULO_PROFILE_TITLE_FORMAT                                        \
  "======================================Profile Result (Model ID : %u)" \
  "======================================\n"

namespace {

// Independent bits that combine: 3 writes to both outputs and leaves excluded scopes out, while 5
// writes to the log only and includes them.
constexpr unsigned char kOutputToLog = 1u << 0;
constexpr unsigned char kOutputToStdout = 1u << 1;
constexpr unsigned char kOutputExcluded = 1u << 2;

const char* const kHeader =
    "<Avg Duration> <Min Duration> <Max Duration> <Self Duration> <Self/Total> <Occurrences>"
    "       <Name>";
const char* const kRule =
    "=================================================================================="
    "================================";

// Formats in two passes: the first only measures, the second writes into a string of that size.
// The first pass uses up its va_list, so the second needs the copy. An empty result or a
// formatting error (negative length) gives an empty string.
__attribute__((format(printf, 1, 2))) std::string formatText(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0u, '\0');
  if (length > 0) vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

}  // namespace

// The flags choose only what is written; with neither output bit set the tree is still walked and
// destroyed.
void ProfileWatcher::printProfileTree() {
  const unsigned char flags = tulo::platform::Capabilities::GetInstance()->GetProfileOutputConfig();

  if (flags & kOutputToLog) {
    TULO_PROF_LOG_PLAIN(ANDROID_LOG_INFO, "Start printing the profiled data result...\n");
    TULO_PROF_LOG_PLAIN(ANDROID_LOG_INFO, TULO_PROFILE_TITLE_FORMAT, modelId);
    TULO_PROF_LOG_PLAIN(ANDROID_LOG_INFO, "%s\n", kHeader);
  }
  if (flags & kOutputToStdout) {
    printf(TULO_PROFILE_TITLE_FORMAT, modelId);
    puts(kHeader);
  }

  // Each top-level scope is passed as its own total, so proportions below it are relative to that
  // scope, not to the whole run. printNode deletes the node it gets, so the list holds dangling
  // pointers until it is cleared.
  for (ProfileTreeNode* top : rootNode->getChildren()) printNode(top, top, 1, flags);
  rootNode->getChildren().clear();
  treeFoundation.clear();
  // The current node may have been one of those just deleted, so it goes back to the root, which
  // survives.
  currentNode = rootNode.get();

  if (flags & kOutputToLog) {
    TULO_PROF_LOG_PLAIN(ANDROID_LOG_INFO, "%s\n", kRule);
    TULO_PROF_LOG_PLAIN(ANDROID_LOG_INFO, "Finish printing the profiled data result...\n");
  }
  if (flags & kOutputToStdout) {
    puts(kRule);
    fflush(stdout);
  }
}

void ProfileWatcher::printNode(ProfileTreeNode* total, ProfileTreeNode* node, int depth,
                               unsigned char flags) {
  // Dropping an excluded scope drops its whole subtree, even descendants that are not excluded
  // themselves.
  if (!(flags & kOutputExcluded) && node->getExclude()) {
    releaseDescendants(node);
    delete node;
    return;
  }

  const std::string indent(depth > 0 ? static_cast<size_t>(depth) : 0u, '_');
  // Must run before the proportion is read for the row. `total` is still alive here, since a node
  // is deleted only after its children.
  node->calcProportion(total);
  const std::string row = formatText(
      "%8lld us %11lld us %11lld us %11lld us %11.2f %% %10d       %s%-60s\n",
      static_cast<long long>(node->getAvgDuration().count()),
      static_cast<long long>(node->getMinDuration().count()),
      static_cast<long long>(node->getMaxDuration().count()),
      static_cast<long long>(node->getSelfDuration().count()), node->getProportionOfTotal(),
      static_cast<int>(node->getIteration()), indent.c_str(), node->getLabel().c_str());
  // The row goes through "%s" because a label may contain a percent sign.
  if (flags & kOutputToLog) TULO_PROF_LOG_PLAIN(ANDROID_LOG_INFO, "%s", row.c_str());
  if (flags & kOutputToStdout) fputs(row.c_str(), stdout);

  for (ProfileTreeNode* child : node->getChildren()) printNode(total, child, depth + 1, flags);
  // The recursion has deleted the children, so their pointers are dropped before the node itself
  // goes.
  node->getChildren().clear();
  delete node;
}

// Goes to the error log whatever the output flags say, and leaves the tree alone.
void ProfileWatcher::printProfileDataError() {
  TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "printProfileDataError", 124,
                    "An error occurred while processing the profile data.\n");
  TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "printProfileDataError", 125,
                    "Look into the log above, and you can uncover the cause.\n");
}
