/*
 * Splits an OSC address into a singly linked list of components and walks it with a single cursor.
 * A parse releases the earlier list, then lets each "/" close the component before it and open the
 * next. The cursor begins before the first component, so a caller advances once before it compares
 * or copies. Both go by the stored length, since a component may end at a "/" instead of a
 * terminator.
 */
#include "osc/PathComponents.h"
#include "support/RealtimeLog.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Links a component after `last`, or as the first when `last` is null. Its length stays 0 until
// the parse finds where it ends. On failure the list and count are untouched.
PathComponent* appendComponent(PathComponents* components, PathComponent* last, const char* start) {
    PathComponent* component = new (std::nothrow) PathComponent{start, 0, nullptr};
    if (component == nullptr) return nullptr;
    if (last == nullptr) {
        components->first = component;
    } else {
        last->next = component;
    }
    components->count++;
    return component;
}

}  // namespace

PathComponents* PathComponents_init() {
    PathComponents* components = new (std::nothrow) PathComponents{0, nullptr, nullptr, nullptr, 0};
    if (components == nullptr) RealtimeLog_print("%s\n", "out of memory");
    return components;
}

void PathComponents_reset(PathComponents* components) {
    if (components == nullptr) return;
    PathComponent* component = components->first;
    while (component != nullptr) {
        // Read before the delete, which takes the link with it.
        PathComponent* next = component->next;
        delete component;
        component = next;
    }
    components->count = 0;
    components->first = nullptr;
    components->cursor = nullptr;
}

void PathComponents_destroy(PathComponents* components) {
    PathComponents_reset(components);
    delete components;
}

int32_t PathComponents_parse(PathComponents* components, const char* text) {
    if (components == nullptr) return 0;
    PathComponents_reset(components);
    if (text == nullptr) text = "";
    const int32_t length = static_cast<int32_t>(std::strlen(text));
    components->text = text;
    components->textLength = length;

    PathComponent* open = nullptr;
    // "/a//b" gives three components: "a" (2 - 1 = 1 character), an empty one (3 - 3 = 0) and "b"
    // (5 - 4 = 1, measured after the loop). Text ahead of the first "/" belongs to none.
    for (int32_t position = 0; position < length; position++) {
        if (text[position] != '/') continue;
        if (open != nullptr) {
            open->length = static_cast<int32_t>(text + position - open->start);
        }
        // A final "/" closes the last component and opens nothing.
        if (position == length - 1) {
            // Otherwise the step after the loop would measure it again: in "/a/", 3 - 1 = 2 would
            // take in the slash.
            open = nullptr;
            continue;
        }
        open = appendComponent(components, open, text + position + 1);
        if (open == nullptr) {
            RealtimeLog_print("%s\n", "out of memory");
            PathComponents_reset(components);
            return -1;
        }
    }
    if (open != nullptr) {
        open->length = static_cast<int32_t>(text + length - open->start);
    }
    return components->count;
}

int32_t PathComponents_count(const PathComponents* components) {
    return components == nullptr ? 0 : components->count;
}

void PathComponents_resetComponentIterator(PathComponents* components) {
    if (components != nullptr) components->cursor = nullptr;
}

int PathComponents_nextComponent(PathComponents* components) {
    if (components == nullptr) return 0;
    PathComponent* next = components->cursor == nullptr ? components->first : components->cursor->next;
    if (next == nullptr) return 0;
    components->cursor = next;
    return 1;
}

int PathComponents_isEqualToCurrentComponent(const PathComponents* components, const char* name) {
    if (components == nullptr || components->cursor == nullptr || name == nullptr) return 0;
    const PathComponent* current = components->cursor;
    // Lengths first: "event" must not match "event_string", and the memcmp then stays inside both
    // texts.
    if (std::strlen(name) != static_cast<size_t>(current->length)) return 0;
    return std::memcmp(current->start, name, static_cast<size_t>(current->length)) == 0 ? 1 : 0;
}

void PathComponents_currentComponent(const PathComponents* components, char* buffer, int32_t bufferSize) {
    if (components == nullptr || components->cursor == nullptr || buffer == nullptr || bufferSize <= 0) return;
    const PathComponent* current = components->cursor;
    // With bufferSize 4, "channel" (7) is cut to 3 characters and the terminator lands at index 3.
    const int32_t copied = current->length < bufferSize - 1 ? current->length : bufferSize - 1;
    std::memcpy(buffer, current->start, static_cast<size_t>(copied));
    buffer[copied] = '\0';
}
