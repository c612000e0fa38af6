// A cursor over a singly stepped sequence; a track uses one as its play
// cursor. The end marker is the null element.
#pragma once

using IteratorNextFunction = void* (*)(void* element);

struct Iterator {
    void* object;  // the designated element, or the end marker
    void* begin;   // the element regarded as the first
    void* end;     // the end marker: null
    IteratorNextFunction nextFunction;
};

// object and begin both the end marker, no step function. Null when memory
// cannot be had.
Iterator* Iterator_init();
void Iterator_destroy(Iterator* iterator);

void Iterator_setBegin(Iterator* iterator, void* begin);
// Moves the cursor to `begin`.
void Iterator_begin(Iterator* iterator);
void Iterator_setNext(Iterator* iterator, IteratorNextFunction nextFunction);
// One step; a null result (or a missing step function) is the end marker.
// Stays put at the end marker.
void Iterator_next(Iterator* iterator);
bool Iterator_isBegin(const Iterator* iterator);
bool Iterator_isEnd(const Iterator* iterator);
void Iterator_setObject(Iterator* iterator, void* object);
void* Iterator_object(const Iterator* iterator);
