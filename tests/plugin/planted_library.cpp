// A library that leaves a trace when it is loaded: its initialiser creates
// "<the library's own path>.loaded". Tests put copies of it wherever an
// engine could be made to load code from, and look for the trace.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

__attribute__((constructor)) void markLoaded() {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&markLoaded), &self) == 0 || self.dli_fname == nullptr) return;
    char marker[4096];
    std::snprintf(marker, sizeof marker, "%s.loaded", self.dli_fname);
    const int descriptor = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor >= 0) close(descriptor);
}

}  // namespace
