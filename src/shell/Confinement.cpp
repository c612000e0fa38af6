#include "shell/Confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/Capabilities.h"

// Linux 6.3: a memory file that can never be made executable.
#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

namespace {

// The kernel's Landlock interface, spelled out here rather than taken from
// <linux/landlock.h>: the system's header may predate the ABI versions the
// running kernel offers, and every newer right is asked for only when the
// kernel says it knows it.
constexpr uint32_t CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr uint64_t FS_EXECUTE = 1ULL << 0;
constexpr uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr uint64_t FS_READ_FILE = 1ULL << 2;
constexpr uint64_t FS_READ_DIR = 1ULL << 3;
constexpr uint64_t FS_REMOVE_DIR = 1ULL << 4;
constexpr uint64_t FS_REMOVE_FILE = 1ULL << 5;
constexpr uint64_t FS_MAKE_CHAR = 1ULL << 6;
constexpr uint64_t FS_MAKE_DIR = 1ULL << 7;
constexpr uint64_t FS_MAKE_REG = 1ULL << 8;
constexpr uint64_t FS_MAKE_SOCK = 1ULL << 9;
constexpr uint64_t FS_MAKE_FIFO = 1ULL << 10;
constexpr uint64_t FS_MAKE_BLOCK = 1ULL << 11;
constexpr uint64_t FS_MAKE_SYM = 1ULL << 12;
constexpr uint64_t FS_REFER = 1ULL << 13;     // ABI 2
constexpr uint64_t FS_TRUNCATE = 1ULL << 14;  // ABI 3
constexpr uint64_t FS_IOCTL_DEV = 1ULL << 15; // ABI 5
constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;  // ABI 6
constexpr uint64_t SCOPE_SIGNAL = 1ULL << 1;                // ABI 6

// The rights that make sense on a file (the others concern directories).
constexpr uint64_t FILE_RIGHTS = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

constexpr uint64_t READ = FS_READ_FILE | FS_READ_DIR;
constexpr uint64_t WRITE_FILES = FS_WRITE_FILE | FS_MAKE_REG | FS_TRUNCATE;
// Everything a program does with its own folder except running programs and
// making device nodes.
constexpr uint64_t OWN_FOLDER = READ | WRITE_FILES | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_DIR | FS_MAKE_SOCK |
                                FS_MAKE_FIFO | FS_MAKE_SYM | FS_REFER;
constexpr uint64_t DEVICE = FS_READ_FILE | FS_WRITE_FILE | FS_READ_DIR | FS_IOCTL_DEV;

struct RulesetAttributes {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;  // ABI 4; left 0: the network is not confined here
    uint64_t scoped;            // ABI 6
};

struct PathBeneathAttributes {
    uint64_t allowedAccess;
    int32_t parentFd;
} __attribute__((packed));

long landlockCreateRuleset(const RulesetAttributes* attributes, size_t size, uint32_t flags) {
    return syscall(SYS_landlock_create_ruleset, attributes, size, flags);
}

uint64_t handledRights(int32_t version) {
    uint64_t rights = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_READ_DIR | FS_REMOVE_DIR | FS_REMOVE_FILE |
                      FS_MAKE_CHAR | FS_MAKE_DIR | FS_MAKE_REG | FS_MAKE_SOCK | FS_MAKE_FIFO | FS_MAKE_BLOCK |
                      FS_MAKE_SYM;
    if (version >= 2) rights |= FS_REFER;
    if (version >= 3) rights |= FS_TRUNCATE;
    if (version >= 5) rights |= FS_IOCTL_DEV;
    return rights;
}

struct Ruleset {
    int fd;
    uint64_t handled;
    char* report;
    size_t reportSize;
};

// Grants `rights` beneath `path` (on the file alone when it is a file).
// A path that does not exist is skipped unless `required`; returns false
// (with the report written) only for a required path or a refused rule.
bool allow(Ruleset* ruleset, const char* path, uint64_t rights, bool required) {
    if (path == nullptr || path[0] == '\0') return !required;
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        if (!required) return true;
        snprintf(ruleset->report, ruleset->reportSize, "Confinement: cannot open %s: %s", path, strerror(errno));
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode)) rights &= FILE_RIGHTS;
    PathBeneathAttributes rule{};
    rule.allowedAccess = rights & ruleset->handled;
    rule.parentFd = fd;
    const long added = syscall(SYS_landlock_add_rule, ruleset->fd, RULE_PATH_BENEATH, &rule, 0U);
    const int error = errno;
    close(fd);
    if (added != 0) {
        snprintf(ruleset->report, ruleset->reportSize, "Confinement: no rule for %s: %s", path, strerror(error));
        return false;
    }
    return true;
}

