#include "routing/MessageRouter.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <csound.h>

#include "audio/AudioIO.h"
#include "csound/CsoundInstance.h"
#include "csound/CsoundInstances.h"
#include "csound/EngineProtocol.h"
#include "csound/RemoteEngine.h"
#include "engine/EngineProcess.h"
#include "net/ClientNotifications.h"
#include "net/TCP_Client.h"
#include "net/TCP_Client_List.h"
#include "net/TCP_Clients.h"
#include "net/TCP_Server.h"
#include "osc/OSC_Bundle.h"
#include "osc/PathComponents.h"
#include "routing/BackgroundCompile.h"
#include "routing/EventCommands.h"
#include "routing/ScheduledCommands.h"
#include "routing/SequencerCommands.h"
#include "routing/SetupCommands.h"
#include "routing/WaitingCommands.h"
#include "sequencer/NetworkSequencer.h"
#include "shell/Tamberlo.h"
#include "support/RWLock.h"
#include "support/RealtimeLog.h"
#include "support/ThreadSafety.h"
#include "support/WorkLimits.h"

namespace {

// The instance name of the message being routed, kept between messages.
char firstComponentName[ROUTER_NAME_SIZE];

struct MessageDeleter {
    void operator()(OSC_Message* message) const { OSC_Message_destroy(message); }
};

// Replies are built on the network thread one at a time and sent before the
// next is started: one message, reset for each, spares every reply the
// allocation of a message and its buffers.
OSC_Message* replyMessage(const char* path) {
    thread_local std::unique_ptr<OSC_Message, MessageDeleter> reply;
    if (reply == nullptr) reply.reset(OSC_Message_init());
    if (reply == nullptr) return nullptr;
    OSC_Message_reset(reply.get());
    if (OSC_Message_setPath(reply.get(), path) != 0) return nullptr;
    return reply.get();
}

// Through the log's queue: a terminal or a pipe that stops reading costs
// log lines (counted), never the network thread's service.
void logMessage(TCP_Client* client, OSC_Message* message) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const char* types = OSC_Message_types(message);
    char arguments[REALTIME_LOG_LINE_SIZE];
    OSC_Message_describeArguments(message, arguments, sizeof arguments);
    // Seconds and microseconds: the microseconds keep their leading zeros.
    RealtimeLog_print("<%ld.%06ld> %s[%d]:%s (%s) %s\n", static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec),
                      TCP_Client_ipv4Address(client), TCP_Client_socket(client), OSC_Message_path(message),
                      types[0] == ',' ? types + 1 : types, arguments);
}

constexpr int32_t MIN_SAMPLE_RATE = 8000;
constexpr int32_t MAX_SAMPLE_RATE = 192000;

void setSampleRate(CsoundInstances* registry, const OSC_Arguments* arguments, TCP_Client* client) {
    if (arguments->count < 1) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "set_sample_rate: Invalid number of arguments\n");
        return;
    }
    int32_t rate = 0;
    if (!Command_readInt(arguments, 0, client, "set_sample_rate", &rate)) return;
    // A rate no device offers would only fail at the next open, long after
    // the client could be told.
    if (rate < MIN_SAMPLE_RATE || rate > MAX_SAMPLE_RATE) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "set_sample_rate: rate out of range (8000 to 192000)\n");
        return;
    }
    CsoundInstances_setSampleRate(registry, rate);
}

// Instances described in one "/instances" reply at most: a message holds
// about a thousand arguments.
constexpr int32_t INSTANCES_PER_REPLY = 150;

bool addInstanceState(OSC_Message* reply, CsoundInstance* instance) {
    return OSC_Message_addStringArgument(reply, CsoundInstance_name(instance)) == 0 &&
           OSC_Message_addIntArgument(reply, CsoundInstance_isInitialized(instance) != 0 ? 1 : 0) == 0 &&
           OSC_Message_addIntArgument(reply, CsoundInstance_isPerforming(instance) != 0 ? 1 : 0) == 0 &&
           OSC_Message_addIntArgument(reply, CsoundInstance_isPaused(instance) != 0 ? 1 : 0) == 0 &&
           OSC_Message_addIntArgument(reply, TCP_Client_List_count(CsoundInstance_clientList(instance))) == 0;
}

// Every instance by name with its state, to the sender: a client that lost
// its connection can find its instances again. Each reply starts with the
// number of instances in all, so a client knows when it has them all; a
// long list comes in several replies.
void reportInstances(CsoundInstances* registry, TCP_Client* client) {
    const int32_t total = CsoundInstances_count(registry);
    CsoundInstance* instance = CsoundInstances_firstForNetworkThread(registry);
    do {
        OSC_Message* reply = replyMessage("/instances");
        if (reply == nullptr || OSC_Message_addIntArgument(reply, total) != 0) return;
        for (int32_t inReply = 0; instance != nullptr && inReply < INSTANCES_PER_REPLY; ++inReply) {
            if (!addInstanceState(reply, instance)) return;
            instance = CsoundInstance_next(instance);
        }
        TCP_Client_sendOSCMessage(client, reply);
    } while (instance != nullptr);
}

// Server-wide figures, to the sender.
void reportStatus(Tamberlo* server, TCP_Client* client) {
    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    const CsoundInstancesStatus* status = CsoundInstances_status(registry);
    OSC_Message* reply = replyMessage("/status");
    if (reply == nullptr) return;
    OSC_Message_addIntArgument(reply, CsoundInstances_count(registry));
    OSC_Message_addIntArgument(reply, status->performing.load(std::memory_order_relaxed));
    OSC_Message_addIntArgument(reply, TCP_Clients_numActive(Tamberlo_getClients(server)));
    OSC_Message_addIntArgument(reply, status->periodsProcessed.load(std::memory_order_relaxed));
    OSC_Message_addIntArgument(reply, AudioIO_xrunsRecovered(CsoundInstances_audio(registry)));
    OSC_Message_addFloatArgument(reply, status->averageLoad.load(std::memory_order_relaxed));
    OSC_Message_addFloatArgument(reply, status->peakLoad.load(std::memory_order_relaxed));
    OSC_Message_addIntArgument(reply, CsoundInstances_sampleRate(registry));
    OSC_Message_addIntArgument(reply, Tamberlo_periodSize(server));
    OSC_Message_addIntArgument(reply, status->periodsMissed.load(std::memory_order_relaxed));
    OSC_Message_addIntArgument(reply, status->bundlesLate.load(std::memory_order_relaxed));
    OSC_Message_addIntArgument(reply, status->unreclaimed.load(std::memory_order_relaxed));
    OSC_Message_addIntArgument(reply, static_cast<int32_t>(std::min<int64_t>(NetworkSequencer_periodsHeldOverInAll(),
                                                                              INT32_MAX)));
    OSC_Message_addIntArgument(reply, status->enginesCrashed.load(std::memory_order_relaxed));
    TCP_Client_sendOSCMessage(client, reply);
}

