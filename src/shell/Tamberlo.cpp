#include "shell/Tamberlo.h"

#include "audio/AudioIO.h"
#include "audio/JackDevice.h"
#include "csound/CsoundInstances.h"
#include "csound/RenderPool.h"
#include "net/TCP_Client.h"
#include "net/TCP_Clients.h"
#include "net/TCP_Server.h"
#include "osc/OSC_Message.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

namespace {

void setDefaults(Tamberlo* server) {
    server->port = 7000;
    server->periodSize = 2000;
    server->debugMode = 1;
    server->sampleRate = 44100;
    server->messagesEnabled = 1;
    server->renderThreads = 0;
    std::snprintf(server->deviceName, sizeof server->deviceName, "%s", "hw:0,0");
    server->recordPath[0] = '\0';
    server->bindAddress[0] = '\0';
}

// A numeric flag and the whole numbers it accepts.
struct IntegerFlag {
    std::string_view name;
    int32_t Tamberlo::*setting;
    int64_t lowest;
    int64_t highest;
};

constexpr int64_t NO_LIMIT = std::numeric_limits<int32_t>::max();

constexpr IntegerFlag kIntegerFlags[] = {
    {"-port", &Tamberlo::port, 1, 65535},
    {"-period", &Tamberlo::periodSize, TAMBERLO_MIN_PERIOD, TAMBERLO_MAX_PERIOD},
    {"-sr", &Tamberlo::sampleRate, TAMBERLO_MIN_SAMPLE_RATE, TAMBERLO_MAX_SAMPLE_RATE},
    {"-threads", &Tamberlo::renderThreads, 0, RENDER_POOL_MAX_THREADS},
    {"-debug", &Tamberlo::debugMode, 0, NO_LIMIT},
    {"-msgs", &Tamberlo::messagesEnabled, 0, NO_LIMIT},
    {"-jack-noconnect", &Tamberlo::jackNoConnect, 0, 1},
};

// The value as a whole number from `lowest` to `highest`: digits only (a
// minus sign first for a negative number), nothing before or after them.
std::optional<int32_t> wholeNumberIn(std::string_view text, int64_t lowest, int64_t highest) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || value < lowest || value > highest) return std::nullopt;
    return static_cast<int32_t>(value);
}

// What a numeric flag did with its value: not a numeric flag, applied, or
// refused (reported with one line).
enum class FlagResult { NOT_THIS_KIND, APPLIED, REFUSED };

FlagResult applyIntegerFlag(Tamberlo* server, std::string_view flag, const char* value) {
    for (const IntegerFlag& known : kIntegerFlags) {
        if (flag != known.name) continue;
        const std::optional<int32_t> number = wholeNumberIn(value, known.lowest, known.highest);
        if (!number) {
            if (known.highest == NO_LIMIT) {
                std::printf("Invalid value for %s: \"%s\" (a whole number, %lld or more)\n", flag.data(), value,
                            static_cast<long long>(known.lowest));
            } else {
                std::printf("Invalid value for %s: \"%s\" (a whole number from %lld to %lld)\n", flag.data(), value,
                            static_cast<long long>(known.lowest), static_cast<long long>(known.highest));
            }
            return FlagResult::REFUSED;
        }
        server->*known.setting = *number;
        return FlagResult::APPLIED;
    }
    return FlagResult::NOT_THIS_KIND;
}

bool applyTextFlag(Tamberlo* server, std::string_view flag, const char* value) {
    char* setting = nullptr;
    if (flag == "-device") setting = server->deviceName;
    else if (flag == "-record") setting = server->recordPath;
    else if (flag == "-bind") setting = server->bindAddress;
    if (setting == nullptr) return false;
    std::snprintf(setting, TAMBERLO_PATH_TEXT_SIZE, "%s", value);
    return true;
}

// With the JACK device, JACK's rate and period are the server's: engines
// are compiled for them from the start. A JACK server that is not running
// yet leaves the flags' values, and the device waits for one.
void adoptJackSettings(Tamberlo* server) {
    if (!JackDevice_isJackName(server->deviceName)) return;
    char clientName[TAMBERLO_PATH_TEXT_SIZE];
    JackDevice_clientName(server->deviceName, clientName, sizeof clientName);
    int32_t rate = 0;
    int32_t period = 0;
    if (JackDevice_probe(clientName, &rate, &period) != 0) {
        std::printf("No JACK server answers yet: using %d Hz and a period of %d frames until one does\n",
                    server->sampleRate, server->periodSize);
        return;
    }
    period = std::clamp(period, TAMBERLO_MIN_PERIOD, TAMBERLO_MAX_PERIOD);
    if (rate != server->sampleRate || period != server->periodSize) {
        std::printf("JACK runs at %d Hz with a period of %d frames (not %d Hz, %d frames): JACK's are used\n", rate,
                    period, server->sampleRate, server->periodSize);
    }
    server->sampleRate = rate;
    server->periodSize = period;
}

void detachFromInstances(TCP_Client* client, void* registry) {
    CsoundInstances_detachClient(static_cast<CsoundInstances*>(registry), client);
}

void wakeNetworkThread(void* clients) { TCP_Clients_wakeNetworkThread(static_cast<TCP_Clients*>(clients)); }

}  // namespace

