// Clang thread-safety annotations: which mutex guards a field, which a
// function expects held or takes itself. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TARVO_TSA(x) __attribute__((x))
#else
#define TARVO_TSA(x)
#endif

#define CAPABILITY(x) TARVO_TSA(capability(x))
#define SCOPED_CAPABILITY TARVO_TSA(scoped_lockable)
#define GUARDED_BY(x) TARVO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TARVO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TARVO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARVO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TARVO_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARVO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARVO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARVO_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TARVO_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) TARVO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TARVO_TSA(no_thread_safety_analysis)