// The folder of a file path ("." for a bare name).
std::string folderOf(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// The ELF interpreter the server's binary names (the dynamic loader): the
// kernel opens it for execution whenever a compile trial starts.
int findInterpreter(dl_phdr_info* info, size_t, void* found) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_INTERP) continue;
        *static_cast<const char**>(found) = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
    return 1;  // the first entry is the program itself
}

const char* dynamicLoader() {
    const char* interpreter = nullptr;
    dl_iterate_phdr(findInterpreter, &interpreter);
    return interpreter;
}

// Each file a colon-separated list names (ALSA_CONFIG_PATH).
bool allowListedFiles(Ruleset* ruleset, const char* list, uint64_t rights) {
    if (list == nullptr) return true;
    std::string remaining = list;
    size_t start = 0;
    while (start <= remaining.size()) {
        size_t end = remaining.find(':', start);
        if (end == std::string::npos) end = remaining.size();
        const std::string item = remaining.substr(start, end - start);
        if (!item.empty() && !allow(ruleset, item.c_str(), rights, false)) return false;
        start = end + 1;
    }
    return true;
}

// The files named by "suppressions=" in a sanitizer's options.
bool allowSanitizerFiles(Ruleset* ruleset) {
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* options = getenv(variable);
        if (options == nullptr) continue;
        const std::string text = options;
        size_t at = text.find("suppressions=");
        while (at != std::string::npos) {
            const size_t start = at + strlen("suppressions=");
            const size_t end = text.find_first_of(": ", start);
            const std::string path = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!allow(ruleset, path.c_str(), FS_READ_FILE, false)) return false;
            at = text.find("suppressions=", start);
        }
    }
    return true;
}

// What every confined server reaches besides its own folders.
bool allowSystem(Ruleset* ruleset, const ConfinementSettings* settings) {
    struct SystemPath {
        const char* path;
        uint64_t rights;
    };
    // Libraries, Csound's plugins and the loader's cache; Csound's, ALSA's
    // and the C library's data; the process's own /proc entries ("/proc/self"
    // is opened as the folder it names, this process's, threads included),
    // the system-wide ones that hold no other process's data, and the
    // processor list.
    static constexpr SystemPath kSystemPaths[] = {
        {"/usr/lib", READ},
        {"/usr/lib64", READ},
        {"/usr/local/lib", READ},
        {"/etc/ld.so.cache", FS_READ_FILE},
        {"/etc/localtime", FS_READ_FILE},
        {"/usr/share/zoneinfo", READ},
        {"/usr/share/locale", READ},
        {"/usr/share/alsa", READ},
        {"/etc/asound.conf", FS_READ_FILE},
        {"/etc/alsa", READ},
        {"/proc/self", READ},
        {"/proc/cpuinfo", FS_READ_FILE},
        {"/proc/meminfo", FS_READ_FILE},
        {"/proc/stat", FS_READ_FILE},
        {"/proc/loadavg", FS_READ_FILE},
        {"/proc/filesystems", FS_READ_FILE},
        {"/proc/sys", READ},
        {"/proc/asound", READ},
        {"/sys/devices/system/cpu", READ},
        {"/dev/null", FS_READ_FILE | FS_WRITE_FILE},
        {"/dev/zero", FS_READ_FILE},
        {"/dev/urandom", FS_READ_FILE},
        {"/dev/snd", DEVICE},
    };
    for (const SystemPath& entry : kSystemPaths) {
        if (!allow(ruleset, entry.path, entry.rights, false)) return false;
    }
    if (!allow(ruleset, getenv("OPCODE6DIR64"), READ, false)) return false;
    // ALSA's configuration as the operator set it.
    if (!allowListedFiles(ruleset, getenv("ALSA_CONFIG_PATH"), FS_READ_FILE)) return false;
    const char* home = getenv("HOME");
    if (home != nullptr && !allow(ruleset, (std::string(home) + "/.asoundrc").c_str(), FS_READ_FILE, false)) {
        return false;
    }
    // A JACK client shares memory with the JACK server through /dev/shm.
    // Landlock cannot name JACK's files alone (they are created later under
    // changing names), so a JACK device opens the whole folder; the client
    // also makes its own socket there for the server to call it back on.
    if (settings->deviceName != nullptr && strncmp(settings->deviceName, "jack", 4) == 0 &&
        !allow(ruleset, "/dev/shm", READ | WRITE_FILES | FS_REMOVE_FILE | FS_MAKE_SOCK, false)) {
        return false;
    }
    if (CONFINEMENT_SANITIZED && (!allowSanitizerFiles(ruleset) || !allow(ruleset, "/proc", READ, false))) return false;
    return true;
}

