#include "support/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

}  // namespace

int RegularFile_check(const char* path, char* reason, size_t reasonSize) {
    char ignored[8];
    if (reason == nullptr) {
        reason = ignored;
        reasonSize = sizeof ignored;
    }
    if (path == nullptr || path[0] == '\0') {
        snprintf(reason, reasonSize, "no file name given");
        return -1;
    }
    // Looked at before it is opened: opening some devices does something
    // (a tape rewinds, a modem line hangs up).
    struct stat named {};
    if (stat(path, &named) == 0 && !S_ISREG(named.st_mode)) {
        snprintf(reason, reasonSize, "%.900s is %s, not a regular file", path, kindOf(named.st_mode));
        return -1;
    }
    // Then opened and judged by what was opened, in case the name changed in
    // between. O_NONBLOCK: a FIFO opened for reading returns at once instead
    // of waiting for a writer. Nothing is ever read through this descriptor.
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        snprintf(reason, reasonSize, "cannot open %.900s: %s", path, strerror(errno));
        return -1;
    }
    struct stat status {};
    const int statResult = fstat(descriptor, &status);
    const int statError = errno;
    close(descriptor);
    if (statResult != 0) {
        snprintf(reason, reasonSize, "cannot examine %.900s: %s", path, strerror(statError));
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        snprintf(reason, reasonSize, "%.900s is %s, not a regular file", path, kindOf(status.st_mode));
        return -1;
    }
    if (reasonSize > 0) reason[0] = '\0';
    return 0;
}
