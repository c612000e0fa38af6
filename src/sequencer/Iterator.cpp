/*
 * Walks a linked sequence through a step function the caller supplies, until the cursor meets an
 * end marker that nothing here changes after creation. Elements are only pointed to, neither owned
 * nor read.
 */
#include "sequencer/Iterator.h"

#include <new>

#include "support/output.h"

Iterator* Iterator_init() {
    // The empty braces null every field, so object equals end and a new cursor already counts as
    // finished.
    auto* iterator = new (std::nothrow) Iterator{};
    if (iterator == nullptr) output(1, "out of memory\n");
    return iterator;
}

void Iterator_destroy(Iterator* iterator) {
    delete iterator;
}

// Leaves the cursor where it is; Iterator_begin must follow to move it there.
void Iterator_setBegin(Iterator* iterator, void* begin) {
    iterator->begin = begin;
}

void Iterator_begin(Iterator* iterator) {
    iterator->object = iterator->begin;
}

void Iterator_setNext(Iterator* iterator, IteratorNextFunction nextFunction) {
    iterator->nextFunction = nextFunction;
}

void Iterator_next(Iterator* iterator) {
    if (Iterator_isEnd(iterator)) return;
    // Without a step function the cursor could never leave its element, and a
    // caller walking to the end would never get there.
    if (iterator->nextFunction == nullptr) {
        iterator->object = iterator->end;
        return;
    }
    void* following = iterator->nextFunction(iterator->object);
    iterator->object = following == nullptr ? iterator->end : following;
}

// With a null begin, a cursor at the end is at the beginning too.
bool Iterator_isBegin(const Iterator* iterator) {
    return iterator->object == iterator->begin;
}

bool Iterator_isEnd(const Iterator* iterator) {
    return iterator->object == iterator->end;
}

void Iterator_setObject(Iterator* iterator, void* object) {
    iterator->object = object;
}

void* Iterator_object(const Iterator* iterator) {
    return iterator->object;
}
