// The engine's side of an engine process: the main of the server's binary
// when it is started as an engine (EngineProcess). It maps the shared
// memory it was handed, and from then on does only what the server asks
// through it: compile an orchestra, perform periods, carry out the
// commands queued before each request, and report what Csound says.
//
// Whatever the orchestra does to this process (a fault, an endless loop,
// all its memory, exitnow) ends or stalls this process only: the server
// sees it end, or sees its period late and ends it.
#pragma once

#include <cstdint>

// What the server asks (EngineRequest::kind).
enum EngineRequestKind : int32_t {
    ENGINE_REQUEST_QUIT = 0,
    // Payload: the argument vector Csound compiles ("csound" first), as an
    // int32 count followed by the arguments with their zeros. Reply: 0 or
    // Csound's result; values[0] ksmps, values[1] output channels, values[2]
    // the sample rate's bits (a double).
    ENGINE_REQUEST_COMPILE = 1,
    // `frames` of input in the channel; the output replaces it there. Reply:
    // 0 or the engine's end result; values[0] the engine's sample count.
    ENGINE_REQUEST_PERFORM = 2,
};

// What the server queues for the next request (ring records).
enum EngineCommandKind : uint32_t {
    // A score event: the type letter, three bytes of padding, an int32
    // count, then that many doubles.
    ENGINE_COMMAND_SCORE_EVENT = 1,
};

// What the engine reports (ring records).
enum EngineReportKind : uint32_t {
    ENGINE_REPORT_TEXT = 1,        // a piece of Csound's text
    ENGINE_REPORT_ERROR_TEXT = 2,  // the same, printed as an error
};

// Exit statuses of an engine process that ends by itself (a fault ends it
// by its signal instead).
constexpr int ENGINE_HOST_EXIT_QUIT = 0;
constexpr int ENGINE_HOST_EXIT_USAGE = 70;
constexpr int ENGINE_HOST_EXIT_SETUP = 71;
constexpr int ENGINE_HOST_EXIT_ORPHANED = 72;
constexpr int ENGINE_HOST_EXIT_OUT_OF_MEMORY = 73;

// Packs an argument vector as ENGINE_REQUEST_COMPILE carries it; the bytes
// used, or -1 when it does not fit in `capacity`.
int32_t EngineHost_packArguments(int32_t argc, const char* const* argv, uint8_t* payload, int32_t capacity);

// argv: program, ENGINE_PROCESS_ARGUMENT, memory bytes, period frames, spin
// microseconds, the server's process id. Never returns.
[[noreturn]] void EngineHost_main(int argc, char** argv);
