#include "support/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/RealtimeLog.h"

// Through the log's slots, one slot a line, so that a text of several lines
// (an engine's command line with -debug) is not cut at the first slot's end.
void output(int /*level*/, const char* format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length <= 0) return;
    const char* line = text;
    while (*line != '\0') {
        const char* end = std::strchr(line, '\n');
        const int lineLength = end == nullptr ? static_cast<int>(std::strlen(line)) : static_cast<int>(end - line);
        RealtimeLog_print("%.*s\n", lineLength, line);
        line += lineLength + (end == nullptr ? 0 : 1);
    }
}
