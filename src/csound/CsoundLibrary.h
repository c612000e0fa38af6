// Process-wide preparation of the Csound library, once, before the first
// engine is created.
//
// Csound maps every library of its plugin directory into each engine it
// creates (and again whenever an engine is reset) and unmaps them when the
// engine goes. Among them are its real-time audio and MIDI drivers, which
// the server never uses: it is the engines' audio and MIDI host. Two of those
// drivers (JACK's and PortAudio's) bring in libjack, whose initialisers take
// three thread-specific keys every time it is mapped and never give them
// back; with 1024 keys per process, engines stopped getting keys after some
// 340 had come and gone. So the drivers are left out, through the list of
// libraries Csound itself skips (CS_OMIT_LIBS); every opcode library in the
// plugin directory still loads into every engine.
#pragma once

// Once per process (later calls return at once): the environment Csound
// reads is the server's own (the plugin folder pinned to Csound's, no user
// plugin folder, the LADSPA folders the system's, no inherited search
// folders for orchestras' files, no rc file named), Csound skips its driver
// modules (added to whatever CS_OMIT_LIBS already names, so an operator's
// own omissions stay), and is initialised without its signal handlers and
// atexit hook. It changes the process's environment, which Csound reads at
// each engine's creation and reset: call it before any other thread exists,
// before the confinement (which lets engines read the plugin folder named
// here) and before the first engine is created. Child processes inherit
// the environment; one that runs Csound with a real-time driver needs
// CS_OMIT_LIBS emptied.
void CsoundLibrary_prepare();
