// /<instance>/sequencer/...: tracks, events and the transport of an
// instance's step sequencer, with confirmations to every attached client.
#pragma once

#include "routing/MessageRouter.h"

void sequencer(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
               CsoundInstance* instance) TS_REQUIRES(instance->lock);

// Gives the memory of many freed events back to the system (glibc keeps
// freed blocks otherwise). The network thread calls it after each pass,
// holding no lock; it does something only after thousands of events went.
void Sequencer_releaseFreedMemory();
