// What the engine calls back into the host for: its text (to the clients as
// "/csound", and kept for the reply to a failed compile), its output
// channels (to the clients as "/channel/<name>") and its MIDI input (from
// the instance's queue). The callbacks run inside the engine, on whichever
// thread has entered it, the performance thread's renders included: they
// never allocate, and they send through the instance's prepared message.
#pragma once

#include <csound.h>

#include <cstdarg>

struct CsoundInstance;

// Registers the MIDI and channel callbacks on the instance's engine; the
// message handler is set separately, since the engine talks from creation
// on and after every reset.
void EngineCallbacks_registerMidiAndChannels(CSOUND* csound);

// Passes a text to the instance's clients as "/csound": a text with a line
// end travels on its own, other texts are gathered into lines.
void EngineCallbacks_forwardText(CsoundInstance* instance, const char* text);
// Error lines kept, as long as they fit, for the reply to a failed compile.
void EngineCallbacks_keepCompileError(CsoundInstance* instance, const char* text);
void EngineCallbacks_forgetCompileErrors(CsoundInstance* instance);

// The callbacks themselves, public so that they can be exercised directly.
// An engine's outvalue of a number, or of a text, to the instance's
// clients as "/channel/‹name›" (an engine in the server's process sends its
// own; an engine's process reports them, RemoteEngine).
void EngineCallbacks_sendOutNumber(CsoundInstance* instance, const char* channelName, float number);
void EngineCallbacks_sendOutText(CsoundInstance* instance, const char* channelName, const char* text);

void csoundMessageHandler(CSOUND* csound, int attributes, const char* format, va_list arguments);
void outValueCallback(CSOUND* csound, const char* channelName, void* value, const void* channelType);
// Reports a channel's data to the clients as "/channel/<name>" with the
// channel kind (Csound's type bits, direction bits ignored): 1 control
// (value: MYFLT*), 2 audio (ksmps MYFLT samples), 3 string (text).
void channelCallback(CSOUND* csound, const char* channelName, void* channelData, int channelType);
int midiInRead(CSOUND* csound, void* userData, unsigned char* buffer, int size);
