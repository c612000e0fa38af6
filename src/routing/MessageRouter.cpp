#include "routing/MessageRouter.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <csound.h>

#include "audio/AudioIO.h"
#include "csound/CsoundInstance.h"
#include "csound/CsoundInstances.h"
#include "net/ClientNotifications.h"
#include "net/TCP_Client.h"
#include "net/TCP_Client_List.h"
#include "net/TCP_Clients.h"
#include "net/TCP_Server.h"
#include "osc/PathComponents.h"
#include "routing/EventCommands.h"
#include "routing/SequencerCommands.h"
#include "routing/SetupCommands.h"
#include "shell/Tamberlo.h"
#include "support/RWLock.h"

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

void logMessage(TCP_Client* client, OSC_Message* message) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const char* types = OSC_Message_types(message);
    std::printf("<%ld.%ld> %s[%d]:%s (%s) ", static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec),
                TCP_Client_ipv4Address(client), TCP_Client_socket(client), OSC_Message_path(message),
                types[0] == ',' ? types + 1 : types);
    OSC_Message_displayArguments(message);
    std::putchar('\n');
    std::fflush(stdout);
}

void setSampleRate(CsoundInstances* registry, const OSC_Arguments* arguments, TCP_Client* client) {
    if (arguments->count < 1) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "set_sample_rate: Invalid number of arguments\n");
        return;
    }
    int32_t rate = 0;
    if (Command_readInt(arguments, 0, client, "set_sample_rate", &rate)) CsoundInstances_setSampleRate(registry, rate);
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
    OSC_Message_addIntArgument(reply, Tamberlo_sampleRate(server));
    OSC_Message_addIntArgument(reply, Tamberlo_periodSize(server));
    OSC_Message_addIntArgument(reply, status->periodsMissed.load(std::memory_order_relaxed));
    OSC_Message_addIntArgument(reply, 0);  // bundles executed late: no timed bundles yet
    OSC_Message_addIntArgument(reply, status->unreclaimed.load(std::memory_order_relaxed));
    TCP_Client_sendOSCMessage(client, reply);
}

void shutdownServer(Tamberlo* server) {
    TCP_Client_holdSends(false);  // what was answered leaves before the wait
    CsoundInstances_shutdown(Tamberlo_getCsoundInstances(server));
    sleep(1);
    TCP_Server_stop(Tamberlo_getTCPServer(server));
}

void routeToInstance(Tamberlo* server, PathComponents* components, const OSC_Arguments* arguments,
                     TCP_Client* client) {
    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    firstComponentName[0] = '\0';
    PathComponents_currentComponent(components, firstComponentName, sizeof firstComponentName);
    CsoundInstance* instance = CsoundInstances_instanceWithName(registry, firstComponentName);
    if (instance == nullptr) {
        if (firstComponentName[0] != '\0') {
            std::printf("No instance with name : %s\n", firstComponentName);
            Tamberlo_sendError(client, ERROR_INSTANCE_UNAVAILABLE, "invalid instance name\n");
        } else {
            Tamberlo_sendError(client, ERROR_INSTANCE_UNAVAILABLE, "you must specify an instance name\n");
        }
        return;
    }
    PathComponents_nextComponent(components);
    if (PathComponents_isEqualToCurrentComponent(components, "shutdown")) {
        CsoundInstances_shutdownInstance(registry, instance);
        return;
    }
    genericHandler(components, arguments, client, instance);
}

// Queries answered from the engine; "no engine" cannot happen for a created
// instance, but a missing one is still answered as the protocol says.
CSOUND* engineOrError(CsoundInstance* instance, TCP_Client* client, const char* notInitializedText) {
    CSOUND* engine = CsoundInstance_csound(instance);
    if (engine == nullptr) Tamberlo_sendError(client, ERROR_INSTANCE_UNAVAILABLE, notInitializedText);
    return engine;
}

void currentTime(PathComponents*, const OSC_Arguments*, TCP_Client* client, CsoundInstance* instance) {
    if (CSOUND* engine = engineOrError(instance, client, "current_time: instance not initialized\n")) {
        Command_replyFloat(client, "/current_time", static_cast<float>(csoundGetScoreTime(engine)));
    }
}

void sampleRate(PathComponents*, const OSC_Arguments*, TCP_Client* client, CsoundInstance* instance) {
    if (CSOUND* engine = engineOrError(instance, client, "sample_rate: instance not initialized\n")) {
        Command_replyFloat(client, "/sample_rate", static_cast<float>(csoundGetSr(engine)));
    }
}

