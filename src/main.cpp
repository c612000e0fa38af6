#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "csound/CsoundInstance.h"
#include "csound/CsoundInstances.h"
#include "net/TCP_Server.h"
#include "routing/MessageRouter.h"
#include "shell/Tamberlo.h"
#include "support/RealtimeLog.h"

namespace {

// SIGINT and SIGTERM start the same orderly shutdown as "/shutdown". They
// are blocked in every thread (threads inherit the mask) and read from a
// signalfd by the performance loop, so no work happens in a handler.
int blockShutdownSignals() {
    sigset_t shutdownSignals;
    sigemptyset(&shutdownSignals);
    sigaddset(&shutdownSignals, SIGINT);
    sigaddset(&shutdownSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &shutdownSignals, nullptr);
    const int descriptor = signalfd(-1, &shutdownSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor < 0) std::perror("signalfd");
    // Every send uses MSG_NOSIGNAL; this also covers writes to pipes.
    signal(SIGPIPE, SIG_IGN);
    return descriptor;
}

// Everything between the logger's start and its stop: the server's threads
// come and go inside.
int runServer(int argc, char** argv, int signalDescriptor) {
    Tamberlo* server = Tamberlo_init(argc, argv);
    if (server == nullptr) return 1;
    Tamberlo_printBanner(server);

    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    TCP_Server* tcpServer = Tamberlo_getTCPServer(server);
    CsoundInstances_setSignalDescriptor(registry, signalDescriptor);
    TCP_Server_addMethod(tcpServer, nullptr, nullptr, messageRouter, server);
    if (TCP_Server_start(tcpServer, Tamberlo_port(server)) != 0) {
        Tamberlo_destroy(server);
        return 1;
    }

    CsoundInstances_perform(registry, 2, Tamberlo_sampleRate(server), Tamberlo_periodSize(server));

    // "/shutdown" stops the TCP server itself; a signal leaves that to us.
    if (CsoundInstances_needsShutdown(registry) == SHUTDOWN_BY_SIGNAL) TCP_Server_stop(tcpServer);
    TCP_Server_join(tcpServer);
    Tamberlo_destroy(server);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Diagnostics are lines; a log collected through a pipe should see each
    // one when it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread exists: it changes the process's environment.
    CsoundInstance_prepareLibrary();
    const int signalDescriptor = blockShutdownSignals();
    // Before the server's threads, so that none of them ever waits on
    // standard output through RealtimeLog_print; the logger inherits the
    // blocked shutdown signals.
    if (RealtimeLog_start() != 0) std::puts("No logger thread: log lines are written as they come");
    const int status = runServer(argc, argv, signalDescriptor);
    if (signalDescriptor >= 0) close(signalDescriptor);
    RealtimeLog_stop();
    return status;
}
