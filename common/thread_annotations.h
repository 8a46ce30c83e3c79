// Clang's thread-safety attributes, written where the data and the lock rules
// are. Clang checks them with -Wthread-safety; other compilers see nothing.
//
//   Mutex mu;
//   std::map<int, Foo*> foos TULO_GUARDED_BY(mu);
//   void dropLocked(int id) TULO_REQUIRES(mu);
//   void callOut() TULO_EXCLUDES(mu);   // calls a host function: never under mu
//
// The names carry the project's prefix so that an integrator's own macros of
// the same meaning (abseil's, say) cannot clash with installed headers.
#pragma once

#if defined(__clang__)
#define TULO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TULO_THREAD_ANNOTATION(x)
#endif

#define TULO_CAPABILITY(x) TULO_THREAD_ANNOTATION(capability(x))
#define TULO_SCOPED_CAPABILITY TULO_THREAD_ANNOTATION(scoped_lockable)
#define TULO_GUARDED_BY(x) TULO_THREAD_ANNOTATION(guarded_by(x))
#define TULO_PT_GUARDED_BY(x) TULO_THREAD_ANNOTATION(pt_guarded_by(x))
#define TULO_ACQUIRED_BEFORE(...) TULO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TULO_ACQUIRED_AFTER(...) TULO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TULO_REQUIRES(...) TULO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TULO_REQUIRES_SHARED(...) TULO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TULO_ACQUIRE(...) TULO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TULO_RELEASE(...) TULO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TULO_TRY_ACQUIRE(...) TULO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TULO_EXCLUDES(...) TULO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TULO_ASSERT_CAPABILITY(x) TULO_THREAD_ANNOTATION(assert_capability(x))
#define TULO_RETURN_CAPABILITY(x) TULO_THREAD_ANNOTATION(lock_returned(x))
#define TULO_NO_THREAD_SAFETY_ANALYSIS TULO_THREAD_ANNOTATION(no_thread_safety_analysis)
