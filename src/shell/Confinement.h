// The kernel's walls around the server. Orchestras are programs from clients
// and Csound gives them opcodes that start shell commands and read or write
// any file the server's user may. Once confined, the process (every thread,
// and every compile-trial child it starts) can:
// - execute no program but its own binary (the compile trials) and the
//   dynamic loader that binary needs;
// - read and write only beneath the working directory, and write the
//   -record file's folder (the numbered next parts land beside it);
// - read the system folders Csound, ALSA and the dynamic loader need, the
//   folders given with -read, and nothing else;
// - read its own /proc entries and the system-wide ones without secrets
//   (processors, memory, sound cards), never another process's: the kernel
//   lets a process of the same user read another's environment and memory
//   map, and Landlock's own ptrace rule does not stop that on every kernel.
//   A compile-trial child can then not read its own entries either (it
//   needs none); builds with sanitizers keep /proc open, since their
//   runtimes read /proc/self in every process they start in;
// - not load kernel modules, mount, reboot, trace or create executable
//   memory files (seccomp, for what paths cannot say).
// Landlock holds the path rules, seccomp the system-call rules. Landlock
// confines only the thread that asks and the threads and processes it
// starts afterwards: Confinement_apply must run while the process has one
// thread, and refuses otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t CONFINEMENT_MAX_READ_DIRECTORIES = 16;

// Sanitizer runtimes read /proc and their suppression files in every
// process they start in (the compile trials too), and LeakSanitizer stops
// the threads with ptrace at exit: a sanitized build leaves those open.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CONFINEMENT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CONFINEMENT_SANITIZED 1
#endif
#endif
#ifndef CONFINEMENT_SANITIZED
#define CONFINEMENT_SANITIZED 0
#endif

struct ConfinementSettings {
    // Read and write (absolute or relative to the current directory); null
    // for the current directory.
    const char* workingDirectory;
    // The -record file, or empty: its folder may be written.
    const char* recordPath;
    // Folders that may be read besides the system's (-read DIR).
    const char* readDirectories[CONFINEMENT_MAX_READ_DIRECTORIES];
    int32_t readDirectoryCount;
    // The program the compile trials start (the server's own binary).
    const char* executable;
    // The audio device's name: a JACK device also needs /dev/shm.
    const char* deviceName;
};

enum class ConfinementOutcome {
    CONFINED,     // the Landlock rules are in force (and the filter, if the kernel took it)
    NO_LANDLOCK,  // the kernel offers no Landlock: at most the filter is in force
    FAILED,       // a rule could not be made (a -read folder that cannot be opened...)
};

// Confines the calling process. `report` receives one line (no line end)
// saying what was done or why it failed. Refuses (FAILED) when the process
// has more than one thread.
ConfinementOutcome Confinement_apply(const ConfinementSettings* settings, char* report, size_t reportSize);

// The Landlock ABI version the kernel offers; 0 when it offers none.
int32_t Confinement_landlockVersion();

// The number of threads of this process (1 before any is started; 0 when
// /proc cannot be read).
int32_t Confinement_threadCount();
