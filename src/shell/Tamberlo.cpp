/*
 * Builds the server from its command line and takes it apart again. Tamberlo_configure fills a
 * zeroed Tamberlo with defaults, lets the flags overwrite them, hands the limits to WorkLimits and
 * makes the client table and the TCP server; Tamberlo_confine then puts up the kernel's walls, and
 * Tamberlo_createParts adds the engine registry and ties it to the clients with two callbacks.
 * That order matters: the password file is read before confinement, and threads may start only
 * after it. The settings live in the one Tamberlo object, which the other functions read or
 * release, and Tamberlo_destroy also copes with a half-built one.
 */
#include "shell/Tamberlo.h"
#include "support/RealtimeLog.h"

#include "audio/AudioIO.h"
#include "csound/CsoundInstance.h"
#include "audio/JackDevice.h"
#include "csound/CsoundInstances.h"
#include "csound/RenderPool.h"
#include "net/TCP_Client.h"
#include "net/TCP_Clients.h"
#include "net/TCP_Server.h"
#include "osc/OSC_Message.h"
#include "shell/Confinement.h"
#include "support/WorkLimits.h"
#include "support/WrittenFiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Runs before the flags are parsed, so a flag overwrites its default. Settings not named here
// (jackNoConnect, unconfined, readDirectoryCount) rely on the zeroed object that
// Tamberlo_configure allocates.
void setDefaults(Tamberlo* server) {
    server->port = 7000;
    server->periodSize = 2000;
    server->isolation = INSTANCE_ISOLATION_THREAD;
    server->instanceMemoryMiB = TAMBERLO_DEFAULT_INSTANCE_MEMORY_MIB;
    server->debugMode = 1;
    server->sampleRate = 44100;
    server->messagesEnabled = 1;
    server->renderThreads = 0;
    std::snprintf(server->deviceName, sizeof server->deviceName, "%s", "hw:0,0");
    server->recordPath[0] = '\0';
    server->bindAddress[0] = '\0';
    server->passwordPath[0] = '\0';
    server->authTimeoutSeconds = TCP_SERVER_DEFAULT_AUTH_TIMEOUT_SECONDS;
    server->frameTimeoutSeconds = TCP_SERVER_DEFAULT_FRAME_TIMEOUT_SECONDS;
    server->diskLimitMiB = static_cast<int32_t>(WORK_LIMITS_DEFAULT_DISK_MIB);
    server->instanceLimit = WORK_LIMITS_DEFAULT_INSTANCES;
    server->trackLimit = WORK_LIMITS_DEFAULT_TRACKS;
    server->eventLimit = WORK_LIMITS_DEFAULT_EVENTS;
    server->periodEventLimit = WORK_LIMITS_DEFAULT_PERIOD_EVENTS;
    server->tableSizeLimit = static_cast<int32_t>(WORK_LIMITS_DEFAULT_TABLE_SIZE);
    server->instanceTableLimit = static_cast<int32_t>(WORK_LIMITS_DEFAULT_INSTANCE_TABLES);
}

// Must run after parsing, since WorkLimits receives the values as they are now and not the
// Tamberlo object.
void applyWorkLimits(const Tamberlo* server) {
    constexpr int64_t MIB = 1024 * 1024;
    // MIB is 64 bits wide, so the product is too: 256 MiB becomes 268435456 bytes, and even the
    // largest 32-bit setting does not overflow. The values are positional and must keep the order
    // WorkLimits_set expects.
    WorkLimits_set({server->diskLimitMiB * MIB, server->instanceLimit, server->trackLimit, server->eventLimit,
                    server->periodEventLimit, server->tableSizeLimit, server->instanceTableLimit});
}

// A numeric flag and the whole numbers it accepts.
struct IntegerFlag {
    // Compared with the whole argument, dash included, so abbreviations do not match.
    std::string_view name;
    // A pointer to a member: it says which int32_t field of a Tamberlo to write, so one loop can
    // serve all the rows of the table.
    int32_t Tamberlo::*setting;
    // Both bounds are inclusive and 64 bits wide, like the parsed value they are compared with.
    // They must themselves fit an int32_t, because the accepted number is narrowed to one.
    int64_t lowest;
    int64_t highest;
};

