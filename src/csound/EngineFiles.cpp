#include "csound/EngineFiles.h"

#include <dlfcn.h>

#include <atomic>

#include "support/Mutex.h"

// The engine's function table is Csound's internal structure, which a
// plugin's header shows. Included last: its macros (_CR, Str) break
// standard headers that come after it.
#include <csdl.h>

namespace {

using FileOpener = void* (*)(CSOUND*, void*, int, const char*, void*, const char*, int, int);

// Csound's own opener, the same for every engine; taken from the first.
std::atomic<FileOpener> csoundsOpener{nullptr};

// The compiles under way, each with its engine. Engines that perform open
// files too (an instrument's samples as it starts): with no compile under
// way they pass without the lock.
Mutex watchesMutex;
EngineFilesWatch* watches TS_GUARDED_BY(watchesMutex) = nullptr;
std::atomic<int32_t> watchCount{0};
constexpr const char* UNREADABLE_REASON = "the server could not read the file whole to check its option block";

bool isExported(void* entry, const char* name) {
    void* exported = dlsym(RTLD_DEFAULT, name);
    return exported != nullptr && exported == entry;
}

bool inSameObject(void* one, void* other) {
    Dl_info first{};
    Dl_info second{};
    return dladdr(one, &first) != 0 && dladdr(other, &second) != 0 && first.dli_fbase == second.dli_fbase;
}

// Entries before and after the opener hold the exported functions they
// should, and the opener lies in the library itself: the table is laid out
// as the headers say, so writing the opener's entry writes nothing else.
bool tableAsExpected(CSOUND* csound) {
    void* getEnv = reinterpret_cast<void*>(csound->GetEnv);
    return isExported(getEnv, "csoundGetEnv") &&
           isExported(reinterpret_cast<void*>(csound->CreateThread), "csoundCreateThread") &&
           isExported(reinterpret_cast<void*>(csound->GetLibrarySymbol), "csoundGetLibrarySymbol") &&
           inSameObject(reinterpret_cast<void*>(csound->FileOpen2), getEnv);
}

// The watch of the engine's compile, if one is under way. Only the thread
// that compiles the engine opens its files meanwhile, and it ends the watch
// itself: the watch outlives every use made of it here.
EngineFilesWatch* watchOf(CSOUND* csound) {
    if (watchCount.load(std::memory_order_acquire) == 0) return nullptr;
    MutexHold hold(watchesMutex);
    for (EngineFilesWatch* watch = watches; watch != nullptr; watch = watch->next) {
        if (watch->csound == csound) return watch;
    }
    return nullptr;
}

// What Csound's own opener leaves in the handle when it opens nothing: its
// callers look at the handle, not at the result.
void* openNothing(void* handle, int type) {
    if (type >= CSFILE_STD) {
        *static_cast<void**>(handle) = nullptr;
    } else {
        *static_cast<int*>(handle) = -1;
    }
    return nullptr;
}

// Reads what the engine opened, whole, as the engine would (also a device
// that never ends: the compile trial's limits end that), checks it and puts
// the text read in place of the file, so that the engine reads exactly what
// was checked; or closes the file and tells the engine it could not be
// opened.
void* keepCheckedText(CSOUND* csound, EngineFilesWatch* watch, FILE** stream, void* file) {
    size_t size = 0;
    char* text = EngineOptions_readWhole(*stream, &size);
    FILE* kept = text != nullptr ? fmemopen(text, size, "r") : nullptr;
    if (kept == nullptr) {
        snprintf(watch->refusal.option, sizeof watch->refusal.option, "<CsOptions>");
        watch->refusal.reason = UNREADABLE_REASON;
    } else if (EngineOptions_checkCsdText(text, size, &watch->refusal) == 0) {
        watch->text = text;
        watch->stream = kept;
        *stream = kept;
        return file;
    }
    watch->refused = 1;
    if (kept != nullptr) fclose(kept);
    delete[] text;
    csound->FileClose(csound, file);
    return openNothing(stream, CSFILE_STD);
}

bool isOrchestraRead(int type, void* mode, int fileType) {
    return type == CSFILE_STD && fileType == CSFTYPE_ORC_INCLUDE && mode != nullptr &&
           static_cast<const char*>(mode)[0] == 'r';
}

void* openForEngine(CSOUND* csound, void* handle, int type, const char* name, void* mode, const char* searchPath,
                    int fileType, int temporary) {
    // $CSOUND6RC, $HOME/.csound6rc, ./.csound6rc and -@ files alike.
    if (fileType == CSFTYPE_OPTIONS) return openNothing(handle, type);
    EngineFilesWatch* watch = watchOf(csound);
    // Csound tries a file it could not open again, elsewhere and as it is:
    // after a refusal, the compile opens nothing more.
    if (watch != nullptr && watch->refused != 0) return openNothing(handle, type);
    void* file = csoundsOpener.load()(csound, handle, type, name, mode, searchPath, fileType, temporary);
    if (file == nullptr || !isOrchestraRead(type, mode, fileType)) return file;
    if (watch == nullptr || watch->taken != 0) return file;
    watch->taken = 1;
    return keepCheckedText(csound, watch, static_cast<FILE**>(handle), file);
}

}  // namespace

bool EngineFiles_guard(CSOUND* csound) {
    if (csound == nullptr) return false;
    if (csound->FileOpen2 == openForEngine) return true;
    if (!tableAsExpected(csound)) return false;
    FileOpener expected = nullptr;
    if (!csoundsOpener.compare_exchange_strong(expected, csound->FileOpen2) && expected != csound->FileOpen2) {
        return false;
    }
    csound->FileOpen2 = openForEngine;
    return true;
}

void EngineFiles_watch(CSOUND* csound, EngineFilesWatch* watch) {
    *watch = EngineFilesWatch{};
    watch->csound = csound;
    MutexHold hold(watchesMutex);
    watch->next = watches;
    watches = watch;
    watchCount.fetch_add(1, std::memory_order_release);
}

bool EngineFiles_endWatch(EngineFilesWatch* watch) {
    {
        MutexHold hold(watchesMutex);
        EngineFilesWatch** link = &watches;
        while (*link != nullptr && *link != watch) link = &(*link)->next;
        if (*link != nullptr) {
            *link = watch->next;
            watchCount.fetch_sub(1, std::memory_order_release);
        }
    }
    if (watch->stream != nullptr) fclose(watch->stream);
    delete[] watch->text;
    watch->stream = nullptr;
    watch->text = nullptr;
    return watch->refused != 0;
}
