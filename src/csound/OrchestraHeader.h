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
