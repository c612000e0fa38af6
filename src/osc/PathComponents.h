// An OSC address split at its "/" characters, with a cursor that the router
// and each command handler move forward as they consume one component.
// Components point into the split text, which must stay unchanged while they
// are in use.
#pragma once

#include <cstdint>

struct PathComponent {
    const char* start;  // first character after the "/" that opens it
    int32_t length;     // characters up to the next "/" or the end; may be 0
    PathComponent* next;
};

struct PathComponents {
    int32_t count;
    PathComponent* first;
    PathComponent* cursor;  // null: before the first component
    const char* text;       // not owned
    int32_t textLength;
};

// Null when memory cannot be obtained.
PathComponents* PathComponents_init();
void PathComponents_reset(PathComponents* components);
void PathComponents_destroy(PathComponents* components);

// Splits `text` and returns the number of components; components left from an
// earlier split are released first. Returns -1 (with no component) when
// memory for a component cannot be obtained.
int32_t PathComponents_parse(PathComponents* components, const char* text);
int32_t PathComponents_count(const PathComponents* components);

void PathComponents_resetComponentIterator(PathComponents* components);
// 1 after moving to the next component; 0 when there is none, the cursor
// staying on the last component.
int PathComponents_nextComponent(PathComponents* components);
// Whole-component, case-sensitive match against the current component.
int PathComponents_isEqualToCurrentComponent(const PathComponents* components, const char* name);
// Copies the current component into `buffer` as a zero-terminated text, cut
// short to bufferSize - 1 characters; writes nothing when there is no current
// component or no room for the terminator.
void PathComponents_currentComponent(const PathComponents* components, char* buffer, int32_t bufferSize);
