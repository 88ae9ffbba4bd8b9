// Attributes for clang's thread-safety analysis (-Wthread-safety), which checks at compile
// time that a member marked GUARDED_BY(lock) is only touched with that lock held and that a
// function marked REQUIRES(lock) is only called with it held. Other compilers see nothing:
// every macro expands to nothing there, so the annotations cost gcc builds nothing.
//
// What each one says:
//   CAPABILITY(name)      on a lock type: objects of it can be held ("spin lock", "mutex")
//   SCOPED_CAPABILITY     on a guard type: holds what its constructor takes until it is destroyed
//   GUARDED_BY(lock)      on a member: read or written only with lock held
//   PT_GUARDED_BY(lock)   on a pointer member: what it points to is touched only with lock held
//   REQUIRES(lock...)     on a function: callers hold lock
//   EXCLUDES(lock...)     on a function: callers do not hold lock (it takes it itself)
//   ACQUIRE / RELEASE     on a lock's own methods and a guard's constructor / destructor
//   TRY_ACQUIRE(ok, ...)  on a method that takes the lock when it returns ok
//   ACQUIRED_BEFORE/AFTER on a lock member: the order in which two locks may be nested
//   NO_THREAD_SAFETY_ANALYSIS  on a function the analysis cannot follow (a lock taken in one
//                         function and given back in another, as fork handlers do); say why
//                         beside it.
#pragma once

#if defined(__clang__)
#define GN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define GN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) GN_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY GN_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) GN_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) GN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) GN_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) GN_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) GN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) GN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) GN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) GN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) GN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) GN_THREAD_ATTRIBUTE(lock_returned(x))
#define ASSERT_CAPABILITY(x) GN_THREAD_ATTRIBUTE(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS GN_THREAD_ATTRIBUTE(no_thread_safety_analysis)
