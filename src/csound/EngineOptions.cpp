#include "csound/EngineOptions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

const char* EngineOptions_refusalReason(std::string_view argument) {
    if (argument == "--realtime") return ENGINE_OPTIONS_REALTIME_REASON;
    if (argument.starts_with("-+rtmidi=") && argument != "-+rtmidi=null") {
        return "the server hands MIDI to the engine itself";
    }
    if (argument.starts_with("--sched")) return "it would change the scheduling of the whole server";
    if (argument.starts_with("--port")) return "the server is the only one to take network connections";
    if (argument.starts_with("--score-in")) return "score lines reach the engine through the server";
    if (argument.starts_with("--opcode-lib")) return ENGINE_OPTIONS_LIBRARY_REASON;
    if (argument.size() >= 2 && argument[0] == '-' && argument[1] != '-' && argument[1] != '+') {
        // Single-letter flags may be combined ("-dL dev"); the letters that
        // take a value end the group.
        constexpr std::string_view valueLetters = "UiobBrkmxtMFQOjL";
        for (char letter : argument.substr(1)) {
            if (letter == 'L') return "score lines reach the engine through the server";
            if (valueLetters.find(letter) != std::string_view::npos) break;
        }
    }
    return nullptr;
}

const char* EngineOptions_firstRefused(int32_t argc, const char* const* argv, const char** reason) {
    for (int32_t i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        if (const char* why = EngineOptions_refusalReason(argv[i])) {
            *reason = why;
            return argv[i];
        }
    }
    return nullptr;
}

bool EngineOptions_fileLoadsLibraries(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    constexpr std::string_view option = "opcode-lib";
    // Read in blocks; the last bytes of a block are kept in front of the
    // next so that a name across the boundary is found too.
    char block[65536];
    size_t kept = 0;
    bool found = false;
    while (!found) {
        const size_t read = std::fread(block + kept, 1, sizeof block - kept, file);
        if (read == 0) break;
        const std::string_view text(block, kept + read);
        found = text.find(option) != std::string_view::npos;
        kept = std::min(text.size(), option.size() - 1);
        std::memmove(block, block + text.size() - kept, kept);
    }
    std::fclose(file);
    return found;
}