// Doubles as a marker: the largest value the field can hold, and the sign for applyIntegerFlag to
// word its refusal as "or more" without naming an upper bound.
constexpr int64_t NO_LIMIT = std::numeric_limits<int32_t>::max();

// A new numeric flag needs a field in Tamberlo and a row here, and its line in kFlagHelp; the
// parsing code stays as it is. The last row's 1 << 20 is 1048576 MiB.
constexpr IntegerFlag kIntegerFlags[] = {
    {"-port", &Tamberlo::port, 1, 65535},
    {"-period", &Tamberlo::periodSize, TAMBERLO_MIN_PERIOD, TAMBERLO_MAX_PERIOD},
    {"-sr", &Tamberlo::sampleRate, TAMBERLO_MIN_SAMPLE_RATE, TAMBERLO_MAX_SAMPLE_RATE},
    {"-threads", &Tamberlo::renderThreads, 0, RENDER_POOL_MAX_THREADS},
    {"-debug", &Tamberlo::debugMode, 0, NO_LIMIT},
    {"-msgs", &Tamberlo::messagesEnabled, 0, NO_LIMIT},
    {"-unconfined", &Tamberlo::unconfined, 0, 1},
    {"-auth-timeout", &Tamberlo::authTimeoutSeconds, 1, 86400},
    {"-frame-timeout", &Tamberlo::frameTimeoutSeconds, 1, 86400},
    {"-disk-limit", &Tamberlo::diskLimitMiB, 0, NO_LIMIT},
    {"-instance-limit", &Tamberlo::instanceLimit, 1, NO_LIMIT},
    {"-track-limit", &Tamberlo::trackLimit, 1, NO_LIMIT},
    {"-event-limit", &Tamberlo::eventLimit, 1, NO_LIMIT},
    {"-period-event-limit", &Tamberlo::periodEventLimit, 1, NO_LIMIT},
    {"-table-limit", &Tamberlo::tableSizeLimit, 1, NO_LIMIT},
    {"-instance-table-limit", &Tamberlo::instanceTableLimit, 1, NO_LIMIT},
    {"-jack-noconnect", &Tamberlo::jackNoConnect, 0, 1},
    {"-instance-memory", &Tamberlo::instanceMemoryMiB, 64, 1 << 20},
};

// The value as a whole number from `lowest` to `highest`: digits only (a
// minus sign first for a negative number), nothing before or after them.
std::optional<int32_t> wholeNumberIn(std::string_view text, int64_t lowest, int64_t highest) {
    // Parsed in 64 bits so that a number too large for the setting is still read correctly and
    // then refused by the range, instead of wrapping into it: 4294967297 stays itself and does not
    // become 1.
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // std::from_chars takes neither leading spaces nor a plus sign, and reports a number beyond 64
    // bits as an error. Comparing stop with end catches what follows the digits: "80x" stops at
    // the x and is refused.
    if (text.empty() || error != std::errc{} || stop != end || value < lowest || value > highest) return std::nullopt;
    return static_cast<int32_t>(value);
}

// What a numeric flag did with its value: not a numeric flag, applied, or
// refused (reported with one line).
enum class FlagResult { NOT_THIS_KIND, APPLIED, REFUSED };

// Looks the flag up by exact name. The setting changes only when the value passes, so a refused
// value leaves the earlier one in place.
FlagResult applyIntegerFlag(Tamberlo* server, std::string_view flag, const char* value) {
    for (const IntegerFlag& known : kIntegerFlags) {
        if (flag != known.name) continue;
        const std::optional<int32_t> number = wholeNumberIn(value, known.lowest, known.highest);
        if (!number) {
            if (known.highest == NO_LIMIT) {
                // Printing flag.data() with %s works because the view covers a whole argv string,
                // which ends in a zero byte. A view of part of a string would print too much.
                RealtimeLog_print("Invalid value for %s: \"%s\" (a whole number, %lld or more)\n", flag.data(), value,
                            static_cast<long long>(known.lowest));
            } else {
                RealtimeLog_print("Invalid value for %s: \"%s\" (a whole number from %lld to %lld)\n", flag.data(), value,
                            static_cast<long long>(known.lowest), static_cast<long long>(known.highest));
            }
            return FlagResult::REFUSED;
        }
        // The row's member pointer picks the field: for "-port" this writes server->port.
        server->*known.setting = *number;
        return FlagResult::APPLIED;
    }
    return FlagResult::NOT_THIS_KIND;
}

