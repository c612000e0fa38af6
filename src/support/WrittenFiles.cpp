#include "support/WrittenFiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "support/WorkLimits.h"

namespace {

std::mutex filesLock;
std::map<std::string, int64_t>* files = nullptr;  // name -> bytes counted; made on first use
int64_t bytesHeld = 0;

std::map<std::string, int64_t>& recorded() {
    // Never destroyed: a late removal at exit still finds it.
    if (files == nullptr) files = new std::map<std::string, int64_t>();
    return *files;
}

int64_t counted(size_t length) {
    const int64_t blocks = (static_cast<int64_t>(length) + WRITTEN_FILES_BLOCK - 1) / WRITTEN_FILES_BLOCK;
    return (blocks > 0 ? blocks : 1) * WRITTEN_FILES_BLOCK;
}

bool writeWhole(int descriptor, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Writes the text under a name made for the purpose (O_CREAT | O_EXCL: it
// cannot be a link or anybody's file), then renames it over `name`: rename
// replaces a link itself, never what it points to.
bool writeAndRename(const char* name, const char* text, size_t length) {
    // A short name of its own, so that a final name of 255 characters
    // still has a temporary one; the directory is the final name's.
    std::string temporary = ".tamberlo-written-XXXXXX";
    const int descriptor = mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) return false;
    const bool written = writeWhole(descriptor, text, length);
    const bool closed = close(descriptor) == 0;
    if (written && closed && rename(temporary.c_str(), name) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

}  // namespace

int WrittenFiles_write(const char* name, const char* text, size_t length) {
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) return WRITTEN_FILES_FAILED;
    std::lock_guard<std::mutex> guard(filesLock);
    auto& table = recorded();
    const auto found = table.find(name);
    const int64_t previous = found != table.end() ? found->second : 0;
    const int64_t needed = counted(length);
    if (bytesHeld - previous + needed > WorkLimits_diskBytes()) return WRITTEN_FILES_FULL;
    if (!writeAndRename(name, text, length)) return WRITTEN_FILES_FAILED;
    table[name] = needed;
    bytesHeld += needed - previous;
    return WRITTEN_FILES_OK;
}

bool WrittenFiles_remove(const char* name) {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> guard(filesLock);
    auto& table = recorded();
    const auto found = table.find(name);
    if (found == table.end()) return false;
    unlink(name);
    bytesHeld -= found->second;
    table.erase(found);
    return true;
}

bool WrittenFiles_isOwn(const char* name) {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> guard(filesLock);
    return recorded().count(name) != 0;
}

int64_t WrittenFiles_bytesHeld() {
    std::lock_guard<std::mutex> guard(filesLock);
    return bytesHeld;
}

int32_t WrittenFiles_count() {
    std::lock_guard<std::mutex> guard(filesLock);
    return static_cast<int32_t>(recorded().size());
}

void WrittenFiles_removeAll() {
    std::lock_guard<std::mutex> guard(filesLock);
    for (const auto& [name, bytes] : recorded()) unlink(name.c_str());
    recorded().clear();
    bytesHeld = 0;
}
