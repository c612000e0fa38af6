#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "csound/CompileTrial.h"
#include "csound/EngineHost.h"
#include "csound/CsoundInstance.h"
#include "csound/CsoundInstances.h"
#include "engine/EngineProcess.h"
#include "net/TCP_Server.h"
#include "routing/MessageRouter.h"
#include "routing/SetupCommands.h"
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
    if (descriptor < 0) RealtimeLog_printError("signalfd");
    // Every send uses MSG_NOSIGNAL; this also covers writes to pipes.
    signal(SIGPIPE, SIG_IGN);
    return descriptor;
}

// Everything between the logger's start and its stop: the server's threads
// come and go inside. False when an engine that never returned kept the
// server from being released.
bool runServer(Tamberlo* server, int signalDescriptor, int* status) {
    *status = 1;
    server = Tamberlo_createParts(server);
    if (server == nullptr) return true;
    Tamberlo_printBanner(server);

    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    TCP_Server* tcpServer = Tamberlo_getTCPServer(server);
    CsoundInstances_setSignalDescriptor(registry, signalDescriptor);
    TCP_Server_addMethod(tcpServer, nullptr, nullptr, messageRouter, server);
    if (MessageRouter_attach(server) != 0 || TCP_Server_start(tcpServer, Tamberlo_port(server)) != 0) {
        MessageRouter_detach();
        Tamberlo_destroy(server);
        return true;
    }

    CsoundInstances_perform(registry, 2, Tamberlo_sampleRate(server), Tamberlo_periodSize(server));

    // A compile trial still running is ended rather than waited for.
    Setup_cancelCompileTrials();
    // "/shutdown" stops the TCP server itself; a signal leaves that to us.
    if (CsoundInstances_needsShutdown(registry) == SHUTDOWN_BY_SIGNAL) TCP_Server_stop(tcpServer);
    TCP_Server_join(tcpServer);
    MessageRouter_detach();
    *status = 0;
    return Tamberlo_destroy(server);
}

}  // namespace

int main(int argc, char** argv) {
    // A compile trial is this binary started by the server itself; it must
    // not set up anything of a server first.
    if (argc > 1 && std::strcmp(argv[1], COMPILE_TRIAL_CHILD_ARGUMENT) == 0) CompileTrial_childMain(argc, argv);
    // So is an engine process.
    if (argc > 1 && std::strcmp(argv[1], ENGINE_PROCESS_ARGUMENT) == 0) EngineHost_main(argc, argv);
    // Diagnostics are lines; a log collected through a pipe should see each
    // one when it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread exists: it changes the process's environment.
    CsoundInstance_prepareLibrary();
    // The trials start this very program. Its path is taken now, by name:
    // under a tool that runs the server (valgrind), "/proc/self/exe" itself
    // would name the tool.
    char self[4096] = "/proc/self/exe";
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        CompileTrial_setExecutable(self);
        EngineProcess_setExecutable(self);
    }
    Tamberlo* server = Tamberlo_configure(argc, argv);
    if (server == nullptr) return 1;
    // While this is the only thread: the kernel confines the thread that
    // asks and what it starts afterwards, so every later thread and compile
    // trial is inside.
    if (!Tamberlo_confine(server, self)) {
        Tamberlo_destroy(server);
        return 1;
    }
    const int signalDescriptor = blockShutdownSignals();
    // Before the server's threads, so that none of them ever waits on
    // standard output through RealtimeLog_print; the logger inherits the
    // blocked shutdown signals.
    if (RealtimeLog_start() != 0) RealtimeLog_print("%s\n", "No logger thread: log lines are written as they come");
    int status = 0;
    const bool released = runServer(server, signalDescriptor, &status);
    Tamberlo_removeScratchFolder();
    if (signalDescriptor >= 0) close(signalDescriptor);
    RealtimeLog_stop();
    if (!released) {
        // A thread is still inside an engine that never returned: exit
        // without running destructors that would pull the library from
        // under it.
        RealtimeLog_print("%s\n", "An instance's engine never returned: it is left to the process's end");
        std::fflush(stdout);
        _exit(status);
    }
    return status;
}