Tamberlo* Tamberlo_init(int argc, char** argv) {
    auto* server = new (std::nothrow) Tamberlo{};
    if (server == nullptr) {
        std::puts("Tamberlo: out of memory");
        return nullptr;
    }
    setDefaults(server);
    server->clients = TCP_Clients_init();
    if (Tamberlo_parseCommandLine(server, argc, argv) != 0) std::exit(1);
    adoptJackSettings(server);
    if (server->clients != nullptr) server->tcpServer = TCP_Server_init(server->clients);
    if (server->tcpServer != nullptr && server->bindAddress[0] != '\0' &&
        TCP_Server_setBindAddress(server->tcpServer, server->bindAddress) != 0) {
        std::printf("Invalid bind address: %s\n", server->bindAddress);
        Tamberlo_destroy(server);
        return nullptr;
    }
    server->csoundInstances = CsoundInstances_init(server->periodSize, server->debugMode, server->messagesEnabled,
                                                     server->renderThreads);
    if (server->clients == nullptr || server->tcpServer == nullptr || server->csoundInstances == nullptr) {
        Tamberlo_destroy(server);
        return nullptr;
    }
    AudioIO* audio = CsoundInstances_audio(server->csoundInstances);
    AudioIO_setDeviceName(audio, server->deviceName);
    if (server->recordPath[0] != '\0') AudioIO_setRecordPath(audio, server->recordPath);
    AudioIO_setJackConnect(audio, server->jackNoConnect == 0);
    // A connection that ends leaves every instance it was attached to, so a
    // later connection in the same slot starts clean.
    TCP_Clients_setDisconnectCallback(server->clients, detachFromInstances, server->csoundInstances);
    CsoundInstances_setWake(server->csoundInstances, wakeNetworkThread, server->clients);
    return server;
}

bool Tamberlo_destroy(Tamberlo* server) {
    if (server == nullptr) return true;
    if (server->tcpServer != nullptr) TCP_Server_destroy(server->tcpServer);
    // Instance client lists release the table's clients: the registry goes
    // first. An engine that never returned keeps the registry, and with it
    // the client table, in use: both stay then.
    if (server->csoundInstances != nullptr && !CsoundInstances_destroy(server->csoundInstances)) return false;
    if (server->clients != nullptr) TCP_Clients_destroy(server->clients);
    delete server;
    return true;
}

void Tamberlo_sendError(TCP_Client* client, int32_t code, const char* text) {
    Tamberlo_sendErrorWithDetail(client, code, text, nullptr);
}

void Tamberlo_sendErrorWithDetail(TCP_Client* client, int32_t code, const char* text, const char* detail) {
    OSC_Message* message = OSC_Message_init();
    if (message == nullptr) return;
    if (OSC_Message_setPath(message, "/server/error") == 0 && OSC_Message_addIntArgument(message, code) == 0 &&
        OSC_Message_addStringArgument(message, text) == 0 &&
        (detail == nullptr || OSC_Message_addStringArgument(message, detail) == 0)) {
        TCP_Client_sendOSCMessage(client, message);
    }
    OSC_Message_destroy(message);
}

int Tamberlo_parseCommandLine(Tamberlo* server, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.empty() || argument.front() != '-') continue;
        if (argument == "-help") {
            Tamberlo_usage();
            return 1;
        }
        // A flag in last place has no value: it is ignored, known or not.
        if (i == argc - 1) continue;
        const FlagResult number = applyIntegerFlag(server, argument, argv[i + 1]);
        if (number == FlagResult::REFUSED) return 1;
        if (number == FlagResult::APPLIED || applyTextFlag(server, argument, argv[i + 1])) {
            ++i;
            continue;
        }
        std::printf("Unknown flag: %s\n", argv[i]);
    }
    return 0;
}

void Tamberlo_usage() {
    std::puts("usage: tamberlo [-port num] [-sr sample_rate] [-period period_size] [-debug mode] [-msgs active]");
    std::puts("       tamberlo [-device alsa_pcm_name|clock] [-record file.wav] [-bind address] [-threads count]");
    std::puts("       tamberlo [-device jack|jack:client_name] [-jack-noconnect 1]");
}

void Tamberlo_printBanner(const Tamberlo* server) {
    std::printf("Tamberlo v%d.%d started\n", TAMBERLO_VERSION_MAJOR, TAMBERLO_VERSION_MINOR);
    std::puts("use: tamberlo -help for options");
    std::printf("Debug Mode: %d\n", server->debugMode);
    std::printf("Sending Csound Messages To Clients: %d\n", server->messagesEnabled);
    std::fflush(stdout);
}

TCP_Server* Tamberlo_getTCPServer(const Tamberlo* server) { return server->tcpServer; }
CsoundInstances* Tamberlo_getCsoundInstances(const Tamberlo* server) { return server->csoundInstances; }
TCP_Clients* Tamberlo_getClients(const Tamberlo* server) { return server->clients; }
int32_t Tamberlo_port(const Tamberlo* server) { return server->port; }
int32_t Tamberlo_periodSize(const Tamberlo* server) { return server->periodSize; }
int32_t Tamberlo_debugMode(const Tamberlo* server) { return server->debugMode; }
int32_t Tamberlo_sampleRate(const Tamberlo* server) { return server->sampleRate; }
int32_t Tamberlo_messagesEnabled(const Tamberlo* server) { return server->messagesEnabled; }
int32_t Tamberlo_renderThreads(const Tamberlo* server) { return server->renderThreads; }
const char* Tamberlo_deviceName(const Tamberlo* server) { return server->deviceName; }
const char* Tamberlo_recordPath(const Tamberlo* server) { return server->recordPath; }
const char* Tamberlo_bindAddress(const Tamberlo* server) { return server->bindAddress; }
