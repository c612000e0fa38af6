// What an orchestra's header says about the engine's rates, read from its
// text without compiling it: the server hands every engine the device's
// rate and tells the clients when the orchestra asked for another one.
#pragma once

#include <string_view>

// How much of an orchestra file is looked at: headers come first.
constexpr size_t ORCHESTRA_HEADER_SCAN_BYTES = 65536;

// The value of a top-level `sr = N` statement (before the first `instr`),
// or 0 when there is none or it is not a plain positive number.
double OrchestraHeader_sampleRate(std::string_view text);
// The same for the first ORCHESTRA_HEADER_SCAN_BYTES of a file (an
// orchestra or a .csd); 0 when it cannot be read.
double OrchestraHeader_fileSampleRate(const char* path);

// Whether the text calls `system` or `system_i` (the opcodes that run a shell
// command): the name as a whole word. Comments are not told apart.
bool OrchestraHeader_runsPrograms(std::string_view text);
// The same for a file, read whole up to ORCHESTRA_PROGRAM_SCAN_BYTES; false
// when it cannot be read.
constexpr size_t ORCHESTRA_PROGRAM_SCAN_BYTES = 4 * 1024 * 1024;
bool OrchestraHeader_fileRunsPrograms(const char* path);
