#include "support/output.h"

#include <cstdarg>
#include <cstdio>

void output(int /*level*/, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}