void shutdownServer(Tamberlo* server) {
    TCP_Client_holdSends(false);  // what was answered leaves before the wait
    CsoundInstances_shutdown(Tamberlo_getCsoundInstances(server));
    sleep(1);
    TCP_Server_stop(Tamberlo_getTCPServer(server));
}

// What the router keeps between messages for the server it serves: the
// commands waiting their turn and the compiles running off the network
// thread. Without it (a router driven directly, as the fuzz target does)
// commands wait for the instance's lock and compiles run in place.
struct RouterState {
    Tamberlo* server = nullptr;
    WaitingCommands waiting;
    BackgroundCompile compiles;
    // While a waiting command is carried out: it runs now, ahead of what
    // still waits; its instance's write side is held already.
    bool replaying = false;
    CsoundInstance* replayingFor = nullptr;
    // Whether the message being routed is an initialize.
    bool routingCompile = false;
    // Bundles stamped for later, and the frame of the scheduled message
    // being carried out (-1 for none).
    ScheduledCommands scheduled;
    int64_t scheduledFrame = -1;
};

RouterState* routerState = nullptr;

// Compiles that may run at once: each may hold gigabytes and a processor
// for minutes, so a client that starts compile after compile waits its turn
// instead of exhausting the machine.
int32_t compileThreadLimit() {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int32_t>(std::clamp<long>(processors, 2, 8));
}

RouterState* stateFor(const Tamberlo* server) {
    return routerState != nullptr && routerState->server == server ? routerState : nullptr;
}

bool isLive(const TCP_Client* client, uint32_t connection) {
    return TCP_Client_socket(client) > 0 && TCP_Client_connection(client) == connection;
}

void answerNotResponding(TCP_Client* client) {
    Tamberlo_sendError(client, ERROR_INSTANCE_NOT_RESPONDING, "instance not responding\n");
}

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Keeps the message for later, behind what already waits.
void holdForLater(RouterState* state, CsoundInstance* instance, TCP_Client* client) {
    const uint8_t* frame = nullptr;
    int32_t size = 0;
    TCP_Server_currentFrame(Tamberlo_getTCPServer(state->server), &frame, &size);
    if (!WaitingCommands_hold(&state->waiting, client, instance, state->routingCompile, frame, size,
                              state->scheduledFrame)) {
        Tamberlo_sendError(client, ERROR_INSTANCE_BUSY, "instance busy: too many commands waiting\n");
        return;
    }
    if (instance != nullptr) instance->wakeWhenIdle.store(1, std::memory_order_release);
}

// Whether the command must wait behind another of its client's or its
// instance's.
bool mustWaitInLine(const RouterState* state, const TCP_Client* client, const CsoundInstance* instance) {
    return !state->replaying && WaitingCommands_blocks(&state->waiting, client, instance);
}

// A client with commands waiting, or with a compile under way, has every
// later command wait behind them.
bool clientMustWait(const RouterState* state, const TCP_Client* client) {
    return WaitingCommands_blocks(&state->waiting, client, nullptr) ||
           BackgroundCompile_hasClient(&state->compiles, client);
}

// First components the server takes for itself, its own commands and the
// ones reserved for commands to come: an instance with such a name could
// never be addressed.
constexpr std::string_view kServerWords[] = {"instances", "new",   "set_sample_rate", "shutdown",
                                             "status",    "clock", "sync",            "auth"};

bool isServerWord(std::string_view name) {
    return std::find(std::begin(kServerWords), std::end(kServerWords), name) != std::end(kServerWords);
}

// The instance an instance command's first component names, or null.
CsoundInstance* instanceNamed(const CsoundInstances* registry, const char* path) {
    if (path == nullptr || path[0] != '/') return nullptr;
    const char* end = std::strchr(path + 1, '/');
    const size_t length = end == nullptr ? std::strlen(path + 1) : static_cast<size_t>(end - path - 1);
    if (length == 0 || length >= ROUTER_NAME_SIZE) return nullptr;
    char name[ROUTER_NAME_SIZE];
    std::memcpy(name, path + 1, length);
    name[length] = '\0';
    if (isServerWord(name)) return nullptr;
    return CsoundInstances_instanceWithName(registry, name);
}

bool isCompiling(const CsoundInstance* instance) {
    return instance->compiling.load(std::memory_order_acquire) != COMPILE_NONE;
}

// The instance's write side is held across calls here (taken when a
// command may run, released after it, or handed to a replayed command
// through `replayingFor`), which the static analysis cannot follow.
void removeInstance(RouterState* state, CsoundInstances* registry, CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (state != nullptr) {
        if (state->replayingFor == instance) {
            RWLock_writeUnlock(CsoundInstance_getRWLock(instance));
            state->replayingFor = nullptr;
        }
        WaitingCommands_forgetInstance(&state->waiting, instance);
        BackgroundCompile_forget(&state->compiles, instance);
        ScheduledCommands_dropInstance(&state->scheduled, CsoundInstance_name(instance));
    }
    // An engine's process goes now, whatever its render waits for: a stuck
    // one's render thread may wait in the idle class for its own time-out.
    CsoundInstance_endEngineProcess(instance);
    CsoundInstances_shutdownInstance(registry, instance);
}

// The engine may be touched when no compile runs on it and its render job
// is idle or only queued: not rendering, and not finished and waiting to be
// mixed. The write side is then held for the command.
// The write side is held across calls (see removeInstance).
bool lockIfFree(CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (isCompiling(instance) || CsoundInstance_isFadingOut(instance)) return false;
    const int32_t job = CsoundInstance_renderJob(instance)->state.load(std::memory_order_acquire);
    if (job != RENDER_JOB_IDLE && job != RENDER_JOB_QUEUED) return false;
    if (RWLock_writeLockWithin(CsoundInstance_getRWLock(instance), 0) != 0) return false;
    // A fade whose period was never mixed (its render was given up, or the
    // device stopped) is over by now: the commands go on without it.
    if (instance->fadePending.load(std::memory_order_acquire) != 0) CsoundInstance_forgetFade(instance);
    return true;
}

// A removal of an instance that is heard first fades it out: its sound
// stops now and its next period is ramped to silence; the removal waits
// for that period to be mixed. With the write side held. True when the
// fade started (the removal must wait), false when there is nothing to fade.
bool startFadeBeforeRemoval(CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    CsoundInstance_fadeOutIfHeard(instance);
    if (instance->fadePending.load(std::memory_order_acquire) == 0) return false;
    CsoundInstance_setIsPerforming(instance, 0);
    // From here on the removal belongs to the instance: it is carried out
    // even if its client goes before the fade is over.
    instance->removalWaiting = 1;
    return true;
}

// A removal arriving now: true when it may go at once, false when it must
// wait (for the lock the fade needs, or for the fade).
bool mayRemoveNow(CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (CsoundInstance_isFadingOut(instance)) return false;
    if (CsoundInstance_isRunnable(instance) == 0) return true;
    if (!lockIfFree(instance)) return false;
    const bool fading = startFadeBeforeRemoval(instance);
    RWLock_writeUnlock(CsoundInstance_getRWLock(instance));
    return !fading;
}

