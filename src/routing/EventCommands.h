// Playing an instance directly: score events as numbers or text, MIDI bytes
// and control-channel values.
#pragma once

#include "routing/MessageRouter.h"

void channel(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
             CsoundInstance* instance) TS_REQUIRES(instance->lock);
void events(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
            CsoundInstance* instance) TS_REQUIRES(instance->lock);
void eventString(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                 CsoundInstance* instance) TS_REQUIRES(instance->lock);
void midiEvent(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
               CsoundInstance* instance) TS_REQUIRES(instance->lock);
void midiStream(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                CsoundInstance* instance) TS_REQUIRES(instance->lock);

// Stores a control-channel value, looking the channel up under the write
// side of the lock the first time a name is used after a compile. For
// command handlers, which hold the write side; not checked at the call (the
// sequencer's commands reach it through handlers of their own).
void Event_setControlChannel(CsoundInstance* instance, const char* name, float value);
