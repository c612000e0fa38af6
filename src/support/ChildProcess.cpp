/*
 * Launches a child through posix_spawn and supplies the steps that child then applies to itself.
 * The steps share no state here; what they change is kept by the kernel for the calling process. A
 * hard limit that has to go up must be set before privileges are dropped, as that takes
 * CAP_SYS_RESOURCE away. Closing descriptors and dropping privileges report no failure, while the
 * other steps return their outcome.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "support/Capabilities.h"

extern char** environ;

int ChildProcess_spawn(const char* path, const char* const* argv, int handed, int as, pid_t* child) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0) return error;
    error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // File actions run in the order added, so `handed` must not be 0 or 1: the opens above have
    // replaced those by now.
    posix_spawn_file_actions_adddup2(&actions, handed, as);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    // SCHED_OTHER accepts only priority 0, which the zeroed struct gives.
    sched_param normal{};
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attributes, &normal);
    // An attribute set above counts only if its flag is given here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP |
                                              POSIX_SPAWN_SETSCHEDULER);
    error = posix_spawn(child, path, &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

void ChildProcess_closeInheritedDescriptors(int highestKept) {
    if (close_range(static_cast<unsigned>(highestKept) + 1, ~0U, 0) == 0) return;
    rlimit open{};
    // Reached when close_range fails. The cap of 1048576 keeps the loop finite under an unlimited
    // setting.
    const rlim_t highest = getrlimit(RLIMIT_NOFILE, &open) == 0 ? std::min<rlim_t>(open.rlim_cur, 1 << 20) : 1024;
    for (rlim_t descriptor = static_cast<rlim_t>(highestKept) + 1; descriptor < highest; ++descriptor) {
        close(static_cast<int>(descriptor));
    }
}

bool ChildProcess_setLimit(int resource, rlim_t soft, rlim_t hard) {
    rlimit limit{soft, hard};
    return setrlimit(resource, &limit) == 0;
}

ChildTie ChildProcess_tieToParent(pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return ChildTie::FAILED;
    // Checked after the request, since a parent dying between an earlier check and the request
    // would go unnoticed.
    return getppid() == parent ? ChildTie::TIED : ChildTie::ORPHANED;
}

namespace {

// The kernel's landlock_ruleset_attr as of ABI 6, which the system's headers
// may predate.
struct LandlockRulesetAttributes {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};
constexpr uint64_t kLandlockScopeAbstractUnixSocket = 1U << 0;
constexpr uint64_t kLandlockScopeSignal = 1U << 1;
constexpr uint32_t kLandlockCreateRulesetVersion = 1U << 0;
constexpr long kLandlockAbiWithScopes = 6;

}  // namespace

bool ChildProcess_wallOffFromOthers() {
    // With this flag the call returns the ABI version, not a descriptor; an error gives -1, which
    // also fails the test below.
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockCreateRulesetVersion);
    if (abi < kLandlockAbiWithScopes) return false;
    LandlockRulesetAttributes attributes{0, 0, kLandlockScopeAbstractUnixSocket | kLandlockScopeSignal};
    const long ruleset = syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U);
    if (ruleset < 0) return false;
    // Without CAP_SYS_ADMIN the kernel refuses the restriction unless no_new_privs is set first.
    const bool walled = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                        syscall(SYS_landlock_restrict_self, static_cast<int>(ruleset), 0U) == 0;
    // The domain outlives this descriptor.
    close(static_cast<int>(ruleset));
    return walled;
}

void ChildProcess_dropPrivileges() {
    Capabilities_dropForGood({CAP_SYS_RESOURCE, CAP_SYS_NICE, CAP_SYS_PTRACE, CAP_KILL, CAP_SYS_ADMIN});
}

bool ChildProcess_parseNumber(const char* text, int64_t minimum, int64_t maximum, int64_t* value) {
    if (text == nullptr || text[0] == '\0') return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an old error would reject a
    // good number.
    errno = 0;
    const long long number = strtoll(text, &end, 10);
    // "12x" stops at the x and is refused; `value` is then left untouched.
    if (errno != 0 || *end != '\0' || number < minimum || number > maximum) return false;
    *value = number;
    return true;
}
