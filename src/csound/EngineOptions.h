// Which engine options a client may give, as arguments or in a .csd's own
// option block (<CsOptions>). Only options known to be harmless reach an
// engine: with host-implemented audio and MIDI the host stays in charge of
// the devices, so options that only name a device, a rate, a size, a
// format or how much the engine says are accepted. Everything else is
// refused, among it the options that would load native code into the
// server (--opcode-lib, --opcode-dir), read options or score lines from
// files or devices (-@, -L), change the engine's environment (--env:), run
// utilities or take the engine's thread, scheduling or network away from
// the server.
//
// The words are decoded as Csound decodes them (Top/argdecode.c): letters
// combined into one word ("-dm0"), values attached or in the next word, and
// a value followed by more letters ("-m0d") are followed to the letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int32_t ENGINE_OPTIONS_NAME_SIZE = 128;
// The largest orchestra file read whole to be checked.
constexpr int64_t ENGINE_OPTIONS_LARGEST_FILE = 64LL << 20;

struct EngineOptionsRefusal {
    // The refused option as a client should read it: the whole argument
    // for an argument, the option's name ("--opcode-dir", "-@") for an
    // option block. Cut to fit.
    char option[ENGINE_OPTIONS_NAME_SIZE];
    const char* reason;
};

// Checks words[0..count), one argument list as Csound decodes it (the
// arguments a client added, without "csound" in front). 0 when every word
// is acceptable; -1 with `refusal` filled for the first that is not.
int EngineOptions_checkArguments(int32_t count, const char* const* words, EngineOptionsRefusal* refusal);

// Checks the option blocks of a file's text as Csound reads a .csd
// (Top/one_file.c). The reading here is stricter than Csound's wherever the
// two could disagree: quotes, backslashes, block comments, control
// characters and other than plain ASCII before a comment make an option
// line refused; so do a zero byte anywhere, an option line too long to be
// read whole, and, in a file that carries files of its own, any line long
// enough for Csound to read it in pieces. A text without option blocks is
// acceptable. 0 or -1 as above.
int EngineOptions_checkCsdText(const char* text, size_t size, EngineOptionsRefusal* refusal);

// The same for the file at `path`. A file that cannot be read is accepted:
// the engine cannot read it either, and says so itself.
int EngineOptions_checkCsdFile(const char* path, EngineOptionsRefusal* refusal);

// All that is left of `file`, in memory from new[] (without exceptions, but
// through the new-handler, as a compile trial's child wants it), with its
// size; null when it could not be read or memory could not be had.
char* EngineOptions_readWhole(FILE* file, size_t* size);

inline constexpr const char* ENGINE_OPTIONS_LIBRARY_REASON =
    "the engine would load that file as native code into the server";

// What the engine says when its own option block asked for a thread of its
// own (checked once the options are parsed).
inline constexpr const char* ENGINE_OPTIONS_REALTIME_REASON = "it would run the engine on a thread of its own";
