// Files a client names are opened by the server (and by Csound inside it)
// with calls that wait: a FIFO blocks in open until a writer comes, a device
// such as /dev/zero never ends, a directory is not text at all. Only regular
// files are accepted; the check itself never waits.
#pragma once

#include <cstddef>

// 0 when `path` names a regular file that can be opened for reading;
// otherwise -1 with a one-line reason (no line end) in `reason`, such as
// "/dev/zero is a character device, not a regular file" or
// "cannot open missing.orc: No such file or directory". `reason` may be null
// when the caller needs no text.
//
// The path is opened without following it into a wait (non-blocking, no
// controlling terminal) and judged by fstat of what was opened. A file that
// is replaced between this check and the compile is not caught here; the
// compile trial bounds what it can do then.
int RegularFile_check(const char* path, char* reason, size_t reasonSize);
