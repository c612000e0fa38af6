#include "csound/CsoundLibrary.h"

#include <csound.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* OMITTED_LIBRARIES_VARIABLE = "CS_OMIT_LIBS";
// Csound's driver modules on Linux, as CS_OMIT_LIBS names them (file names
// without ".so"): real-time audio through ALSA, JACK, PortAudio and
// PulseAudio, MIDI through PortMidi and over the network (ipMIDI).
constexpr const char* DRIVER_MODULES = "librtalsa,librtjack,librtpa,librtpulse,libpmidi,libipmidi";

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
        puts("CsoundLibrary: out of memory; only Csound's driver modules are left out");
        setenv(OMITTED_LIBRARIES_VARIABLE, DRIVER_MODULES, 1);
        return;
    }
    snprintf(list, size, "%s,%s", operatorList, DRIVER_MODULES);
    setenv(OMITTED_LIBRARIES_VARIABLE, list, 1);
    free(list);
}

}  // namespace

void CsoundLibrary_prepare() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        // Engines never read an options file (EngineFiles); without a name
        // for one, Csound does not even try the one it would be given.
        unsetenv("CSOUND6RC");
        omitDriverModules();
        // The server handles its own signals and ends engines itself.
        csoundInitialize(CSOUNDINIT_NO_SIGNAL_HANDLER | CSOUNDINIT_NO_ATEXIT);
    });
}