// Tried last, since it has no way to refuse a value: false means only that the flag is not one of
// these four. When a flag is repeated, the last value wins.
bool applyTextFlag(Tamberlo* server, std::string_view flag, const char* value) {
    char* setting = nullptr;
    if (flag == "-device") setting = server->deviceName;
    else if (flag == "-record") setting = server->recordPath;
    else if (flag == "-bind") setting = server->bindAddress;
    else if (flag == "-password-file") setting = server->passwordPath;
    if (setting == nullptr) return false;
    // The target is a bare pointer here, so its size cannot be taken with sizeof: the four buffers
    // must all be TAMBERLO_PATH_TEXT_SIZE long. Longer text is cut to 1023 bytes.
    std::snprintf(setting, TAMBERLO_PATH_TEXT_SIZE, "%s", value);
    return true;
}

// "-isolation thread" or "-isolation process"; anything else is refused.
FlagResult applyIsolationFlag(Tamberlo* server, std::string_view flag, const char* value) {
    if (flag != "-isolation") return FlagResult::NOT_THIS_KIND;
    const std::string_view mode(value);
    if (mode == "thread" || mode == "process") {
        server->isolation = mode == "process" ? INSTANCE_ISOLATION_PROCESS : INSTANCE_ISOLATION_THREAD;
        return FlagResult::APPLIED;
    }
    RealtimeLog_print("Invalid value for -isolation: \"%s\" (thread or process)\n", value);
    return FlagResult::REFUSED;
}

// "-read DIR" may be given several times; one too many is refused.
FlagResult applyReadFlag(Tamberlo* server, std::string_view flag, const char* value) {
    if (flag != "-read") return FlagResult::NOT_THIS_KIND;
    if (server->readDirectoryCount >= TAMBERLO_MAX_READ_DIRECTORIES) {
        RealtimeLog_print("Too many -read folders: at most %d\n", TAMBERLO_MAX_READ_DIRECTORIES);
        return FlagResult::REFUSED;
    }
    // The count goes up only after the check above, so the slots used are 0 to 15 and the count
    // never passes 16.
    std::snprintf(server->readDirectories[server->readDirectoryCount++], TAMBERLO_PATH_TEXT_SIZE, "%s", value);
    return FlagResult::APPLIED;
}

// A secret that other users of the machine can read is no secret; the
// server still starts (the operator may have reasons) but says so.
void warnWhenOthersCanRead(int file, const char* path) {
    struct stat status {};
    // Looks at the open descriptor, not the path, so the mode is that of the very file being read.
    // One permission bit for the group or for others is enough: 0640 & 0077 is 0040 and warns,
    // 0600 gives 0 and stays silent. A file that failed to open is left for loadSecret to report.
    if (file < 0 || fstat(file, &status) != 0 || (status.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    RealtimeLog_print("Warning: the password file %s can be read or changed by other users (mode %03o): chmod 600 it\n",
                path, static_cast<unsigned>(status.st_mode & 0777));
}

// The secret is the file's first line (without its line end). The file is
// read once, at start, before the process is confined.
bool loadSecret(Tamberlo* server) {
    // Without a password file there is nothing to load, which counts as success: the server then
    // runs without authentication.
    if (server->passwordPath[0] == '\0') return true;
    // O_CLOEXEC keeps the descriptor from passing to a program this process may start.
    const int file = open(server->passwordPath, O_RDONLY | O_CLOEXEC);
    warnWhenOthersCanRead(file, server->passwordPath);
    // Holds one byte more than the longest secret the message below allows, plus a zero byte that
    // read never touches. An overlong line therefore reaches TCP_Server_setSecret too long,
    // instead of being cut to a length that fits.
    char text[TCP_SERVER_SECRET_CAPACITY + 1] = {};
    ssize_t length = file < 0 ? -1 : read(file, text, sizeof text - 1);
    if (file >= 0) close(file);
    if (length < 0) {
        RealtimeLog_print("Cannot read the password file %s: %s\n", server->passwordPath, std::strerror(errno));
        return false;
    }
    const char* lineEnd = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(length)));
    // "abc\r\n" is 5 bytes: the line feed at index 4 makes the length 4, and the carriage return
    // before it brings it down to 3. The check for a length above 0 keeps an empty line from
    // reading before the buffer.
    if (lineEnd != nullptr) length = lineEnd - text;
    if (length > 0 && text[length - 1] == '\r') --length;
    const bool stored = TCP_Server_setSecret(server->tcpServer, text, static_cast<int32_t>(length)) == 0;
    // Clears the secret from the stack whether or not it was stored. Unlike a plain memset of a
    // buffer that is not used again, explicit_bzero is not optimized away.
    explicit_bzero(text, sizeof text);
    if (!stored) {
        RealtimeLog_print("The password file %s must hold a secret of 1 to %d bytes on its first line\n",
                    server->passwordPath, TCP_SERVER_SECRET_CAPACITY - 1);
    }
    return stored;
}