// "/‹instance›/shutdown", with anything after it, as the router reads it.
bool isRemovalPath(std::string_view path) {
    if (path.size() < 2 || path.front() != '/') return false;
    const size_t slash = path.find('/', 1);
    if (slash == std::string_view::npos) return false;
    const std::string_view rest = path.substr(slash + 1);
    return rest.substr(0, rest.find('/')) == "shutdown";
}

bool compileThreadFree(const RouterState* state) {
    return static_cast<int32_t>(state->compiles.jobs.size()) < compileThreadLimit();
}

void runInstanceCommand(Tamberlo* server, PathComponents* components, const OSC_Arguments* arguments,
                        TCP_Client* client, CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    RouterState* state = stateFor(server);
    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    const bool removal = PathComponents_isEqualToCurrentComponent(components, "shutdown");
    if (state == nullptr) {
        if (removal) {
            CsoundInstances_shutdownInstance(registry, instance);
            return;
        }
        RWLock_writeLock(CsoundInstance_getRWLock(instance));
        genericHandler(components, arguments, client, instance);
        RWLock_writeUnlock(CsoundInstance_getRWLock(instance));
        return;
    }
    if (mustWaitInLine(state, client, instance)) {
        holdForLater(state, instance, client);
        return;
    }
    if (CsoundInstance_isNotResponding(instance)) {
        // Its engine has not come back from a period: only removal works.
        if (removal) {
            removeInstance(state, registry, instance);
        } else {
            answerNotResponding(client);
        }
        return;
    }
    if (removal) {
        // A replayed removal had its fade in its turn (takeTurn).
        if (isCompiling(instance) || (!state->replaying && !mayRemoveNow(instance))) {
            holdForLater(state, instance, client);
        } else {
            removeInstance(state, registry, instance);
        }
        return;
    }
    const bool heldAlready = state->replayingFor == instance;
    if (!heldAlready && (!lockIfFree(instance))) {
        holdForLater(state, instance, client);
        return;
    }
    if (state->routingCompile && !compileThreadFree(state)) {
        if (!heldAlready) RWLock_writeUnlock(CsoundInstance_getRWLock(instance));
        holdForLater(state, instance, client);
        return;
    }
    genericHandler(components, arguments, client, instance);
    if (!heldAlready) RWLock_writeUnlock(CsoundInstance_getRWLock(instance));
}

void routeToInstance(Tamberlo* server, PathComponents* components, const OSC_Arguments* arguments,
                     TCP_Client* client) {
    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    firstComponentName[0] = '\0';
    PathComponents_currentComponent(components, firstComponentName, sizeof firstComponentName);
    CsoundInstance* instance = CsoundInstances_instanceWithName(registry, firstComponentName);
    if (instance == nullptr) {
        if (firstComponentName[0] != '\0') {
            RealtimeLog_print("No instance with name : %s\n", firstComponentName);
            Tamberlo_sendError(client, ERROR_INSTANCE_UNAVAILABLE, "invalid instance name\n");
        } else {
            Tamberlo_sendError(client, ERROR_INSTANCE_UNAVAILABLE, "you must specify an instance name\n");
        }
        return;
    }
    PathComponents_nextComponent(components);
    runInstanceCommand(server, components, arguments, client, instance);
}

bool isRemovalCommand(const WaitingCommand& command) {
    const auto* path = reinterpret_cast<const char*>(command.frame.data());
    return std::memchr(path, '\0', command.frame.size()) != nullptr && isRemovalPath(path);
}

// Whether a waiting command can be carried out now; when it is for an
// instance that responds, takes the instance's write side for it.
// The write side is held across calls (see removeInstance).
bool takeTurn(RouterState* state, size_t index) TS_NO_THREAD_SAFETY_ANALYSIS {
    WaitingCommand& command = state->waiting.commands[index];
    if (command.instance == nullptr) {
        // Named before its instance existed, or its instance was removed:
        // the name decides now.
        const auto* path = reinterpret_cast<const char*>(command.frame.data());
        if (std::memchr(path, '\0', command.frame.size()) != nullptr) {
            CsoundInstance* named = instanceNamed(Tamberlo_getCsoundInstances(state->server), path);
            if (named != nullptr) WaitingCommands_setInstance(&state->waiting, index, named);
        }
    }
    CsoundInstance* instance = command.instance;
    if (command.compiles && !compileThreadFree(state)) return false;
    if (instance == nullptr || CsoundInstance_isNotResponding(instance)) return true;  // answered or removed in turn
    if (!lockIfFree(instance)) {
        instance->wakeWhenIdle.store(1, std::memory_order_release);
        return false;
    }
    // A removal of an instance still heard fades it out first and waits.
    if (isRemovalCommand(command) && startFadeBeforeRemoval(instance)) {
        RWLock_writeUnlock(CsoundInstance_getRWLock(instance));
        instance->wakeWhenIdle.store(1, std::memory_order_release);
        return false;
    }
    return true;
}

// The write side is held across calls (see removeInstance).
void runWaitingCommand(RouterState* state, WaitingCommand& command) TS_NO_THREAD_SAFETY_ANALYSIS {
    CsoundInstance* instance = command.instance;
    const bool locked = instance != nullptr && !CsoundInstance_isNotResponding(instance);
    state->replaying = true;
    state->replayingFor = locked ? instance : nullptr;
    state->scheduledFrame = command.scheduledFrame;
    if (isLive(command.client, command.connection)) {
        TCP_Server_dispatchFrame(Tamberlo_getTCPServer(state->server), command.client, command.frame.data(),
                                 static_cast<int32_t>(command.frame.size()));
    }
    state->scheduledFrame = -1;
    // A removal among them has released the lock and the instance already.
    if (locked && state->replayingFor == instance) {
        RWLock_writeUnlock(CsoundInstance_getRWLock(instance));
        if (!WaitingCommands_hasInstance(&state->waiting, instance)) {
            instance->wakeWhenIdle.store(0, std::memory_order_release);
        }
    }
    state->replaying = false;
    state->replayingFor = nullptr;
}

// Carries out, in order, every waiting command that nothing ahead of it
// holds up: an earlier waiting command of its client or for its instance,
// a compile its client is waiting for, or its instance still busy.
void replayWaiting(RouterState* state) {
    std::unordered_set<const void*> blocked;  // clients and instances that still wait
    for (const CompileJob* job : state->compiles.jobs) {
        if (isLive(job->client, job->connection)) blocked.insert(job->client);
    }
    auto& commands = state->waiting.commands;
    for (size_t index = 0; index < commands.size();) {
        WaitingCommand& command = commands[index];
        if (!isLive(command.client, command.connection)) {
            CsoundInstance* instance = command.instance;
            WaitingCommand dropped = WaitingCommands_take(&state->waiting, index);
            // A removal outlives the client who asked for it: the instance
            // carries it out (finishInstanceRemovals) once nothing holds it.
            if (instance != nullptr && isRemovalCommand(dropped)) instance->removalWaiting = 1;
            // Nothing waits for the instance any more: its renders need not
            // wake this thread (a removal under way is finished elsewhere).
            if (instance != nullptr && !WaitingCommands_hasInstance(&state->waiting, instance) &&
                instance->removalWaiting == 0) {
                instance->wakeWhenIdle.store(0, std::memory_order_release);
            }
            continue;
        }
        const bool behind = blocked.count(command.client) != 0 ||
                            (command.instance != nullptr && blocked.count(command.instance) != 0);
        if (behind || !takeTurn(state, index)) {
            blocked.insert(commands[index].client);
            if (commands[index].instance != nullptr) blocked.insert(commands[index].instance);
            ++index;
            continue;
        }
        WaitingCommand taken = WaitingCommands_take(&state->waiting, index);
        runWaitingCommand(state, taken);
        // An initialize just carried out keeps its client's later commands.
        if (BackgroundCompile_hasClient(&state->compiles, taken.client)) blocked.insert(taken.client);
    }
}

