// Which engine options a client may give. With host-implemented audio and
// MIDI the host stays in charge of the devices, so options that only name a
// device are harmless; those that would take the engine's audio, MIDI,
// scheduling or network away from the server, or feed it score lines behind
// the server's back, are refused.
#pragma once

#include <cstdint>
#include <string_view>

// Why the option is refused, or null when it is acceptable.
const char* EngineOptions_refusalReason(std::string_view argument);

// Whether the file (an orchestra or a .csd, whose option block the engine
// reads itself) names the option that loads a library: the engine would
// load any file the server can read as native code, beyond the reach of
// the confinement's rule against running programs. The name is looked for
// anywhere in the file; a file that cannot be read loads nothing.
bool EngineOptions_fileLoadsLibraries(const char* path);

// The first refused argument of argv[1..argc) and, through *reason, why;
// null when every argument is acceptable.
const char* EngineOptions_firstRefused(int32_t argc, const char* const* argv, const char** reason);

inline constexpr const char* ENGINE_OPTIONS_LIBRARY_REASON =
    "the engine would load that file as native code into the server";

// What the engine says when its own option block asked for a thread of its
// own (checked once the options are parsed).
inline constexpr const char* ENGINE_OPTIONS_REALTIME_REASON = "it would run the engine on a thread of its own";
