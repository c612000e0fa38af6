// What the server's helper processes (compile trials, engines) share: how
// the server starts one from its own binary, and the housekeeping such a
// process does first, before it touches anything a client sent.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

// Sanitizer runtimes reserve terabytes of address space for their shadow
// memory, so an address-space limit (or a data-segment limit, which counts
// the same private mappings) would stop a sanitized child before main().
// Such a child runs without one; its parent watches its resident size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHILD_PROCESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CHILD_PROCESS_SANITIZED 1
#endif
#endif
#ifndef CHILD_PROCESS_SANITIZED
#define CHILD_PROCESS_SANITIZED 0
#endif

// Starts `path` with `argv`. The child gets /dev/null for input and
// standard output (a plugin's stray print must not reach the server's log
// as the server's), the server's standard error (sanitizer reports), and
// `handed` as descriptor `as`. It starts in a process group of its own, with
// every signal unblocked and at its default (the server blocks and ignores
// some), under the normal scheduling policy whatever its caller's thread
// runs with. 0, or the error number.
int ChildProcess_spawn(const char* path, const char* const* argv, int handed, int as, pid_t* child);

// --- In the child, first of all ---------------------------------------------------

// Nothing the server had open belongs to the child (not all of its
// descriptors are close-on-exec): only those up to `highestKept` stay.
void ChildProcess_closeInheritedDescriptors(int highestKept);
// False when the limit cannot be set.
bool ChildProcess_setLimit(int resource, rlim_t soft, rlim_t hard);

enum class ChildTie { TIED, FAILED, ORPHANED };
// Ends the child with its parent's thread; the parent id check covers a
// parent that was gone before the request took effect.
ChildTie ChildProcess_tieToParent(pid_t parent);

// Walls the calling process (and what it starts) off from every process
// outside it, its parent first: a Landlock domain of its own, nested in any
// it is in, in which it can signal no process outside the domain, reach no
// abstract socket outside it, and (by Landlock's own rule) trace or read the
// memory, descriptors or environment of no process outside it. False when
// the kernel offers no such domain (Landlock before ABI 6), or it cannot be
// made.
bool ChildProcess_wallOffFromOthers();

// Gives up, for good, the capabilities a process running as root would
// otherwise have over its own limits and the processor: raising its
// resource limits again, real-time scheduling, tracing, signalling others,
// system administration.
void ChildProcess_dropPrivileges();

// A decimal argument within [minimum, maximum]; false for anything else.
bool ChildProcess_parseNumber(const char* text, int64_t minimum, int64_t maximum, int64_t* value);
