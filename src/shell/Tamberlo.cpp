#include "shell/Tamberlo.h"

#include "audio/AudioIO.h"
#include "csound/CsoundInstances.h"
#include "net/TCP_Client.h"
#include "net/TCP_Clients.h"
#include "net/TCP_Server.h"
#include "osc/OSC_Message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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

bool applyIntegerFlag(Tamberlo* server, std::string_view flag, const char* value) {
    int32_t* setting = nullptr;
    if (flag == "-port") setting = &server->port;
    else if (flag == "-period") setting = &server->periodSize;
    else if (flag == "-debug") setting = &server->debugMode;
    else if (flag == "-sr") setting = &server->sampleRate;
    else if (flag == "-msgs") setting = &server->messagesEnabled;
    else if (flag == "-threads") setting = &server->renderThreads;
    if (setting == nullptr) return false;
    *setting = std::atoi(value);
    return true;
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
        if (applyIntegerFlag(server, argument, argv[i + 1]) || applyTextFlag(server, argument, argv[i + 1])) {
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