// Without a secret, a server reachable from other machines serves anyone.
void warnWhenOpen(const Tamberlo* server) {
    // Depends on loadSecret having run: before it, a server with a password file would look open
    // as well.
    if (TCP_Server_requiresAuthentication(server->tcpServer)) return;
    in_addr address{};
    const bool loopback = server->bindAddress[0] != '\0' && inet_pton(AF_INET, server->bindAddress, &address) == 1 &&
                          (ntohl(address.s_addr) >> 24) == 127;
    if (loopback) return;
    RealtimeLog_print("%s\n", "Warning: no -password-file and listening beyond the loopback: anyone who can reach this port can run "
              "orchestras as this user");
}

// Csound writes the files a .csd carries (a MIDI file, samples) into
// TMPDIR, /tmp by default, which a confined server cannot reach: it gets a
// folder of its own inside the working directory instead.
constexpr const char* SCRATCH_FOLDER = ".tamberlo-tmp";

bool prepareScratchFolder() {
    // A folder left by an earlier run is used again, hence EEXIST is accepted. Mode 0700 keeps
    // other users out of a newly made one.
    if (mkdir(SCRATCH_FOLDER, 0700) != 0 && errno != EEXIST) {
        RealtimeLog_print("Cannot make the scratch folder %s: %s\n", SCRATCH_FOLDER, std::strerror(errno));
        return false;
    }
    char path[4096];
    // TMPDIR gets an absolute path, which stays right for code that runs with another current
    // directory.
    if (realpath(SCRATCH_FOLDER, path) == nullptr) {
        RealtimeLog_print("Cannot find the scratch folder %s: %s\n", SCRATCH_FOLDER, std::strerror(errno));
        return false;
    }
    // Replaces a TMPDIR that is already set. Changing the environment while other threads read it
    // is unsafe, so this belongs in the phase with a single thread.
    setenv("TMPDIR", path, 1);
    return true;
}

// With the JACK device, JACK's rate and period are the server's: engines
// are compiled for them from the start. A JACK server that is not running
// yet leaves the flags' values, and the device waits for one.
void adoptJackSettings(Tamberlo* server) {
    // For other devices the flags' rate and period stand, and JACK is not asked.
    if (!JackDevice_isJackName(server->deviceName)) return;
    char clientName[TAMBERLO_PATH_TEXT_SIZE];
    JackDevice_clientName(server->deviceName, clientName, sizeof clientName);
    int32_t rate = 0;
    int32_t period = 0;
    if (JackDevice_probe(clientName, &rate, &period) != 0) {
        RealtimeLog_print("No JACK server answers yet: using %d Hz and a period of %d frames until one does\n",
                    server->sampleRate, server->periodSize);
        return;
    }
    // Holds JACK's period to the range of the -period flag, 16 to 8192, before it is compared,
    // reported and stored.
    period = std::clamp(period, TAMBERLO_MIN_PERIOD, TAMBERLO_MAX_PERIOD);
    if (rate != server->sampleRate || period != server->periodSize) {
        RealtimeLog_print("JACK runs at %d Hz with a period of %d frames (not %d Hz, %d frames): JACK's are used\n", rate,
                    period, server->sampleRate, server->periodSize);
    }
    server->sampleRate = rate;
    server->periodSize = period;
}

