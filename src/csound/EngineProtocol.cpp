/*
 * Flattens an argument vector into a byte payload: an int32 count in the machine's own byte order,
 * then the strings, each ending in its zero.
 */
#include "csound/EngineProtocol.h"

#include <cstring>

int32_t EngineProtocol_packArguments(int32_t argc, const char* const* argv, uint8_t* payload, int32_t capacity) {
    if (argc < 1 || argc > ENGINE_MAX_ARGUMENTS || capacity < 4) return -1;
    memcpy(payload, &argc, sizeof argc);
    int32_t used = 4;
    for (int32_t i = 0; i < argc; ++i) {
        const char* argument = argv[i] != nullptr ? argv[i] : "";
        const size_t size = strlen(argument) + 1;
        if (size > static_cast<size_t>(capacity - used)) return -1;
        memcpy(payload + used, argument, size);
        used += static_cast<int32_t>(size);
    }
    // "csound" and "-n" give 4 + 7 + 3 = 14.
    return used;
}
