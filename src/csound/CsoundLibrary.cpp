#include "csound/CsoundLibrary.h"

#include <csound.h>
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/RealtimeLog.h"

namespace {

constexpr const char* OMITTED_LIBRARIES_VARIABLE = "CS_OMIT_LIBS";
// Csound's driver modules on Linux, as CS_OMIT_LIBS names them (file names
// without ".so"): real-time audio through ALSA, JACK, PortAudio and
// PulseAudio, MIDI through PortMidi and over the network (ipMIDI). And the
// DSSI and LADSPA host: its dssiinit loads whatever shared library an
// orchestra names by its path, one the orchestra wrote itself included,
// which would run a client's own code inside the server.
constexpr const char* DRIVER_MODULES = "librtalsa,librtjack,librtpa,librtpulse,libpmidi,libipmidi,libdssi4cs";

// The operator's list, if any, then the drivers: Csound skips every name on
// it. A list that already ends in the drivers' was inherited from a process
// that prepared the library too (a test starting the server). Without memory
// for both lists, the drivers' alone, since loading them is what would run
// the process out of keys.
void omitDriverModules() {
    const char* operatorList = getenv(OMITTED_LIBRARIES_VARIABLE);
    if (operatorList == nullptr || operatorList[0] == '\0') {
        setenv(OMITTED_LIBRARIES_VARIABLE, DRIVER_MODULES, 1);
        return;
    }
    const size_t operatorLength = strlen(operatorList);
    const size_t driversLength = strlen(DRIVER_MODULES);
    if (operatorLength >= driversLength && strcmp(operatorList + operatorLength - driversLength, DRIVER_MODULES) == 0) {
        return;
    }
    const size_t size = operatorLength + 1 + driversLength + 1;
    char* list = static_cast<char*>(malloc(size));
    if (list == nullptr) {
        RealtimeLog_print("%s\n", "CsoundLibrary: out of memory; only Csound's driver modules are left out");
        setenv(OMITTED_LIBRARIES_VARIABLE, DRIVER_MODULES, 1);
        return;
    }
    snprintf(list, size, "%s,%s", operatorList, DRIVER_MODULES);
    setenv(OMITTED_LIBRARIES_VARIABLE, list, 1);
    free(list);
}

// Csound's own plugin folder as Csound installs it: csound/plugins64-6.0
// beside libcsound64, whichever folder the loader found the library in;
// the name Csound was built with (CS_DEFAULT_PLUGINDIR) is not to be asked
// for. Empty when there is no such folder.
// The path the loader mapped libcsound64 from, by the loaded objects' own
// names: the address of one of its functions, taken in an executable, may
// be the executable's own stub for it.
int findCsoundLibrary(dl_phdr_info* info, size_t, void* found) {
    const char* slash = info->dlpi_name != nullptr ? strrchr(info->dlpi_name, '/') : nullptr;
    if (slash == nullptr || strncmp(slash + 1, "libcsound64.so", strlen("libcsound64.so")) != 0) return 0;
    *static_cast<const char**>(found) = info->dlpi_name;
    return 1;
}

bool findOwnPluginFolder(char* folder, size_t size) {
    const char* library = nullptr;
    dl_iterate_phdr(findCsoundLibrary, &library);
    if (library == nullptr) return false;
    const char* slash = strrchr(library, '/');
    // Csound names the folder after its major version ("6.0" for 6.18.1,
    // whose csoundGetVersion is 6181); its API version (4.0) is another.
    const int major = csoundGetVersion() / 1000;
    char named[PATH_MAX];
    snprintf(named, sizeof named, "%.*s/csound/plugins64-%d.0", static_cast<int>(slash - library), library, major);
    char resolved[PATH_MAX];
    struct stat status {};
    if (realpath(named, resolved) == nullptr || stat(resolved, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    snprintf(folder, size, "%s", resolved);
    return true;
}

// Csound loads every library of OPCODE6DIR64 into each engine, and of
// CS_USER_PLUGINDIR too, or else of $HOME/.local/lib/csound/6.0/plugins64
// when that exists (Top/csmodule.c, csoundLoadModules); the LADSPA opcodes
// load what they find along LADSPA_PATH and DSSI_PATH. Each is set here:
// the plugin folder to Csound's own (the confinement lets engines read
// it), the user's folder to empty, which Csound then appends as nothing
// (no folder is searched twice), and the LADSPA folders to the system's.
// Without a folder of its own beside the library, Csound's built-in one
// applies.
void pinCodeFolders() {
    char folder[PATH_MAX];
    if (findOwnPluginFolder(folder, sizeof folder)) {
        setenv("OPCODE6DIR64", folder, 1);
    } else {
        unsetenv("OPCODE6DIR64");
        RealtimeLog_print("%s\n", "CsoundLibrary: no plugin folder beside libcsound64; Csound's built-in one is used");
    }
    unsetenv("OPCODE6DIR");
    setenv("CS_USER_PLUGINDIR", "", 1);
    setenv("LADSPA_PATH", "/usr/lib/ladspa:/usr/local/lib/ladspa", 1);
    setenv("DSSI_PATH", "/usr/lib/dssi:/usr/local/lib/dssi", 1);
}

// Folders Csound searches for the files an orchestra names, beyond the
// working directory and the orchestra's own folder. Inherited, they would
// send relative names to wherever the starting shell pointed; the folders
// an operator opens to orchestras are the server's -read folders.
void forgetSearchFolders() {
    for (const char* variable : {"SFDIR", "SSDIR", "SADIR", "INCDIR", "MFDIR", "SNAPDIR"}) unsetenv(variable);
}

}  // namespace

void CsoundLibrary_prepare() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        // Engines never read an options file (EngineFiles); without a name
        // for one, Csound does not even try the one it would be given.
        unsetenv("CSOUND6RC");
        pinCodeFolders();
        forgetSearchFolders();
        omitDriverModules();
        // The server handles its own signals and ends engines itself.
        csoundInitialize(CSOUNDINIT_NO_SIGNAL_HANDLER | CSOUNDINIT_NO_ATEXIT);
    });
}