bool allowServerPaths(Ruleset* ruleset, const ConfinementSettings* settings) {
    const char* working = settings->workingDirectory != nullptr ? settings->workingDirectory : ".";
    if (!allow(ruleset, working, OWN_FOLDER, true)) return false;
    if (settings->recordPath != nullptr && settings->recordPath[0] != '\0' &&
        !allow(ruleset, folderOf(settings->recordPath).c_str(), READ | WRITE_FILES, true)) {
        return false;
    }
    for (int32_t i = 0; i < settings->readDirectoryCount; ++i) {
        if (!allow(ruleset, settings->readDirectories[i], READ, true)) return false;
    }
    // The compile trials start the server's own binary: it and the loader it
    // needs are the only programs that may run.
    if (!allow(ruleset, settings->executable, FS_EXECUTE | FS_READ_FILE, true)) return false;
    return allow(ruleset, dynamicLoader(), FS_EXECUTE | FS_READ_FILE, false);
}

bool applyLandlock(int32_t version, const ConfinementSettings* settings, char* report, size_t reportSize) {
    RulesetAttributes attributes{};
    attributes.handledAccessFs = handledRights(version);
    if (version >= 6) attributes.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
    // Older kernels know a shorter structure and refuse unknown fields.
    const size_t size = version >= 6 ? sizeof attributes : version >= 4 ? 16 : 8;
    const long fd = landlockCreateRuleset(&attributes, size, 0);
    if (fd < 0) {
        snprintf(report, reportSize, "Confinement: Landlock refused the ruleset: %s", strerror(errno));
        return false;
    }
    Ruleset ruleset{static_cast<int>(fd), attributes.handledAccessFs, report, reportSize};
    bool applied = allowServerPaths(&ruleset, settings) && allowSystem(&ruleset, settings);
    if (applied && syscall(SYS_landlock_restrict_self, ruleset.fd, 0U) != 0) {
        snprintf(report, reportSize, "Confinement: Landlock could not confine the process: %s", strerror(errno));
        applied = false;
    }
    close(ruleset.fd);
    return applied;
}