void answerCompile(const CompileJob* job) {
    if (job->result != 0 && isLive(job->client, job->connection)) Setup_replyCompileFailure(job->client, job->instance);
}

// The thread of a render that never returns is put to the idle class (it
// may get no processor at all beside a busy engine), so the network thread
// ends a stuck engine's process itself. True when there was one to end. The
// instance's engine is replaced only by a compile (see reportEndedEngines).
bool endStuckEngine(CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    // The flag first: a compile sets it before it replaces the engine, and
    // clears it after.
    if (instance->compiling.load(std::memory_order_acquire) != 0) return false;
    RemoteEngine* remote = instance->remote;
    // An engine that answers, however slowly, is not stuck: a render's time
    // counts its lock wait and its catching up as well.
    if (remote == nullptr || RemoteEngine_waitingForNs(remote) < CSOUND_INSTANCE_NOT_RESPONDING_NS) return false;
    instance->engineGone.store(1, std::memory_order_release);
    RemoteEngine_kill(remote);
    return true;
}

// Tells an instance's clients once that it stopped responding; once it
// responds again, a later hang is told again.
void reportNotResponding(CsoundInstances* registry) {
    for (CsoundInstance* instance = CsoundInstances_firstForNetworkThread(registry); instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        const int32_t reported = instance->stuck.load(std::memory_order_acquire);
        if (reported == INSTANCE_RESPONDING) continue;
        if (!CsoundInstance_isNotResponding(instance)) {
            instance->stuck.store(INSTANCE_RESPONDING, std::memory_order_release);
            continue;
        }
        if (reported == INSTANCE_STUCK_REPORTED) continue;
        instance->stuck.store(INSTANCE_STUCK_REPORTED, std::memory_order_release);
        // An engine in a process of its own is ended instead, and its clients
        // are told so (reportEndedEngines).
        if (endStuckEngine(instance)) continue;
        RealtimeLog_print("Instance %s : not responding, its performance has not returned\n",
                          CsoundInstance_name(instance));
        OSC_Message* message = replyMessage("/server/error");
        if (message == nullptr) continue;
        OSC_Message_addIntArgument(message, ERROR_INSTANCE_NOT_RESPONDING);
        OSC_Message_addStringArgument(message, "instance not responding\n");
        CsoundInstance_sendMessageToClients(instance, message);
    }
}

// Why an engine's process ended, as its clients are told.
void describeEngineEnd(const EngineExit& exit, bool killed, char* text, size_t size) {
    if (killed && exit.signalNumber == SIGKILL) {
        snprintf(text, size, "instance crashed (not responding: its engine was ended)\n");
    } else if (exit.ending == EngineEnding::SIGNALLED) {
        snprintf(text, size, "instance crashed (signal %d)\n", exit.signalNumber);
    } else if (exit.exitStatus == ENGINE_EXIT_OUT_OF_MEMORY) {
        snprintf(text, size, "instance crashed (out of memory)\n");
    } else {
        snprintf(text, size, "instance crashed (exit status %d)\n", exit.exitStatus);
    }
}

// What engines' processes reported goes to their clients. An engine's
// process that has ended takes its instance out of play: it is silent,
// counted, and its clients are told once why; nothing else of the instance
// goes, and a new compile starts a new process. True while reports wait or
// an engine is late. The instance's
// engine is replaced only by a compile, which its commands wait for
// (`compiling`): outside one, the network thread may look at it.
bool reportEndedEngines(CsoundInstances* registry) TS_NO_THREAD_SAFETY_ANALYSIS {
    bool moreReports = false;
    for (CsoundInstance* instance = CsoundInstances_firstForNetworkThread(registry); instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        if (instance->compiling.load(std::memory_order_acquire) != 0) continue;
        RemoteEngine* remote = instance->remote;
        if (remote == nullptr) continue;
        if (CsoundInstance_drainEngineReports(instance)) moreReports = true;
        if (instance->compiled.load() == 0) continue;
        // A period (or query) unanswered this long: the engine is stuck. Its
        // render's thread may be in the idle class by now, and get no
        // processor beside a spinning engine: the network thread ends it.
        const int64_t waiting = RemoteEngine_waitingForNs(remote);
        if (waiting >= CSOUND_INSTANCE_NOT_RESPONDING_NS) endStuckEngine(instance);
        // Looked at again soon while a period is late.
        if (waiting >= CSOUND_INSTANCE_ENGINE_LATE_NS) moreReports = true;
        const EngineExit exit = RemoteEngine_exit(remote);
        if (exit.ending == EngineEnding::RUNNING) continue;
        instance->compiled.store(0);
        instance->initialized.store(0);
        CsoundInstance_setIsPerforming(instance, 0);
        registry->status.enginesCrashed.fetch_add(1, std::memory_order_relaxed);
        char text[96];
        describeEngineEnd(exit, CsoundInstance_engineHasGone(instance), text, sizeof text);
        RealtimeLog_print("Instance %s : %s", CsoundInstance_name(instance), text);
        OSC_Message* message = replyMessage("/server/error");
        if (message == nullptr) continue;
        OSC_Message_addIntArgument(message, ERROR_INSTANCE_CRASHED);
        OSC_Message_addStringArgument(message, text);
        CsoundInstance_sendMessageToClients(instance, message);
    }
    EngineProcess_reapLeftovers();
    return moreReports;
}

// Tells an instance's clients how many periods it has missed at its
// deadline so far, when that grew, at most once a second per instance (an
// instance too heavy for its period would otherwise send one per period).
// An instance reported as not responding is not: its clients know already.
// Returns the microseconds until a report held back is due, or -1.
int64_t reportMissedPeriods(CsoundInstances* registry) {
    if (registry->status.missesToReport.exchange(0, std::memory_order_acq_rel) == 0) return -1;
    constexpr int64_t kReportIntervalNs = 1'000'000'000;
    const int64_t now = RenderPool_monotonicNs();
    int64_t dueInNs = -1;
    for (CsoundInstance* instance = CsoundInstances_firstForNetworkThread(registry); instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        const int32_t missed = CsoundInstance_periodsMissed(instance);
        if (missed == instance->periodsMissedReported ||
            instance->stuck.load(std::memory_order_acquire) != INSTANCE_RESPONDING) {
            continue;
        }
        const int64_t wait = instance->periodsMissedReportedNs + kReportIntervalNs - now;
        if (instance->periodsMissedReported != 0 && wait > 0) {
            if (dueInNs < 0 || wait < dueInNs) dueInNs = wait;
            continue;
        }
        instance->periodsMissedReported = missed;
        instance->periodsMissedReportedNs = now;
        OSC_Message* message = replyMessage("/notification/periods_missed");
        if (message == nullptr) continue;
        OSC_Message_addIntArgument(message, missed);
        CsoundInstance_sendMessageToClients(instance, message);
    }
    // Held back: looked at again when due, without a wake-up.
    if (dueInNs >= 0) registry->status.missesToReport.store(1, std::memory_order_release);
    return dueInNs < 0 ? -1 : dueInNs / 1000 + 1;
}

