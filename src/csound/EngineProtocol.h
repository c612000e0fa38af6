// What the server and an engine's process say to each other through their
// shared memory (EngineChannel): the kinds of requests, commands and
// reports, the layout of each record, where a reply carries the engine's
// facts, and how the engine's process ends by itself. The server's side is
// RemoteEngine, the engine's EngineHost.
#pragma once

#include <cstdint>

// The most p-fields Csound takes in one score event: it copies them into a
// fixed array of its own without checking.
constexpr int32_t ENGINE_MAX_PFIELDS = 1998;
// Arguments of one compile at most.
constexpr int32_t ENGINE_MAX_ARGUMENTS = 256;

// What the server asks (EngineRequest::kind).
enum EngineRequestKind : int32_t {
    ENGINE_REQUEST_QUIT = 0,
    // Payload: the argument vector Csound compiles ("csound" first), packed
    // by EngineProtocol_packArguments. Reply: 0 or Csound's result, and the
    // engine's facts (ENGINE_FACT_*).
    ENGINE_REQUEST_COMPILE = 1,
    // `frames` of input in the channel; the output (two channels) replaces
    // it there. Reply: 0 or the engine's end result, and its sample count
    // and the frames it holds beyond the period (ENGINE_FACT_*).
    ENGINE_REQUEST_PERFORM = 2,
    // values[0]: a table's number. Reply: its length, or -1.
    ENGINE_REQUEST_TABLE_LENGTH = 3,
};

// Where a reply's values carry the engine's facts.
enum EngineFact : int32_t {
    // After a compile.
    ENGINE_FACT_KSMPS = 0,
    ENGINE_FACT_OUTPUT_CHANNELS = 1,
    ENGINE_FACT_SAMPLE_RATE_BITS = 2,  // a double's bits
    ENGINE_FACT_BUFFER_FRAMES = 3,     // frames of each engine buffer
    ENGINE_FACT_SAMPLE_ACCURATE = 4,
    // After a period.
    ENGINE_FACT_CURRENT_SAMPLE = 0,
    ENGINE_FACT_FRAMES_AHEAD = 1,
};

// What the server queues for the next request (ring records).
enum EngineCommandKind : uint32_t {
    // A score event: the type letter, three bytes of padding, an int32
    // count, then that many doubles.
    ENGINE_COMMAND_SCORE_EVENT = 1,
    // Score text, as csoundInputMessage takes it (without its zero).
    ENGINE_COMMAND_INPUT_MESSAGE = 2,
    // The score back to its start; nothing produced before is heard after.
    ENGINE_COMMAND_REWIND = 3,
    // A control channel's value: a double, then the channel's name (without
    // its zero).
    ENGINE_COMMAND_CONTROL_VALUE = 4,
    // A MIDI byte: the byte, seven bytes of padding, then an int64: the
    // engine sample from which it may go (MidiReleases).
    ENGINE_COMMAND_MIDI_BYTE = 5,
};

// What the engine reports (ring records).
enum EngineReportKind : uint32_t {
    ENGINE_REPORT_TEXT = 1,        // a piece of Csound's text
    ENGINE_REPORT_ERROR_TEXT = 2,  // the same, printed as an error
    // An outvalue: a double, then the channel's name (without its zero).
    ENGINE_REPORT_OUTVALUE_NUMBER = 3,
    // An outvalue of a text: the channel's name, a zero, then the text.
    ENGINE_REPORT_OUTVALUE_TEXT = 4,
};

// Exit statuses of an engine process that ends by itself (a fault ends it
// by its signal instead).
constexpr int ENGINE_EXIT_QUIT = 0;
constexpr int ENGINE_EXIT_USAGE = 70;
constexpr int ENGINE_EXIT_SETUP = 71;
constexpr int ENGINE_EXIT_ORPHANED = 72;
constexpr int ENGINE_EXIT_OUT_OF_MEMORY = 73;

// Packs an argument vector as ENGINE_REQUEST_COMPILE carries it; the bytes
// used, or -1 when it does not fit in `capacity`.
int32_t EngineProtocol_packArguments(int32_t argc, const char* const* argv, uint8_t* payload, int32_t capacity);
