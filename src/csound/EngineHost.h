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

#include "csound/EngineProtocol.h"

// argv: program, ENGINE_PROCESS_ARGUMENT, memory bytes, period frames, spin
// microseconds, the server's process id. Never returns.
[[noreturn]] void EngineHost_main(int argc, char** argv);