void controlRate(PathComponents*, const OSC_Arguments*, TCP_Client* client, CsoundInstance* instance) {
    if (CSOUND* engine = engineOrError(instance, client, "control_rate: instance not initialized\n")) {
        Command_replyFloat(client, "/control_rate", static_cast<float>(csoundGetKr(engine)));
    }
}

void ksmps(PathComponents*, const OSC_Arguments*, TCP_Client* client, CsoundInstance* instance) {
    if (CSOUND* engine = engineOrError(instance, client, "ksmps: instance not initialized\n")) {
        Command_replyInt(client, "/ksmps", static_cast<int32_t>(csoundGetKsmps(engine)));
    }
}

void tableSize(PathComponents*, const OSC_Arguments* arguments, TCP_Client* client, CsoundInstance* instance) {
    if (arguments->count < 1) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "time: Invalid number of arguments\n");
        return;
    }
    int32_t table = 0;
    if (!Command_readInt(arguments, 0, client, "table_size", &table)) return;
    CSOUND* engine = engineOrError(instance, client, "table_size: instance not initialized\n");
    if (engine == nullptr) return;
    // Tables can be made and replaced while a period runs.
    RWLock* lock = CsoundInstance_getRWLock(instance);
    RWLock_writeLock(lock);
    const int32_t length = csoundTableLength(engine, table);
    RWLock_writeUnlock(lock);
    Command_replyInt(client, "/table_size", length);
}

void perform(PathComponents*, const OSC_Arguments*, TCP_Client*, CsoundInstance* instance) {
    CsoundInstance_setPaused(instance, 0);
    CsoundInstance_setIsPerforming(instance, 1);
}

void stop(PathComponents*, const OSC_Arguments*, TCP_Client*, CsoundInstance* instance) {
    CsoundInstance_setIsPerforming(instance, 0);
}

void pause(PathComponents*, const OSC_Arguments*, TCP_Client*, CsoundInstance* instance) {
    CsoundInstance_setPaused(instance, 1);
}

void rewind(PathComponents*, const OSC_Arguments*, TCP_Client*, CsoundInstance* instance) {
    RWLock* lock = CsoundInstance_getRWLock(instance);
    RWLock_writeLock(lock);
    CsoundInstance_rewind(instance);
    RWLock_writeUnlock(lock);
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
    {"stop", stop},
    {"pause", pause},
    {"sample_rate", sampleRate},
    {"control_rate", controlRate},
    {"ksmps", ksmps},
    {"rewind", rewind},
    {"table_size", tableSize},
};

}  // namespace

int messageRouter(TCP_Client* client, OSC_Message* message, void* userData) {
    auto* server = static_cast<Tamberlo*>(userData);
    if (Tamberlo_debugMode(server) > 0) logMessage(client, message);

    OSC_Message_parsePath(message);
    PathComponents* components = OSC_Message_pathComponents(message);
    PathComponents_resetComponentIterator(components);
    PathComponents_nextComponent(components);
    const OSC_Arguments arguments = OSC_Message_argumentView(message);

    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    if (PathComponents_isEqualToCurrentComponent(components, "new")) {
        createNewInstance(registry, components, &arguments, client);
    } else if (PathComponents_isEqualToCurrentComponent(components, "set_sample_rate")) {
        setSampleRate(registry, &arguments, client);
    } else if (PathComponents_isEqualToCurrentComponent(components, "shutdown")) {
        shutdownServer(server);
    } else if (PathComponents_isEqualToCurrentComponent(components, "status")) {
        reportStatus(server, client);
    } else {
        routeToInstance(server, components, &arguments, client);
    }
    return 0;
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
    CsoundInstance* instance = CsoundInstance_init(name, CsoundInstances_periodSize(registry));
    if (instance == nullptr) {
        Tamberlo_sendError(client, ERROR_INSTANCE_NOT_CREATED, "Error creating instance");
        std::puts("Error creating new instance");
        return;
    }
    TCP_Client_List_add(CsoundInstance_clientList(instance), client);
    CsoundInstances_addInstance(registry, instance);
    std::printf("Successfully created instance: (%08x) %s\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(instance)), name);
}

void genericHandler(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                    CsoundInstance* instance) {
    for (const auto& command : kInstanceCommands) {
        if (PathComponents_isEqualToCurrentComponent(components, command.word.data())) {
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
    ClientNotifications_setLastTimeNotification(notifications, 0.0f);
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
