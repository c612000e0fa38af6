#include "support/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/RealtimeLog.h"

// Through the log's slots: a text that fits one slot goes whole, so that
// its lines stay together; a longer one (an engine's long command line with
// -debug) goes a slot a line rather than be cut at the first slot's end.
void output(int /*level*/, const char* format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length <= 0) return;
    if (length < REALTIME_LOG_LINE_SIZE) {
        RealtimeLog_print("%s", text);
        return;
    }
    const char* line = text;
    while (*line != '\0') {
        const char* end = std::strchr(line, '\n');
        const int lineLength = end == nullptr ? static_cast<int>(std::strlen(line)) : static_cast<int>(end - line);
        RealtimeLog_print("%.*s\n", lineLength, line);
        line += lineLength + (end == nullptr ? 0 : 1);
    }
}
