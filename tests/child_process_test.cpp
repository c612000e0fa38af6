// A helper process walled off from the server that started it: it can
// signal no process outside its own domain and reach no other process's
// memory or descriptors through /proc, while it still signals itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/ChildProcess.h"

namespace {

// What the child found, one bit each; 0 when everything held.
constexpr int kNotWalled = 1, kSignalledParent = 2, kReadParentMemory = 4, kOpenedParentDescriptor = 8,
              kCouldNotSignalItself = 16;

[[noreturn]] void tryFromAWalledChild(pid_t parent) {
    int found = 0;
    if (!ChildProcess_wallOffFromOthers()) _exit(kNotWalled);
    if (kill(parent, 0) == 0 || errno != EPERM) found |= kSignalledParent;
    const std::string proc = "/proc/" + std::to_string(parent);
    if (open((proc + "/mem").c_str(), O_RDONLY) >= 0) found |= kReadParentMemory;
    if (open((proc + "/fd/0").c_str(), O_RDONLY) >= 0) found |= kOpenedParentDescriptor;
    if (kill(getpid(), 0) != 0) found |= kCouldNotSignalItself;
    _exit(found);
}

TEST(ChildProcess, AWalledChildCannotReachItsParent) {
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) < 6) GTEST_SKIP() << "Landlock before ABI 6";
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) tryFromAWalledChild(parent);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: " << WEXITSTATUS(status);
}

// An engine run as root keeps no way back above its limits or onto a
// real-time class.
TEST(ChildProcess, ADroppedPrivilegeIsGoneForGood) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ChildProcess_dropPrivileges();
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlimit higher{limit.rlim_max + 1, limit.rlim_max + 1};
        const bool raised = setrlimit(RLIMIT_NOFILE, &higher) == 0;
        sched_param realtime{};
        realtime.sched_priority = 10;
        const bool realTime = sched_setscheduler(0, SCHED_FIFO, &realtime) == 0;
        _exit((raised ? 1 : 0) | (realTime ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: " << WEXITSTATUS(status);
}

}  // namespace
