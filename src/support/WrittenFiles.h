// The files the server writes for its clients (orchestra and score texts)
// and the room they take on disk. Every such file is written whole under a
// fresh name that cannot already exist (so no link or file planted by
// someone else is ever followed or written through) and then renamed over
// its final name in one step, so a reader sees the old text or the new one.
// The server deletes only files it has recorded here, and all of them when
// it stops.
//
// The total is bounded by WorkLimits_diskBytes(); each file counts at least
// one block of 4 KiB, so empty files cannot pile up without bound either.
// Any thread; calls are serialized inside.
#pragma once

#include <cstddef>
#include <cstdint>

enum WrittenFilesResult : int {
    WRITTEN_FILES_OK = 0,
    WRITTEN_FILES_FAILED = -1,  // the file could not be created, written or renamed
    WRITTEN_FILES_FULL = -2,    // the disk limit would be passed: nothing was written
};

constexpr int64_t WRITTEN_FILES_BLOCK = 4096;

// Writes `length` bytes of `text` to `name`, a name in the working directory
// (no "/"), replacing what was there, and records it as the server's.
// Replacing one of the server's own files counts only the difference.
int WrittenFiles_write(const char* name, const char* text, size_t length);
// Deletes `name` when the server wrote it (and forgets it); a file the server
// did not write is left alone. Returns true when a file was deleted.
bool WrittenFiles_remove(const char* name);
bool WrittenFiles_isOwn(const char* name);
// What the recorded files count against the limit, in bytes.
int64_t WrittenFiles_bytesHeld();
int32_t WrittenFiles_count();
// Deletes every recorded file (at shutdown).
void WrittenFiles_removeAll();