// Whether an instance marked to go with its last client has lost it.
bool leftByItsLastClient(CsoundInstance* instance) {
    if (instance->leftUnattached == 0) return false;
    if (instance->removeWhenUnattached != 0 && TCP_Client_List_count(CsoundInstance_clientList(instance)) == 0) {
        return true;
    }
    instance->leftUnattached = 0;  // unmarked, or someone attached again
    if (instance->removalWaiting == 0) instance->wakeWhenIdle.store(0, std::memory_order_release);
    return false;
}

// Removals that belong to the instance rather than to a waiting command:
// one whose fade started and whose client has gone since, and one marked
// to go with its last client, who has left. Each goes as a shutdown would:
// faded out first, once a compile under way is over. Returns true while
// one still waits.
bool finishInstanceRemovals(RouterState* state, CsoundInstances* registry) {
    bool waiting = false;
    CsoundInstance* instance = CsoundInstances_firstForNetworkThread(registry);
    while (instance != nullptr) {
        CsoundInstance* next = CsoundInstance_next(instance);
        const bool unattached = leftByItsLastClient(instance);
        // A removal whose command still waits is carried out by it, in turn.
        const bool orphaned = instance->removalWaiting != 0 && !WaitingCommands_hasInstance(&state->waiting, instance);
        if (unattached || orphaned) {
            if (isCompiling(instance) || !mayRemoveNow(instance)) {
                instance->wakeWhenIdle.store(1, std::memory_order_release);
                waiting = true;
            } else {
                if (unattached) {
                    RealtimeLog_print("Instance %s : its last client left, removed\n", CsoundInstance_name(instance));
                }
                removeInstance(state, registry, instance);
            }
        }
        instance = next;
    }
    return waiting;
}

// --- Bundles ------------------------------------------------------------------

bool isLiveConnection(const TCP_Client* client, uint32_t connection) { return isLive(client, connection); }

// Carries out a bundle's messages now, in order, each placed on `frame`
// (-1: at once). A message that must wait for its instance or behind its
// client's earlier commands keeps the frame while it waits.
void carryOutBundle(RouterState* state, TCP_Client* client, const std::vector<std::vector<uint8_t>>& messages,
                    int64_t frame) {
    TCP_Server* tcpServer = Tamberlo_getTCPServer(state->server);
    for (const std::vector<uint8_t>& message : messages) {
        state->scheduledFrame = frame;
        TCP_Server_dispatchFrame(tcpServer, client, message.data(), static_cast<int32_t>(message.size()));
    }
    state->scheduledFrame = -1;
}

struct ScheduleNow {
    int64_t periodFrame;  // the period being performed, or last performed
    int32_t periodFrames;
    SharedClockReading clock;
};

ScheduleNow scheduleNow(const RouterState* state) {
    const CsoundInstances* registry = Tamberlo_getCsoundInstances(state->server);
    return ScheduleNow{CsoundInstances_periodFrame(registry), std::max<int32_t>(1, CsoundInstances_periodSize(registry)),
                       SharedClock_read(CsoundInstances_clock(registry))};
}

// Due: the frame lies in the period after the one being performed (which
// the network thread is woken for) or earlier. While the device is not
// playing, the system clock decides.
bool isDue(const ScheduleNow& now, int64_t frame) {
    if (!now.clock.running) return SharedClockReading_unixNsAt(&now.clock, frame) <= SharedClock_realtimeNs();
    return frame < now.periodFrame + 2 * static_cast<int64_t>(now.periodFrames);
}

// Late: the period the frame lies in has been handed out already.
bool isLate(const ScheduleNow& now, int64_t frame) {
    return now.clock.running && frame < now.periodFrame + now.periodFrames;
}

void countLateBundle(RouterState* state) {
    Tamberlo_getCsoundInstances(state->server)->status.bundlesLate.fetch_add(1, std::memory_order_relaxed);
}

// The messages of a bundle grouped by the time tag each is due at, in the
// order the tags first appear (most bundles have one). False when memory
// ran out.
struct TimedMessages {
    uint64_t timeTag;
    ScheduledMessages messages;
};

bool groupByTimeTag(const uint8_t* bundle, int32_t size, std::vector<TimedMessages>* groups) {
    struct Grouping {
        std::vector<TimedMessages>* groups;
        bool failed;
    } grouping{groups, false};
    OSC_Bundle_forEachMessage(
        bundle, size,
        [](const uint8_t* message, int32_t length, uint64_t timeTag, void* userData) {
            auto* into = static_cast<Grouping*>(userData);
            try {
                auto group = std::find_if(into->groups->begin(), into->groups->end(),
                                          [timeTag](const TimedMessages& each) { return each.timeTag == timeTag; });
                if (group == into->groups->end()) group = into->groups->insert(group, TimedMessages{timeTag, {}});
                group->messages.emplace_back(message, message + length);
            } catch (const std::bad_alloc&) {
                into->failed = true;
            }
        },
        &grouping);
    return !grouping.failed;
}

// Every bundle a client sends: each part carried out now when it is meant
// for now (or is late), otherwise kept until the period before its frame's.
// The parts that must wait are kept all or none, before any part is carried
// out: a bundle the queue cannot hold is refused whole.
void routeBundle(TCP_Client* client, const uint8_t* bundle, int32_t size, void* userData) {
    auto* state = static_cast<RouterState*>(userData);
    OSC_BundleLayout layout{};
    if (OSC_Bundle_check(bundle, size, &layout) != 0) return;
    std::vector<TimedMessages> groups;
    if (!groupByTimeTag(bundle, size, &groups)) {
        Tamberlo_sendError(client, ERROR_SCHEDULE_FULL, "scheduled commands: queue full\n");
        return;
    }
    const ScheduleNow now = scheduleNow(state);
    std::vector<ScheduledPart> waiting;
    std::vector<std::pair<int64_t, ScheduledMessages*>> dueNow;  // frame (-1: at once), messages
    try {
        for (TimedMessages& group : groups) {
            if (group.timeTag == OSC_TIME_TAG_IMMEDIATELY) {
                dueNow.emplace_back(-1, &group.messages);
                continue;
            }
            const int64_t frame =
                SharedClockReading_frameAt(&now.clock, OSC_TimeTag_toUnixNanoseconds(group.timeTag));
            if (isDue(now, frame)) {
                if (isLate(now, frame)) countLateBundle(state);
                dueNow.emplace_back(now.clock.running ? frame : -1, &group.messages);
            } else {
                waiting.push_back(ScheduledPart{frame, std::move(group.messages)});
            }
        }
    } catch (const std::bad_alloc&) {
        Tamberlo_sendError(client, ERROR_SCHEDULE_FULL, "scheduled commands: queue full\n");
        return;
    }
    if (!waiting.empty() && ScheduledCommands_add(&state->scheduled, client, &waiting) == SCHEDULED_QUEUE_FULL) {
        Tamberlo_sendError(client, ERROR_SCHEDULE_FULL, "scheduled commands: queue full\n");
        return;
    }
    for (const auto& [frame, messages] : dueNow) carryOutBundle(state, client, *messages, frame);
    // The network thread sets its next wake-up after this pass.
    if (!waiting.empty()) TCP_Clients_wakeNetworkThread(Tamberlo_getClients(state->server));
}

