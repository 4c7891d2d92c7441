// Lock annotations for clang's -Wthread-safety: which lock guards a member,
// which lock a function needs. Other compilers see nothing. Used with the
// lock types of platform/Mutex.h, which tell clang what they acquire.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define ZENT_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef ZENT_THREAD_ANNOTATION
#define ZENT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) ZENT_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY ZENT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZENT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZENT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZENT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZENT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) ZENT_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) ZENT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCK_RETURNED(x) ZENT_THREAD_ANNOTATION(lock_returned(x))
#define EXCLUSIVE_LOCK_FUNCTION(...) ZENT_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) ZENT_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) ZENT_THREAD_ANNOTATION(assert_exclusive_lock(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZENT_THREAD_ANNOTATION(no_thread_safety_analysis)
