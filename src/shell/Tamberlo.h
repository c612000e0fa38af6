// The server object: the settings taken from the command line and the three
// parts it owns (client table, TCP server, instance registry).
#pragma once

#include <cstdint>

struct TCP_Server;
struct TCP_Clients;
struct TCP_Client;
struct CsoundInstances;

constexpr int TAMBERLO_VERSION_MAJOR = 1;
constexpr int TAMBERLO_VERSION_MINOR = 6;
constexpr int32_t TAMBERLO_PATH_TEXT_SIZE = 1024;
constexpr int32_t TAMBERLO_MAX_READ_DIRECTORIES = 16;

// Codes of the "/server/error" reply.
enum TamberloError : int32_t {
    ERROR_INVALID_ARGUMENTS = 0,
    ERROR_FILE_NOT_CREATED = 1,
    ERROR_INSTANCE_NOT_CREATED = 2,
    ERROR_INSTANCE_UNAVAILABLE = 3,
    ERROR_COMPILE_FAILED = 4,
    ERROR_INSTANCE_BUSY = 5,
    ERROR_INSTANCE_NOT_RESPONDING = 6,
    ERROR_AUDIO_DEVICE = 7,  // CSOUND_INSTANCES_DEVICE_ERROR_CODE
    ERROR_LIMIT_REACHED = 8,  // a bound of WorkLimits (disk, instances, tracks, events, table size)
    ERROR_SCHEDULE_FULL = 10,  // a client's share of scheduled bundles is used up
    ERROR_INSTANCE_CRASHED = 11,  // its engine's process ended: a fault, all its memory, or stuck and ended
};

struct Tamberlo {
    TCP_Server* tcpServer;
    CsoundInstances* csoundInstances;
    TCP_Clients* clients;
    int32_t port;
    int32_t periodSize;
    int32_t debugMode;
    int32_t sampleRate;
    int32_t messagesEnabled;
    // Threads rendering the instances; 0: one per processor the process may
    // run on.
    int32_t renderThreads;
    // 1: the JACK device's ports are left unconnected (-jack-noconnect 1).
    int32_t jackNoConnect;
    // ALSA PCM name used for both streams, or "clock" for the device that
    // needs no sound hardware.
    char deviceName[TAMBERLO_PATH_TEXT_SIZE];
    // WAV file receiving everything written to the device; empty for none.
    char recordPath[TAMBERLO_PATH_TEXT_SIZE];
    // IPv4 address to listen on; empty for every interface.
    char bindAddress[TAMBERLO_PATH_TEXT_SIZE];
    // Folders the confined server may read besides its working directory
    // and the system's (-read DIR, repeatable).
    char readDirectories[TAMBERLO_MAX_READ_DIRECTORIES][TAMBERLO_PATH_TEXT_SIZE];
    int32_t readDirectoryCount;
    // 1: the kernel's confinement is left off (-unconfined 1).
    int32_t unconfined;
    // Where engines run (-isolation thread|process: INSTANCE_ISOLATION_*),
    // and each engine process's memory (-instance-memory, MiB).
    int32_t isolation;
    int32_t instanceMemoryMiB;
    // File holding the secret every connection must send with "/auth";
    // empty: no authentication.
    char passwordPath[TAMBERLO_PATH_TEXT_SIZE];
    // Seconds a connection may take to authenticate, and to finish a frame
    // it started sending, before it is closed.
    int32_t authTimeoutSeconds;
    int32_t frameTimeoutSeconds;
    // What clients may make the server hold (support/WorkLimits.h).
    int32_t diskLimitMiB;
    int32_t instanceLimit;
    int32_t trackLimit;
    int32_t eventLimit;
    int32_t periodEventLimit;
    int32_t tableSizeLimit;
    int32_t instanceTableLimit;
};

// The defaults with the command line applied, then the client table, the
// TCP server and the registry. Returns null when a part cannot be made.
// "-help" ends the process with status 1.
Tamberlo* Tamberlo_init(int argc, char** argv);
// The same in two steps, so that the process can be confined in between,
// while it has no thread but the first: the settings alone (no thread is
// started), then the parts (which start threads). Tamberlo_createParts
// destroys the server and returns null when a part cannot be made.
Tamberlo* Tamberlo_configure(int argc, char** argv);
Tamberlo* Tamberlo_createParts(Tamberlo* server);
// Confines the process as the settings say (shell/Confinement.h) and prints
// one line about it. False when the server must not start.
// Also makes the private scratch folder ".tamberlo-tmp" in the working
// directory and points TMPDIR at it (Csound writes a .csd's embedded files
// there); Tamberlo_removeScratchFolder removes it when empty, at the end.
bool Tamberlo_confine(const Tamberlo* server, const char* executable);
void Tamberlo_removeScratchFolder();
// False when an engine that never returned kept something from being
// released: the process should then end without the library's destructors.
bool Tamberlo_destroy(Tamberlo* server);

// The ranges of the numeric flags (besides -port 1 to 65535, -threads 0 to
// RENDER_POOL_MAX_THREADS, and -debug and -msgs 0 or more).
constexpr int32_t TAMBERLO_MIN_PERIOD = 16;
constexpr int32_t TAMBERLO_MAX_PERIOD = 8192;
constexpr int32_t TAMBERLO_MIN_SAMPLE_RATE = 8000;
constexpr int32_t TAMBERLO_MAX_SAMPLE_RATE = 192000;
// An engine process's address space: Csound and its libraries map some
// 200 MiB before an orchestra asks for anything.
constexpr int32_t TAMBERLO_DEFAULT_INSTANCE_MEMORY_MIB = 1024;

// Applies the flags to the settings. Returns 0, or 1 after -help (usage
// printed) or a numeric flag whose value is not a whole number in its range
// (one line printed): the program then ends with status 1.
int Tamberlo_parseCommandLine(Tamberlo* server, int argc, char** argv);
void Tamberlo_usage();
void Tamberlo_printBanner(const Tamberlo* server);

// Sends "/server/error" with the code and the text to this client alone.
void Tamberlo_sendError(TCP_Client* client, int32_t code, const char* text);
// The same with a third argument that details the error.
void Tamberlo_sendErrorWithDetail(TCP_Client* client, int32_t code, const char* text, const char* detail);

TCP_Server* Tamberlo_getTCPServer(const Tamberlo* server);
CsoundInstances* Tamberlo_getCsoundInstances(const Tamberlo* server);
TCP_Clients* Tamberlo_getClients(const Tamberlo* server);
int32_t Tamberlo_port(const Tamberlo* server);
int32_t Tamberlo_periodSize(const Tamberlo* server);
int32_t Tamberlo_debugMode(const Tamberlo* server);
int32_t Tamberlo_sampleRate(const Tamberlo* server);
int32_t Tamberlo_messagesEnabled(const Tamberlo* server);
int32_t Tamberlo_renderThreads(const Tamberlo* server);
const char* Tamberlo_deviceName(const Tamberlo* server);
const char* Tamberlo_recordPath(const Tamberlo* server);
const char* Tamberlo_bindAddress(const Tamberlo* server);
