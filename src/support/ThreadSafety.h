// Annotations for Clang's thread safety analysis (-Wthread-safety): which
// mutex guards which data, and which functions take, give back or need a
// lock. A build with TAMBERLO_THREAD_SAFETY_ANALYSIS checks them at compile
// time; for other compilers they expand to nothing.
//
// Capability arguments name the lock as the code reaches it, parameters
// included: `void flushLocked(TCP_Client* client) TS_REQUIRES(client->sendMutex);`.
#pragma once

#if defined(__clang__)
#define TS_ATTRIBUTE(x) __attribute__((x))
#else
#define TS_ATTRIBUTE(x)
#endif

// On a type: its objects are locks ("mutex", "reader-writer lock").
#define TS_CAPABILITY(name) TS_ATTRIBUTE(capability(name))
// On a type: an object that holds a lock for its lifetime (RAII).
#define TS_SCOPED_CAPABILITY TS_ATTRIBUTE(scoped_lockable)

// On a member: read or written only with the lock held (exclusively to write).
#define TS_GUARDED_BY(lock) TS_ATTRIBUTE(guarded_by(lock))
// On a pointer member: what it points to is guarded; the pointer is not.
#define TS_PT_GUARDED_BY(lock) TS_ATTRIBUTE(pt_guarded_by(lock))

// On a function: the caller holds the lock (exclusively, or at least shared).
#define TS_REQUIRES(...) TS_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TS_REQUIRES_SHARED(...) TS_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define TS_EXCLUDES(...) TS_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On a function: it takes the lock and returns holding it (exclusively or
// shared); with no argument on a member function, the object itself.
#define TS_ACQUIRE(...) TS_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TS_ACQUIRE_SHARED(...) TS_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
// On a function: it gives back a lock held exclusively, shared, or either
// (the last for the destructors of scoped holds).
#define TS_RELEASE(...) TS_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TS_RELEASE_SHARED(...) TS_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TS_RELEASE_GENERIC(...) TS_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
// On a function: it holds the lock on return when it returns the first
// argument (true, or 0 for the functions that return 0 on success).
#define TS_TRY_ACQUIRE(...) TS_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TS_TRY_ACQUIRE_SHARED(...) TS_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))

// On a function: it returns (a reference to) this lock.
#define TS_RETURN_CAPABILITY(lock) TS_ATTRIBUTE(lock_returned(lock))
// On a function: it checks at run time that the lock is held (exclusively,
// or at least shared), or states that the caller has what the lock guards
// by a rule the analysis cannot see (say which where it is used).
#define TS_ASSERT_CAPABILITY(lock) TS_ATTRIBUTE(assert_capability(lock))
#define TS_ASSERT_SHARED_CAPABILITY(lock) TS_ATTRIBUTE(assert_shared_capability(lock))

// On a function: not checked. For the locks' own implementations, and for
// code whose locking the analysis cannot follow (say why where it is used).
#define TS_NO_THREAD_SAFETY_ANALYSIS TS_ATTRIBUTE(no_thread_safety_analysis)