// How long before its period is handed out a bundle is looked at: woken
// after every period from then on, the network thread carries it out in the
// gap between the mix before its period and its period's hand-out.
constexpr int64_t SCHEDULE_WATCH_MARGIN_NS = 20'000'000;

// Carries out the bundles that are due; returns the microseconds until the
// network thread should look again (-1: nothing waits).
int64_t runDueBundles(RouterState* state) {
    CsoundInstances* registry = Tamberlo_getCsoundInstances(state->server);
    ScheduledCommands_dropGone(&state->scheduled, isLiveConnection);
    if (ScheduledCommands_isEmpty(&state->scheduled)) {
        CsoundInstances_setWakeEachPeriod(registry, false);
        return -1;
    }
    ScheduleNow now = scheduleNow(state);
    while (!ScheduledCommands_isEmpty(&state->scheduled) &&
           isDue(now, ScheduledCommands_earliestFrame(&state->scheduled))) {
        ScheduledBundle bundle = ScheduledCommands_takeEarliest(&state->scheduled);
        if (isLate(now, bundle.frame)) countLateBundle(state);
        if (isLive(bundle.client, bundle.connection)) {
            carryOutBundle(state, bundle.client, bundle.messages, now.clock.running ? bundle.frame : -1);
        }
        now = scheduleNow(state);
    }
    if (ScheduledCommands_isEmpty(&state->scheduled)) {
        CsoundInstances_setWakeEachPeriod(registry, false);
        return -1;
    }
    if (!now.clock.running) {
        const int64_t untilNs = SharedClockReading_unixNsAt(&now.clock, ScheduledCommands_earliestFrame(&state->scheduled)) -
                                SharedClock_realtimeNs();
        CsoundInstances_setWakeEachPeriod(registry, false);
        return std::max<int64_t>(0, untilNs / 1000) + 1;
    }
    const int64_t periodNs = now.clock.sampleRate > 0.0
                                 ? static_cast<int64_t>(1e9 * now.periodFrames / now.clock.sampleRate)
                                 : 0;
    const int64_t dueNs = SharedClockReading_unixNsAt(&now.clock, ScheduledCommands_earliestFrame(&state->scheduled)) -
                          2 * periodNs - SharedClock_realtimeNs();
    const bool close = dueNs < 2 * periodNs + SCHEDULE_WATCH_MARGIN_NS;
    CsoundInstances_setWakeEachPeriod(registry, close);
    if (close) return 20'000;
    return (dueNs - periodNs - SCHEDULE_WATCH_MARGIN_NS) / 1000 + 1;
}

// The relation of the sample clock to the system clock, at the start of the
// period being performed: "/clock t h d i i".
void reportClock(Tamberlo* server, TCP_Client* client) {
    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    SharedClockReading clock = SharedClock_read(CsoundInstances_clock(registry));
    if (clock.nominalRate <= 0) {
        // The device has not opened yet: its first frame is now.
        clock.unixNs = SharedClock_realtimeNs();
        clock.sampleRate = CsoundInstances_sampleRate(registry);
        clock.periodFrames = CsoundInstances_periodSize(registry);
    }
    OSC_Message* reply = replyMessage("/clock");
    if (reply == nullptr) return;
    OSC_Message_addTimeTagArgument(reply, OSC_TimeTag_fromUnixNanoseconds(clock.unixNs));
    OSC_Message_addInt64Argument(reply, clock.frame);
    OSC_Message_addDoubleArgument(reply, clock.sampleRate);
    OSC_Message_addIntArgument(reply, clock.periodFrames);
    OSC_Message_addIntArgument(reply, CsoundInstances_outputLatencyFrames(registry));
    TCP_Client_sendOSCMessage(client, reply);
}

// "/sync i": by the time it is carried out, everything its sender sent
// before it has been (it waited behind them like any command).
void answerSync(const OSC_Arguments* arguments, TCP_Client* client) {
    int32_t ident = 0;
    if (!Command_readInt(arguments, 0, client, "sync", &ident)) return;
    Command_replyInt(client, "/synced", ident);
}

// After every pass of the network loop: finished compiles are answered,
// waiting commands carried out, the stuck reported, removed instances
// reclaimed. While anything is pending, the loop comes back soon even if
// no wake-up arrives.
int64_t afterNetworkPass(void* userData) {
    auto* state = static_cast<RouterState*>(userData);
    CsoundInstances* registry = Tamberlo_getCsoundInstances(state->server);
    BackgroundCompile_collect(&state->compiles, answerCompile);
    int64_t scheduleDueUs = -1;
    try {
        scheduleDueUs = runDueBundles(state);
        replayWaiting(state);
    } catch (const std::bad_alloc&) {
        RealtimeLog_print("MessageRouter: out of memory while carrying out waiting commands\n");
    }
    reportNotResponding(registry);
    const bool reportsWait = reportEndedEngines(registry);
    const bool removalsWait = finishInstanceRemovals(state, registry);
    const int64_t reportDueUs = reportMissedPeriods(registry);
    CsoundInstances_reclaimRetired(registry);
    Sequencer_releaseFreedMemory();
    const bool pending = !WaitingCommands_isEmpty(&state->waiting) || !BackgroundCompile_isEmpty(&state->compiles) ||
                         registry->retiredCount > 0 || removalsWait || reportsWait;
    int64_t dueUs = reportDueUs;
    if (scheduleDueUs >= 0) dueUs = dueUs < 0 ? scheduleDueUs : std::min(dueUs, scheduleDueUs);
    if (pending) return dueUs < 0 ? 20'000 : std::min<int64_t>(20'000, dueUs);
    return dueUs;
}

bool mayReadFrom(const TCP_Client* client, void* userData) {
    return !clientMustWait(static_cast<const RouterState*>(userData), client);
}

void wakeNetworkThread(void* server) {
    TCP_Clients_wakeNetworkThread(Tamberlo_getClients(static_cast<Tamberlo*>(server)));
}

