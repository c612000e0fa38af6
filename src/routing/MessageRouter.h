// The OSC address space: the one method the TCP server calls for every
// decoded message, the server-wide commands and the instance commands, and
// the helpers every command handler shares.
#pragma once

#include <cstdint>
#include <string_view>

#include "csound/CsoundInstance.h"
#include "osc/OSC_Message.h"
#include "support/ThreadSafety.h"

struct CsoundInstance;
struct CsoundInstances;
struct PathComponents;
struct TCP_Client;

constexpr int32_t ROUTER_NAME_SIZE = 64;
constexpr int32_t INSTANCE_NAME_LIMIT = 32;

// Names "/new" refuses (with ERROR_FILE_NOT_CREATED and this text): the
// empty name, one containing "/", and the server's own command words, none
// of which an instance command could ever address.
constexpr const char* ROUTER_UNUSABLE_NAME_TEXT =
    "name of instance cannot be used (empty, a server command or containing \"/\")\n";
bool Router_isUsableInstanceName(std::string_view name);

// Every handler below /<instance>/ receives the path with its cursor on the
// handler's own word, the decoded arguments, the sender and the instance.
// It runs with the instance's write side held (TS_REQUIRES(instance->lock)
// on each): the router takes it and calls the handler through this pointer
// type, which the analysis cannot follow; within a handler it is checked.
using CommandHandler = void (*)(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                                CsoundInstance* instance);

struct Tamberlo;

int messageRouter(TCP_Client* client, OSC_Message* message, void* server);
// Makes the router the network loop's companion for this server: commands
// for a busy instance wait instead of the network thread, and compiles run
// off it. Before TCP_Server_start; 0, or -1 when memory fails or another
// server is attached. Commands to an instance are carried out with the
// instance's write side held.
int MessageRouter_attach(Tamberlo* server);
void MessageRouter_detach();
// For the initialize command: starts the compile on a thread of its own.
// Returns ROUTER_COMPILE_STARTED; ROUTER_COMPILE_IN_PLACE when the router
// is not attached (the caller compiles in place); ROUTER_COMPILE_REFUSED
// when no thread or memory could be had (the caller answers a failure: the
// network thread never compiles for an attached router).
constexpr int ROUTER_COMPILE_STARTED = 0;
constexpr int ROUTER_COMPILE_IN_PLACE = 1;
constexpr int ROUTER_COMPILE_REFUSED = 2;
int Router_compileInBackground(CsoundInstance* instance, TCP_Client* client);
void createNewInstance(CsoundInstances* registry, PathComponents* components, const OSC_Arguments* arguments,
                       TCP_Client* client);
void genericHandler(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                    CsoundInstance* instance) TS_REQUIRES(instance->lock);
void registerNotification(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                          CsoundInstance* instance) TS_REQUIRES(instance->lock);
void unregisterNotification(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                            CsoundInstance* instance) TS_REQUIRES(instance->lock);

// Typed reads for handlers. Each returns true with the value, or answers the
// sender with ERROR_INVALID_ARGUMENTS and "<command>: Invalid argument type\n"
// (or the given count error text when the argument is missing) and returns
// false.
bool Command_readInt(const OSC_Arguments* arguments, int32_t index, TCP_Client* client, const char* command,
                     int32_t* value);
bool Command_readFloat(const OSC_Arguments* arguments, int32_t index, TCP_Client* client, const char* command,
                       float* value);
bool Command_readString(const OSC_Arguments* arguments, int32_t index, TCP_Client* client, const char* command,
                        const char** value);
void Command_sendTypeMismatch(TCP_Client* client, const char* command);
// True when the instance's engine is compiled; otherwise answers code 3
// with the text. An engine exists from the instance's creation, but until a
// compile has succeeded it holds only Csound's defaults, not the
// orchestra's: queries, events, MIDI and channel values need a compiled one.
bool Command_requireCompiledEngine(TCP_Client* client, const CsoundInstance* instance, const char* notInitializedText);

// While a message of a scheduled bundle is carried out: the device frame its
// time tag falls on (score events are placed on it); -1 for any other message.
int64_t Router_scheduledFrame();

// Replies to the sender alone; a message that cannot be built is not sent.
void Command_replyInt(TCP_Client* client, const char* path, int32_t value);
void Command_replyFloat(TCP_Client* client, const char* path, float value);