// Adapts CsoundInstances_detachClient to the callback's signature. The void pointer must be the
// registry that Tamberlo_createParts registers along with it.
void detachFromInstances(TCP_Client* client, void* registry) {
    CsoundInstances_detachClient(static_cast<CsoundInstances*>(registry), client);
}

// The counterpart for CsoundInstances_setWake: its pointer must be the client table.
void wakeNetworkThread(void* clients) { TCP_Clients_wakeNetworkThread(static_cast<TCP_Clients*>(clients)); }

}  // namespace

// Runs both steps back to back, with no confinement in between. Each step releases the server
// itself when it fails and returns null, so nothing is left for the caller to free.
Tamberlo* Tamberlo_init(int argc, char** argv) {
    Tamberlo* server = Tamberlo_configure(argc, argv);
    return server == nullptr ? nullptr : Tamberlo_createParts(server);
}

Tamberlo* Tamberlo_configure(int argc, char** argv) {
    // The braces zero the whole object. Tamberlo_destroy relies on it: parts not made yet are null
    // and are skipped.
    auto* server = new (std::nothrow) Tamberlo{};
    if (server == nullptr) {
        RealtimeLog_print("%s\n", "Tamberlo: out of memory");
        return nullptr;
    }
    setDefaults(server);
    server->clients = TCP_Clients_init();
    // Help and refused values end the process right here, so a null return from this function
    // always means that a part or a setting failed.
    if (Tamberlo_parseCommandLine(server, argc, argv) != 0) std::exit(1);
    applyWorkLimits(server);
    // The TCP server is built on the client table, so a missing table leaves tcpServer null too;
    // both cases are caught together further down.
    if (server->clients != nullptr) server->tcpServer = TCP_Server_init(server->clients);
    if (server->tcpServer != nullptr && server->bindAddress[0] != '\0' &&
        TCP_Server_setBindAddress(server->tcpServer, server->bindAddress) != 0) {
        RealtimeLog_print("Invalid bind address: %s\n", server->bindAddress);
        Tamberlo_destroy(server);
        return nullptr;
    }
    // The order of the tests counts: loadSecret stores into tcpServer, so it may run only once
    // that is known to exist.
    if (server->clients == nullptr || server->tcpServer == nullptr || !loadSecret(server)) {
        Tamberlo_destroy(server);
        return nullptr;
    }
    TCP_Server_setTimeouts(server->tcpServer, server->authTimeoutSeconds, server->frameTimeoutSeconds);
    warnWhenOpen(server);
    return server;
}

namespace {

// Landlock opens a folder with everything beneath it, and the recorder needs
// to create its numbered next parts in the -record file's folder: any file
// below that folder is open to orchestras for reading and writing. Outside
// the working directory that is worth a line.
void warnAboutRecordFolder(const char* recordPath) {
    if (recordPath[0] == '\0') return;
    const char* slash = std::strrchr(recordPath, '/');
    // "out.wav" gives ".", "/out.wav" gives "/", and "takes/out.wav" gives "takes". The root needs
    // its own case because the text before its slash is empty.
    const std::string folder = slash == nullptr ? "." : slash == recordPath ? "/" : std::string(recordPath, slash);
    char resolved[4096];
    char working[4096];
    // Both paths are resolved first, so symbolic links and ".." cannot mislead the comparison. If
    // either cannot be resolved there is nothing to compare, and no warning is printed.
    if (realpath(folder.c_str(), resolved) == nullptr || realpath(".", working) == nullptr) return;
    const size_t length = std::strlen(working);
    // A matching prefix alone is not enough: with the working directory /srv/a, the folder /srv/ab
    // also starts with it, but the next character is b and not a slash or the end. A length of 1
    // means that the working directory is the root, which contains everything.
    const bool inside = std::strncmp(resolved, working, length) == 0 &&
                        (resolved[length] == '\0' || resolved[length] == '/' || length == 1);
    if (inside) return;
    RealtimeLog_print("Warning: orchestras can read and write every file beneath %s (the -record folder); give -record a "
                "folder of its own\n",
                resolved);
}

}  // namespace

