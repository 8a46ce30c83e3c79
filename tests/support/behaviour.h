// What a row of a table of cases pins: the rule the code follows, or an odd
// outcome of a rule that the code keeps on purpose (with what callers may rely
// on). Printed with the row when it fails, so the reader knows whether the
// code or the row is to be mended.
#pragma once

#include <ostream>

namespace tulo {
namespace test {

struct Behaviour {
  enum Kind { kIntended, kQuirkKept };
  Kind kind;
  const char* why;  // the rule in words, or why the quirk stays
};

// The outcome is the rule: `rule` says it in words.
inline Behaviour intended(const char* rule) { return {Behaviour::kIntended, rule}; }
// The outcome is odd but kept: `reason` says what callers may rely on.
inline Behaviour quirkKept(const char* reason) { return {Behaviour::kQuirkKept, reason}; }

inline std::ostream& operator<<(std::ostream& os, const Behaviour& b) {
  return os << (b.kind == Behaviour::kIntended ? "intended: " : "quirk kept: ") << b.why;
}

}  // namespace test
}  // namespace tulo
