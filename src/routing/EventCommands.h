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
