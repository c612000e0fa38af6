// The files an engine opens by itself while it compiles, watched from
// inside the engine.
//
// Options files: Csound reads options from $CSOUND6RC, $HOME/.csound6rc and
// a .csound6rc in the working directory at every compile (Top/main.c,
// checkOptions), and from the file named by -@. Orchestras can write into
// the working directory, so such a file would hand the next compile any
// option at all, behind the check of the client's options. An engine
// guarded here opens no options file, wherever it lies.
//
// The .csd: its option block is checked (EngineOptions) from the very text
// the engine then reads, so that a file rewritten between a check and the
// engine's own reading (by another instance's orchestra, say) cannot slip
// an option past it.
//
// Both go through Csound's own file opener, the FileOpen2 entry of the
// engine's function table (csoundCore.h), which every such read goes
// through. It is the only hook that sits exactly where Csound opens these
// files: no environment variable covers the working directory's file, and
// checking the folder before a compile would race with the orchestras
// writing into it. Csound's reset keeps the table (Top/csound.c, reset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "csound/EngineOptions.h"

typedef struct CSOUND_ CSOUND;

// One compile's watch, owned by whoever compiles.
struct EngineFilesWatch {
    int32_t taken;    // 1 once the first orchestra text was read
    int32_t refused;  // 1 when its option block was refused; `refusal` says why
    EngineOptionsRefusal refusal;
    char* text;    // the text the engine reads, kept until the watch ends
    FILE* stream;  // the engine's reading of `text`
    CSOUND* csound;
    EngineFilesWatch* next;  // the compiles under way
};

// Puts the guard in place, after csoundCreate and after every csoundReset.
// False when the engine's function table is not laid out as this server
// was built to expect (another libcsound64 than the headers'): the engine
// must then not be used.
bool EngineFiles_guard(CSOUND* csound);

// Around one csoundCompileArgs: the first text the engine reads as an
// orchestra (the .csd when no score is named, else the orchestra, which
// has no option block and passes as it is) is read here once, checked, and
// handed to the engine as that very text, or refused: the engine then
// cannot open it and the compile fails. Call both from the thread that
// compiles.
void EngineFiles_watch(CSOUND* csound, EngineFilesWatch* watch);
// Ends the watch and releases what it kept. True when the text was refused.
bool EngineFiles_endWatch(EngineFilesWatch* watch);