// System calls no part of the server needs and that would let code running
// in it act beyond its paths: kernel modules, mounts, rebooting, the clock,
// other processes' memory, executable memory files (a program Landlock would
// not see), new namespaces, raw port access. A memory file sealed against
// execution stays allowed: it is what an engine's process shares with the
// server.
// No TSYNC: the process has one thread when the filter is loaded, and
// without TSYNC the filter also loads where only prctl's older interface is
// available (under valgrind).
bool applySeccomp() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    static constexpr int kRefused[] = {
        SCMP_SYS(execveat),      SCMP_SYS(init_module),      SCMP_SYS(finit_module),
        SCMP_SYS(delete_module), SCMP_SYS(kexec_load),       SCMP_SYS(kexec_file_load), SCMP_SYS(reboot),
        SCMP_SYS(mount),         SCMP_SYS(umount2),          SCMP_SYS(pivot_root),      SCMP_SYS(chroot),
        SCMP_SYS(swapon),        SCMP_SYS(swapoff),          SCMP_SYS(settimeofday),    SCMP_SYS(clock_settime),
        SCMP_SYS(adjtimex),      SCMP_SYS(clock_adjtime),    SCMP_SYS(sethostname),     SCMP_SYS(setdomainname),
        SCMP_SYS(acct),          SCMP_SYS(iopl),             SCMP_SYS(ioperm),          SCMP_SYS(unshare),
        SCMP_SYS(setns),         SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(bpf),
        SCMP_SYS(open_by_handle_at), SCMP_SYS(keyctl),       SCMP_SYS(add_key),         SCMP_SYS(request_key),
        SCMP_SYS(fsopen),        SCMP_SYS(fsmount),          SCMP_SYS(move_mount),      SCMP_SYS(open_tree),
    };
    bool built = true;
    for (int call : kRefused) built = built && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
    built = built && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(memfd_create), 1,
                                      SCMP_A1(SCMP_CMP_MASKED_EQ, MFD_NOEXEC_SEAL, 0)) == 0;
    // LeakSanitizer's exit check stops the threads with ptrace.
    if (!CONFINEMENT_SANITIZED) built = built && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ptrace), 0) == 0;
    const int loaded = built ? seccomp_load(filter) : -1;
    seccomp_release(filter);
    return loaded == 0;
}

// Raw I/O (/dev/mem, /proc/kcore) and device nodes are of no use to the
// server even when it runs as root; the other capabilities stay (realtime
// priority, a port below 1024 on a restart of the device, files of others
// inside the working directory).
void dropCapabilities() {
    Capabilities_dropForGood({CAP_SYS_RAWIO, CAP_SYS_MODULE, CAP_SYS_BOOT, CAP_MKNOD, CAP_SYS_TIME});
}

}  // namespace

int32_t Confinement_landlockVersion() {
    const long version = landlockCreateRuleset(nullptr, 0, CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int32_t>(version) : 0;
}

int32_t Confinement_threadCount() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int32_t count = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

ConfinementOutcome Confinement_apply(const ConfinementSettings* settings, char* report, size_t reportSize) {
    const int32_t threads = Confinement_threadCount();
    if (threads != 1) {
        snprintf(report, reportSize, "Confinement: %d threads already run; the walls would not cover them", threads);
        return ConfinementOutcome::FAILED;
    }
    // Needed by an unprivileged process for both, and keeps a program the
    // trials start from gaining privileges through set-user-ID bits.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        snprintf(report, reportSize, "Confinement: no_new_privs refused: %s", strerror(errno));
        return ConfinementOutcome::FAILED;
    }
    const int32_t version = Confinement_landlockVersion();
    if (version > 0 && !applyLandlock(version, settings, report, reportSize)) return ConfinementOutcome::FAILED;
    dropCapabilities();
    // A kernel without seccomp filters (or a tool that runs the server and
    // does not pass them on) leaves the path rules, which matter most.
    const bool filtered = applySeccomp();
    if (version == 0) {
        snprintf(report, reportSize,
                 "Confinement: this kernel offers no Landlock: orchestras can run programs and reach every file "
                 "this user may; %s",
                 filtered ? "only the system-call filter is in force" : "no system-call filter could be installed");
        return ConfinementOutcome::NO_LANDLOCK;
    }
    snprintf(report, reportSize, "Confinement: Landlock ABI %d %s", version,
             filtered ? "and a system-call filter are in force"
                      : "is in force; no system-call filter could be installed");
    return ConfinementOutcome::CONFINED;
}
