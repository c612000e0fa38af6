// The server's log function. Every diagnostic goes to standard output; the
// level is kept in the signature for callers that grade their messages, but
// nothing filters on it.
#pragma once

void output(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
