#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "csound/CsoundInstance.h"
#include "csound/CsoundInstances.h"
#include "net/TCP_Server.h"
#include "routing/MessageRouter.h"
#include "shell/Tamberlo.h"

namespace {

CsoundInstances* signalledRegistry = nullptr;

// Only async-signal-safe work here: the registry sets its flag and writes
// one byte to its control pipe; the loops do the rest.
void requestShutdown(int) {
    if (signalledRegistry != nullptr) CsoundInstances_shutdownFromSignal(signalledRegistry);
}

void installShutdownSignals(CsoundInstances* registry) {
    signalledRegistry = registry;
    struct sigaction action {};
    action.sa_handler = requestShutdown;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Every send uses MSG_NOSIGNAL; this also covers writes to pipes.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    // Diagnostics are lines; a log collected through a pipe should see each
    // one when it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread exists: it changes the process's environment.
    CsoundInstance_prepareLibrary();
    Tamberlo* server = Tamberlo_init(argc, argv);
    if (server == nullptr) return 1;
    Tamberlo_printBanner(server);

    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    TCP_Server* tcpServer = Tamberlo_getTCPServer(server);
    installShutdownSignals(registry);
    TCP_Server_addMethod(tcpServer, nullptr, nullptr, messageRouter, server);
    if (TCP_Server_start(tcpServer, Tamberlo_port(server)) != 0) {
        Tamberlo_destroy(server);
        return 1;
    }

    CsoundInstances_perform(registry, 2, Tamberlo_sampleRate(server), Tamberlo_periodSize(server));

    // "/shutdown" stops the TCP server itself; a signal leaves that to us.
    if (CsoundInstances_needsShutdown(registry) == SHUTDOWN_BY_SIGNAL) TCP_Server_stop(tcpServer);
    pthread_join(TCP_Server_thread(tcpServer), nullptr);
    Tamberlo_destroy(server);
    return 0;
}