// Queries answered from what is known of the engine, once it is compiled.
bool compiledOrError(CsoundInstance* instance, TCP_Client* client, const char* notInitializedText)
    TS_REQUIRES_SHARED(instance->lock) {
    return CsoundInstance_csound(instance) != nullptr &&
           Command_requireCompiledEngine(client, instance, notInitializedText);
}

void currentTime(PathComponents*, const OSC_Arguments*, TCP_Client* client, CsoundInstance* instance)
    TS_REQUIRES(instance->lock) {
    if (!compiledOrError(instance, client, "current_time: instance not initialized\n")) return;
    const EngineFacts facts = CsoundInstance_facts(instance);
    Command_replyFloat(client, "/current_time", static_cast<float>(static_cast<double>(facts.currentSample) / facts.sampleRate));
}

void sampleRate(PathComponents*, const OSC_Arguments*, TCP_Client* client, CsoundInstance* instance)
    TS_REQUIRES(instance->lock) {
    if (!compiledOrError(instance, client, "sample_rate: instance not initialized\n")) return;
    Command_replyFloat(client, "/sample_rate", static_cast<float>(CsoundInstance_facts(instance).sampleRate));
}

void controlRate(PathComponents*, const OSC_Arguments*, TCP_Client* client, CsoundInstance* instance)
    TS_REQUIRES(instance->lock) {
    if (!compiledOrError(instance, client, "control_rate: instance not initialized\n")) return;
    const EngineFacts facts = CsoundInstance_facts(instance);
    Command_replyFloat(client, "/control_rate", static_cast<float>(facts.sampleRate / std::max(facts.ksmps, 1)));
}

void ksmps(PathComponents*, const OSC_Arguments*, TCP_Client* client, CsoundInstance* instance)
    TS_REQUIRES(instance->lock) {
    if (!compiledOrError(instance, client, "ksmps: instance not initialized\n")) return;
    Command_replyInt(client, "/ksmps", CsoundInstance_facts(instance).ksmps);
}

void tableSize(PathComponents*, const OSC_Arguments* arguments, TCP_Client* client, CsoundInstance* instance)
    TS_REQUIRES(instance->lock) {
    if (arguments->count < 1) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "time: Invalid number of arguments\n");
        return;
    }
    int32_t table = 0;
    if (!Command_readInt(arguments, 0, client, "table_size", &table)) return;
    if (!compiledOrError(instance, client, "table_size: instance not initialized\n")) return;
    // Tables can be made and replaced while a period runs: the router holds
    // the instance's write side.
    Command_replyInt(client, "/table_size", CsoundInstance_tableLength(instance, table));
}

void periodsMissed(PathComponents*, const OSC_Arguments*, TCP_Client* client, CsoundInstance* instance)
    TS_REQUIRES(instance->lock) {
    Command_replyInt(client, "/periods_missed", CsoundInstance_periodsMissed(instance));
}

void setRemoveWhenUnattached(PathComponents*, const OSC_Arguments* arguments, TCP_Client* client,
                             CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    if (arguments->count < 1) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "set_remove_when_unattached: Invalid number of arguments\n");
        return;
    }
    int32_t enabled = 0;
    if (Command_readInt(arguments, 0, client, "set_remove_when_unattached", &enabled)) {
        instance->removeWhenUnattached = enabled != 0 ? 1 : 0;
    }
}

void perform(PathComponents*, const OSC_Arguments*, TCP_Client*, CsoundInstance* instance)
    TS_REQUIRES(instance->lock) {
    // Csound would report the end again at once: an ended score is played
    // again from its start.
    if (CsoundInstance_scoreHasEnded(instance)) CsoundInstance_rewind(instance);
    instance->fadePending.store(0, std::memory_order_release);
    CsoundInstance_setPaused(instance, 0);
    CsoundInstance_setIsPerforming(instance, 1);
}

void stop(PathComponents*, const OSC_Arguments*, TCP_Client*, CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    CsoundInstance_fadeOutIfHeard(instance);
    CsoundInstance_setIsPerforming(instance, 0);
}

void pause(PathComponents*, const OSC_Arguments*, TCP_Client*, CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    CsoundInstance_fadeOutIfHeard(instance);
    CsoundInstance_setPaused(instance, 1);
}

void rewind(PathComponents*, const OSC_Arguments*, TCP_Client*, CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    CsoundInstance_rewind(instance);
}

struct InstanceCommand {
    std::string_view word;
    CommandHandler handler;
};

// Tried in this order; the first word that matches is carried out.
constexpr InstanceCommand kInstanceCommands[] = {
    {"channel", channel},
    {"event", events},
    {"event_string", eventString},
    {"midi_event", midiEvent},
    {"midi_stream", midiStream},
    {"setup", setup},
    {"sequencer", sequencer},
    {"register", registerNotification},
    {"unregister", unregisterNotification},
    {"current_time", currentTime},
    {"perform", perform},
    {"periods_missed", periodsMissed},
    {"stop", stop},
    {"pause", pause},
    {"sample_rate", sampleRate},
    {"control_rate", controlRate},
    {"ksmps", ksmps},
    {"rewind", rewind},
    {"set_remove_when_unattached", setRemoveWhenUnattached},
    {"table_size", tableSize},
};

}  // namespace

int messageRouter(TCP_Client* client, OSC_Message* message, void* userData) {
    auto* server = static_cast<Tamberlo*>(userData);
    RouterState* state = stateFor(server);
    const bool replayed = state != nullptr && state->replaying;
    if (Tamberlo_debugMode(server) > 0 && !replayed) logMessage(client, message);

    OSC_Message_parsePath(message);
    PathComponents* components = OSC_Message_pathComponents(message);
    PathComponents_resetComponentIterator(components);
    PathComponents_nextComponent(components);
    const OSC_Arguments arguments = OSC_Message_argumentView(message);

    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    if (state != nullptr) state->routingCompile = endsWith(OSC_Message_path(message), "/setup/initialize");
    if (state != nullptr && !replayed && clientMustWait(state, client)) {
        // Behind its own earlier commands, whatever this one is.
        holdForLater(state, instanceNamed(registry, OSC_Message_path(message)), client);
        return 0;
    }
    if (PathComponents_isEqualToCurrentComponent(components, "new")) {
        createNewInstance(registry, components, &arguments, client);
    } else if (PathComponents_isEqualToCurrentComponent(components, "set_sample_rate")) {
        setSampleRate(registry, &arguments, client);
    } else if (PathComponents_isEqualToCurrentComponent(components, "shutdown")) {
        shutdownServer(server);
    } else if (PathComponents_isEqualToCurrentComponent(components, "status")) {
        reportStatus(server, client);
    } else if (PathComponents_isEqualToCurrentComponent(components, "instances")) {
        reportInstances(registry, client);
    } else if (PathComponents_isEqualToCurrentComponent(components, "clock")) {
        reportClock(server, client);
    } else if (PathComponents_isEqualToCurrentComponent(components, "sync")) {
        answerSync(&arguments, client);
    } else {
        routeToInstance(server, components, &arguments, client);
    }
    return 0;
}

int64_t Router_scheduledFrame() { return routerState != nullptr ? routerState->scheduledFrame : -1; }

