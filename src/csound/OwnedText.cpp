#include "csound/OwnedText.h"

#include <cstdlib>
#include <cstring>

#include "support/output.h"

int OwnedText_replace(char** stored, const char* text) {
    if (text == nullptr) text = "";
    // strnlen keeps a client's oversized text from being scanned to its end.
    size_t length = strnlen(text, OWNED_TEXT_LIMIT + 1);
    if (length > static_cast<size_t>(OWNED_TEXT_LIMIT)) return -1;
    // A fresh block rather than realloc: `text` may point into the old one.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        output(1, "out of memory\n");
        return -1;
    }
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    std::free(*stored);
    *stored = copy;
    return 0;
}

const char* OwnedText_view(const char* stored) {
    return stored == nullptr ? "" : stored;
}

void OwnedText_release(char** stored) {
    std::free(*stored);
    *stored = nullptr;
}
