// Texts that the instance records own (file names, reference names): heap
// copies of at most 1023 characters, resized to fit each new value. A null
// pointer stands for the empty text until something is stored.
#pragma once

#include <cstdint>

constexpr int32_t OWNED_TEXT_LIMIT = 1023;  // characters, terminating zero excluded

// Replaces *stored with a copy of `text` (null counts as empty). A text longer
// than the limit is ignored without a message; when memory cannot be had,
// "out of memory" is printed. In both cases the stored text stays and -1 is
// returned; 0 when the copy was stored.
int OwnedText_replace(char** stored, const char* text);

// The stored text, "" when nothing has been stored.
const char* OwnedText_view(const char* stored);

void OwnedText_release(char** stored);