int Router_compileInBackground(CsoundInstance* instance, TCP_Client* client) {
    if (routerState == nullptr) return ROUTER_COMPILE_IN_PLACE;
    return BackgroundCompile_start(&routerState->compiles, instance, client) ? ROUTER_COMPILE_STARTED
                                                                             : ROUTER_COMPILE_REFUSED;
}

int MessageRouter_attach(Tamberlo* server) {
    if (routerState != nullptr) return -1;
    routerState = new (std::nothrow) RouterState{};
    if (routerState == nullptr) return -1;
    routerState->server = server;
    routerState->compiles.compile = Setup_compile;
    routerState->compiles.wake = wakeNetworkThread;
    routerState->compiles.wakeUserData = server;
    TCP_Server_setPassHook(Tamberlo_getTCPServer(server), afterNetworkPass, routerState);
    TCP_Server_setReadGate(Tamberlo_getTCPServer(server), mayReadFrom, routerState);
    TCP_Server_setBundleHook(Tamberlo_getTCPServer(server), routeBundle, routerState);
    return 0;
}

void MessageRouter_detach() {
    // Compile threads may still be running; their jobs stay with the process.
    delete routerState;
    routerState = nullptr;
}

void createNewInstance(CsoundInstances* registry, PathComponents*, const OSC_Arguments* arguments,
                       TCP_Client* client) {
    if (arguments->count < 1) return;
    const char* name = nullptr;
    if (!Command_readString(arguments, 0, client, "new", &name)) return;
    if (std::strlen(name) > static_cast<size_t>(INSTANCE_NAME_LIMIT)) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "name of instance is too long (32 char max)\n");
        return;
    }
    if (!Router_isUsableInstanceName(name)) {
        Tamberlo_sendError(client, ERROR_FILE_NOT_CREATED, ROUTER_UNUSABLE_NAME_TEXT);
        return;
    }
    RWLock* lock = CsoundInstances_getRWLock(registry);
    if (CsoundInstance* existing = CsoundInstances_instanceWithName(registry, name)) {
        TCP_Client_List* clients = CsoundInstance_clientList(existing);
        if (!TCP_Client_List_clientExists(clients, client)) {
            // The performance thread may be walking this list.
            RWLock_writeLock(lock);
            TCP_Client_List_add(clients, client);
            RWLock_writeUnlock(lock);
        }
        return;
    }
    if (CsoundInstances_count(registry) >= WorkLimits_instances()) {
        char text[96];
        std::snprintf(text, sizeof text, "instance limit reached (%d at most)\n", WorkLimits_instances());
        Tamberlo_sendError(client, ERROR_LIMIT_REACHED, text);
        return;
    }
    CsoundInstance* instance = CsoundInstance_init(name, CsoundInstances_periodSize(registry));
    if (instance == nullptr) {
        Tamberlo_sendError(client, ERROR_INSTANCE_NOT_CREATED, "Error creating instance");
        RealtimeLog_print("%s\n", "Error creating new instance");
        return;
    }
    TCP_Client_List_add(CsoundInstance_clientList(instance), client);
    CsoundInstances_addInstance(registry, instance);
    RealtimeLog_print("Successfully created instance: (%08x) %s\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(instance)), name);
}

bool Router_isUsableInstanceName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && !isServerWord(name);
}

void genericHandler(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                    CsoundInstance* instance) {
    for (const auto& command : kInstanceCommands) {
        if (PathComponents_isEqualToCurrentComponent(components, command.word.data())) {
            // Through the pointer the analysis checks nothing: every
            // handler in the table requires the write side, which is held.
            command.handler(components, arguments, client, instance);
            return;
        }
    }
}

void registerNotification(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                          CsoundInstance*) {
    PathComponents_nextComponent(components);
    if (!PathComponents_isEqualToCurrentComponent(components, "time")) return;
    if (arguments->count < 1) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "time: Invalid number of arguments\n");
        return;
    }
    float interval = 0.0f;
    if (!Command_readFloat(arguments, 0, client, "time", &interval)) return;
    ClientNotifications* notifications = TCP_Client_notifications(client);
    ClientNotifications_registerNotification(notifications, NOTIFICATION_TIME);
    ClientNotifications_setTimeNotificationInterval(notifications, interval);
    ClientNotifications_restartTimeNotifications(notifications);
}

void unregisterNotification(PathComponents* components, const OSC_Arguments*, TCP_Client* client,
                            CsoundInstance*) {
    PathComponents_nextComponent(components);
    if (PathComponents_isEqualToCurrentComponent(components, "time")) {
        ClientNotifications_unregisterNotification(TCP_Client_notifications(client), NOTIFICATION_TIME);
    }
}

void Command_sendTypeMismatch(TCP_Client* client, const char* command) {
    char text[128];
    std::snprintf(text, sizeof text, "%s: Invalid argument type\n", command);
    Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, text);
}

namespace {

template <typename Value, typename Reader>
bool readArgument(const OSC_Arguments* arguments, int32_t index, TCP_Client* client, const char* command,
                  Value* value, Reader reader) {
    const int result = reader(arguments, index, value);
    if (result == OSC_ARGUMENT_OK) return true;
    if (result == OSC_ARGUMENT_MISSING) {
        char text[128];
        std::snprintf(text, sizeof text, "%s: Invalid number of arguments\n", command);
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, text);
    } else {
        Command_sendTypeMismatch(client, command);
    }
    return false;
}

void replyWith(TCP_Client* client, const char* path, auto addArgument) {
    OSC_Message* reply = replyMessage(path);
    if (reply != nullptr && addArgument(reply) == 0) TCP_Client_sendOSCMessage(client, reply);
}

}  // namespace

bool Command_requireCompiledEngine(TCP_Client* client, const CsoundInstance* instance, const char* notInitializedText) {
    if (CsoundInstance_isInitialized(instance) != 0) return true;
    Tamberlo_sendError(client, ERROR_INSTANCE_UNAVAILABLE, notInitializedText);
    return false;
}

bool Command_readInt(const OSC_Arguments* arguments, int32_t index, TCP_Client* client, const char* command,
                     int32_t* value) {
    return readArgument(arguments, index, client, command, value, OSC_Arguments_int);
}

bool Command_readFloat(const OSC_Arguments* arguments, int32_t index, TCP_Client* client, const char* command,
                       float* value) {
    return readArgument(arguments, index, client, command, value, OSC_Arguments_float);
}

bool Command_readString(const OSC_Arguments* arguments, int32_t index, TCP_Client* client, const char* command,
                        const char** value) {
    return readArgument(arguments, index, client, command, value, OSC_Arguments_string);
}

void Command_replyInt(TCP_Client* client, const char* path, int32_t value) {
    replyWith(client, path, [value](OSC_Message* reply) { return OSC_Message_addIntArgument(reply, value); });
}

void Command_replyFloat(TCP_Client* client, const char* path, float value) {
    replyWith(client, path, [value](OSC_Message* reply) { return OSC_Message_addFloatArgument(reply, value); });
}
