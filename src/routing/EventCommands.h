// Playing an instance directly: score events as numbers or text, MIDI bytes
// and control-channel values.
#pragma once

#include "routing/MessageRouter.h"

void channel(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
             CsoundInstance* instance);
void events(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
            CsoundInstance* instance);
void eventString(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                 CsoundInstance* instance);
void midiEvent(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
               CsoundInstance* instance);
void midiStream(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
                CsoundInstance* instance);

// Stores a control-channel value, looking the channel up under the write
// side of the lock the first time a name is used after a compile.
void Event_setControlChannel(CsoundInstance* instance, const char* name, float value);
