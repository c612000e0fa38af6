#include "shell/Tamberlo.h"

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
    std::snprintf(server->deviceName, sizeof server->deviceName, "%s", "hw:0,0");
    server->recordPath[0] = '\0';
}

bool applyIntegerFlag(Tamberlo* server, std::string_view flag, const char* value) {
    int32_t* setting = nullptr;
    if (flag == "-port") setting = &server->port;
    else if (flag == "-period") setting = &server->periodSize;
    else if (flag == "-debug") setting = &server->debugMode;
    else if (flag == "-sr") setting = &server->sampleRate;
    else if (flag == "-msgs") setting = &server->messagesEnabled;
    if (setting == nullptr) return false;
    *setting = std::atoi(value);
    return true;
}

bool applyTextFlag(Tamberlo* server, std::string_view flag, const char* value) {
    char* setting = nullptr;
    if (flag == "-device") setting = server->deviceName;
    else if (flag == "-record") setting = server->recordPath;
    if (setting == nullptr) return false;
    std::snprintf(setting, TAMBERLO_PATH_TEXT_SIZE, "%s", value);
    return true;
}

}  // namespace

Tamberlo* Tamberlo_initSettings(int argc, char** argv) {
    auto* server = new (std::nothrow) Tamberlo{};
    if (server == nullptr) {
        std::puts("Tamberlo: out of memory");
        return nullptr;
    }
    setDefaults(server);
    if (Tamberlo_parseCommandLine(server, argc, argv) != 0) std::exit(1);
    return server;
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
    std::puts("       tamberlo [-device alsa_pcm_name|clock] [-record file.wav]");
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
const char* Tamberlo_deviceName(const Tamberlo* server) { return server->deviceName; }
const char* Tamberlo_recordPath(const Tamberlo* server) { return server->recordPath; }
