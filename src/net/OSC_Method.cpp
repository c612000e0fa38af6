/*
 * Creates, runs and frees the entries of a singly linked handler list. A new entry has a null
 * next, and linking it is left to the code that holds the list.
 */
#include "net/OSC_Method.h"
#include "support/RealtimeLog.h"

#include <cstdio>
#include <new>

OSC_Method* OSC_Method_init(const void* match1, const void* match2, OSC_MethodHandler handler, void* userData) {
    auto* method = new (std::nothrow) OSC_Method{match1, match2, handler, userData, nullptr};
    if (method == nullptr) RealtimeLog_print("%s\n", "OSC_Method: out of memory");
    return method;
}

void OSC_Method_destroyList(OSC_Method* first) {
    while (first != nullptr) {
        // Read before the entry is freed.
        OSC_Method* next = first->next;
        OSC_Method_destroy(first);
        first = next;
    }
}

// Frees the entry alone; userData is not touched.
void OSC_Method_destroy(OSC_Method* method) { delete method; }

void OSC_Method_invoke(const OSC_Method* method, TCP_Client* client, OSC_Message* message) {
    if (method->handler != nullptr) method->handler(client, message, method->userData);
}

OSC_Method* OSC_Method_next(const OSC_Method* method) { return method->next; }