// Call it between Tamberlo_configure and Tamberlo_createParts. With -unconfined it returns before
// the scratch folder is made, so TMPDIR keeps its value.
bool Tamberlo_confine(const Tamberlo* server, const char* executable) {
    if (server->unconfined != 0) {
        RealtimeLog_print("%s\n", "Warning: -unconfined 1: orchestras can run programs and read and write every file this user may");
        return true;
    }
    if (!prepareScratchFolder()) return false;
    warnAboutRecordFolder(server->recordPath);
    // Holds pointers into the server's own buffers, not copies, so the server must outlive the
    // Confinement_apply call.
    ConfinementSettings settings{};
    settings.workingDirectory = ".";
    settings.recordPath = server->recordPath;
    // The copy fits because TAMBERLO_MAX_READ_DIRECTORIES and CONFINEMENT_MAX_READ_DIRECTORIES are
    // both 16. Raising only the first would let this loop write past the settings' array.
    for (int32_t i = 0; i < server->readDirectoryCount; ++i) settings.readDirectories[i] = server->readDirectories[i];
    settings.readDirectoryCount = server->readDirectoryCount;
    settings.executable = executable;
    settings.deviceName = server->deviceName;
    char report[512];
    const ConfinementOutcome outcome = Confinement_apply(&settings, report, sizeof report);
    RealtimeLog_print("%s\n", report);
    // Only full confinement counts here. Without Landlock the server still starts, but
    // CsoundInstance is told that programs are not refused.
    CsoundInstance_setProgramsRefused(outcome == ConfinementOutcome::CONFINED);
    return outcome != ConfinementOutcome::FAILED;
}

void Tamberlo_removeScratchFolder() {
    // Csound removes what it wrote there; a folder left with files in it
    // stays for whoever wants to look.
    if (rmdir(SCRATCH_FOLDER) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
        // A missing folder is no error, as an unconfined run never makes one. The path is
        // relative, so the working directory must still be the one in which the folder was made.
        RealtimeLog_print("Cannot remove the scratch folder %s: %s\n", SCRATCH_FOLDER, std::strerror(errno));
    }
}

Tamberlo* Tamberlo_createParts(Tamberlo* server) {
    // Asking JACK starts threads of the JACK library's: only once the
    // process is confined, which must happen while it has one thread.
    adoptJackSettings(server);
    // Takes the period as adoptJackSettings left it, which is why that call comes first.
    server->csoundInstances = CsoundInstances_init(server->periodSize, server->debugMode, server->messagesEnabled,
                                                     server->renderThreads);
    if (server->csoundInstances == nullptr) {
        Tamberlo_destroy(server);
        return nullptr;
    }
    // Widened before multiplying: 1024 MiB is 1073741824 bytes, but the highest setting, 1048576
    // MiB, is 2^40 bytes and would overflow 32 bits.
    CsoundInstances_setEngineIsolation(server->csoundInstances, server->isolation,
                                       int64_t{server->instanceMemoryMiB} * 1024 * 1024);
    AudioIO* audio = CsoundInstances_audio(server->csoundInstances);
    AudioIO_setDeviceName(audio, server->deviceName);
    if (server->recordPath[0] != '\0') AudioIO_setRecordPath(audio, server->recordPath);
    // The flag says "do not connect" and the call asks whether to connect, hence the inversion:
    // the default 0 connects the ports.
    AudioIO_setJackConnect(audio, server->jackNoConnect == 0);
    // A connection that ends leaves every instance it was attached to, so a
    // later connection in the same slot starts clean.
    TCP_Clients_setDisconnectCallback(server->clients, detachFromInstances, server->csoundInstances);
    CsoundInstances_setWake(server->csoundInstances, wakeNetworkThread, server->clients);
    return server;
}

// Accepts null and a server whose parts were only partly made. After it returns false, do not call
// it again: the TCP server is already gone, but its pointer is still set.
bool Tamberlo_destroy(Tamberlo* server) {
    if (server == nullptr) return true;
    if (server->tcpServer != nullptr) TCP_Server_destroy(server->tcpServer);
    // Instance client lists release the table's clients: the registry goes
    // first. An engine that never returned keeps the registry, and with it
    // the client table, in use: both stay then.
    const bool released = server->csoundInstances == nullptr || CsoundInstances_destroy(server->csoundInstances);
    // The files written for the instances go in any case, also those of an
    // engine that never returned (it read them when it compiled).
    WrittenFiles_removeAll();
    if (!released) return false;
    if (server->clients != nullptr) TCP_Clients_destroy(server->clients);
    delete server;
    return true;
}

