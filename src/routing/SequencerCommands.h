// /<instance>/sequencer/...: tracks, events and the transport of an
// instance's step sequencer, with confirmations to every attached client.
#pragma once

#include "routing/MessageRouter.h"

void sequencer(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
               CsoundInstance* instance) TS_REQUIRES(instance->lock);
