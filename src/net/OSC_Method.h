// One method registered with the TCP server: called with every decoded
// message, in registration order.
#pragma once

struct TCP_Client;
struct OSC_Message;

using OSC_MethodHandler = int (*)(TCP_Client* client, OSC_Message* message, void* userData);

struct OSC_Method {
    // Given at registration and never consulted: every method receives
    // every message.
    const void* match1;
    const void* match2;
    OSC_MethodHandler handler;
    void* userData;
    OSC_Method* next;
};

// Null when out of memory.
OSC_Method* OSC_Method_init(const void* match1, const void* match2, OSC_MethodHandler handler, void* userData);
// Releases this entry and every entry after it.
void OSC_Method_destroyList(OSC_Method* first);
void OSC_Method_destroy(OSC_Method* method);
// Calls the handler (its result is not used).
void OSC_Method_invoke(const OSC_Method* method, TCP_Client* client, OSC_Message* message);
OSC_Method* OSC_Method_next(const OSC_Method* method);