// Passing no detail leaves the third argument out of the message altogether, instead of sending an
// empty one.
void Tamberlo_sendError(TCP_Client* client, int32_t code, const char* text) {
    Tamberlo_sendErrorWithDetail(client, code, text, nullptr);
}

// Best effort: when the message cannot be built, the client gets nothing and the caller is not
// told.
void Tamberlo_sendErrorWithDetail(TCP_Client* client, int32_t code, const char* text, const char* detail) {
    OSC_Message* message = OSC_Message_init();
    if (message == nullptr) return;
    // The path goes in first, then code, text and detail in that order. The first step that fails
    // skips the rest and the sending, while the message is still destroyed below.
    if (OSC_Message_setPath(message, "/server/error") == 0 && OSC_Message_addIntArgument(message, code) == 0 &&
        OSC_Message_addStringArgument(message, text) == 0 &&
        (detail == nullptr || OSC_Message_addStringArgument(message, detail) == 0)) {
        TCP_Client_sendOSCMessage(client, message);
    }
    OSC_Message_destroy(message);
}

// Settings are written as the flags are met, so those before a refused value have already changed
// when it returns 1.
int Tamberlo_parseCommandLine(Tamberlo* server, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.empty() || argument.front() != '-') continue;
        // Tested before the check for the last place, because help takes no value and often stands
        // alone.
        if (argument == "-help" || argument == "-h" || argument == "--help") {
            Tamberlo_usage();
            return 1;
        }
        // A flag in last place has no value: it is ignored, known or not.
        if (i == argc - 1) continue;
        // Each kind of flag is asked in turn, and the next one only when the one before does not
        // know the name. A refusal ends the parsing at once.
        FlagResult number = applyIntegerFlag(server, argument, argv[i + 1]);
        if (number == FlagResult::NOT_THIS_KIND) number = applyReadFlag(server, argument, argv[i + 1]);
        if (number == FlagResult::NOT_THIS_KIND) number = applyIsolationFlag(server, argument, argv[i + 1]);
        if (number == FlagResult::REFUSED) return 1;
        if (number == FlagResult::APPLIED || applyTextFlag(server, argument, argv[i + 1])) {
            // Steps over the value, so one that starts with a dash is not taken for a flag. In
            // "-port 8000 -sr 48000", i goes from 1 to 2 here and the loop moves it on to 3, the
            // next flag.
            ++i;
            continue;
        }
        // Reported but not fatal. The word after it is not skipped: in "-foo -port 80" the port is
        // still set, and in "-foo 3" the 3 is passed over for lacking a dash.
        RealtimeLog_print("Unknown flag: %s\n", argv[i]);
    }
    return 0;
}

namespace {

// One line per flag for the usage text: the flag, its value, what it does.
struct FlagHelp {
    const char* flag;
    const char* meaning;
};

// The ranges and the defaults in parentheses are plain text, not taken from kIntegerFlags or
// setDefaults: a change there must be repeated here.
constexpr FlagHelp kFlagHelp[] = {
    {"-port num", "TCP port to listen on, 1 to 65535 (7000)"},
    {"-bind address", "IPv4 address to listen on; 127.0.0.1 keeps the server private (every address)"},
    {"-sr sample_rate", "sample rate of the device and every instance, 8000 to 192000 (44100)"},
    {"-period period_size", "audio period in frames, 16 to 8192 (2000)"},
    {"-debug mode", "above 0: log every message received and every Csound command line (1)"},
    {"-msgs active", "non-zero: forward Csound's own text output to clients as /csound (1)"},
    {"-device name", "ALSA PCM to play and capture through; clock: no sound hardware; jack or jack:NAME: "
                     "join a JACK server (hw:0,0)"},
    {"-jack-noconnect 1", "leave the JACK ports unconnected (0)"},
    {"-record file.wav", "also write everything played into this 16-bit stereo WAV file (none)"},
    {"-threads count", "threads rendering instances in parallel, 0 to 64; 0: one per processor (0)"},
    {"-read dir", "a folder the confined server may also read; repeatable, up to 16 (none)"},
    {"-unconfined 1", "no kernel confinement: orchestras reach what this user may (0)"},
    {"-password-file path", "file whose first line every connection must send first with /auth (none)"},
    {"-auth-timeout s", "seconds a connection may take to authenticate (5)"},
    {"-frame-timeout s", "seconds a connection may leave a frame half-sent (10)"},
    {"-disk-limit MiB", "MiB of files clients may have the server write (256)"},
    {"-instance-limit n", "instances that may exist at once (256)"},
    {"-track-limit n", "sequencer tracks per instance (1024)"},
    {"-event-limit n", "sequencer events per instance (1000000)"},
    {"-period-event-limit n", "events handed to one engine in one period (128)"},
    {"-isolation thread|process", "engines in the server's process, or each in a process of its own (thread)"},
    {"-instance-memory MiB", "the address space of each engine's process, with -isolation process (1024)"},
    {"-table-limit points", "points of the live function tables one message may ask for together (16777216)"},
    {"-instance-table-limit points", "points of one instance's live function tables together (33554432)"},
    {"--help, -h, -help", "print this text and end"},
};

}  // namespace

void Tamberlo_usage() {
    RealtimeLog_print("%s\n", "usage: tamberlo [-port num] [-sr sample_rate] [-period period_size] [-debug mode] [-msgs active]");
    RealtimeLog_print("%s\n", "       tamberlo [-device alsa_pcm_name|clock] [-record file.wav] [-bind address] [-threads count]");
    RealtimeLog_print("%s\n", "       tamberlo [-read dir]... [-unconfined 1] [-password-file path] [-auth-timeout s] [-frame-timeout s]");
    RealtimeLog_print("%s\n", "       tamberlo [-disk-limit MiB] [-instance-limit n] [-track-limit n] [-event-limit n]");
    RealtimeLog_print("%s\n", "       tamberlo [-period-event-limit n] [-table-limit points] [-instance-table-limit points]");
    RealtimeLog_print("%s\n", "       tamberlo [-device jack|jack:client_name] [-jack-noconnect 1]");
    RealtimeLog_print("%s\n", "       tamberlo [-isolation thread|process] [-instance-memory MiB]");
    RealtimeLog_print("%s\n", "");
    // Pads the flag to 22 columns. A longer one, such as "-instance-table-limit points" with 28,
    // is not cut but pushes its meaning to the right.
    for (const FlagHelp& help : kFlagHelp) RealtimeLog_print("  %-22s %s\n", help.flag, help.meaning);
}

void Tamberlo_printBanner(const Tamberlo* server) {
    RealtimeLog_print("Tamberlo v%d.%d started\n", TAMBERLO_VERSION_MAJOR, TAMBERLO_VERSION_MINOR);
    RealtimeLog_print("%s\n", "use: tamberlo -help for options");
    RealtimeLog_print("Debug Mode: %d\n", server->debugMode);
    RealtimeLog_print("Sending Csound Messages To Clients: %d\n", server->messagesEnabled);
}

TCP_Server* Tamberlo_getTCPServer(const Tamberlo* server) { return server->tcpServer; }
// Null until Tamberlo_createParts has made the registry. The server keeps ownership of the parts
// these functions return.
CsoundInstances* Tamberlo_getCsoundInstances(const Tamberlo* server) { return server->csoundInstances; }
TCP_Clients* Tamberlo_getClients(const Tamberlo* server) { return server->clients; }
int32_t Tamberlo_port(const Tamberlo* server) { return server->port; }
// With a JACK device, this and the sample rate may differ from the flags once Tamberlo_createParts
// has run, since JACK's values replace them.
int32_t Tamberlo_periodSize(const Tamberlo* server) { return server->periodSize; }
int32_t Tamberlo_debugMode(const Tamberlo* server) { return server->debugMode; }
int32_t Tamberlo_sampleRate(const Tamberlo* server) { return server->sampleRate; }
int32_t Tamberlo_messagesEnabled(const Tamberlo* server) { return server->messagesEnabled; }
int32_t Tamberlo_renderThreads(const Tamberlo* server) { return server->renderThreads; }
const char* Tamberlo_deviceName(const Tamberlo* server) { return server->deviceName; }
const char* Tamberlo_recordPath(const Tamberlo* server) { return server->recordPath; }
const char* Tamberlo_bindAddress(const Tamberlo* server) { return server->bindAddress; }
