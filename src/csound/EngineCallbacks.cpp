#include "csound/EngineCallbacks.h"

#include <arpa/inet.h>
#include <csound_standard_types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "csound/CircularBuffer.h"
#include "csound/CsoundInstance.h"
#include "csound/MidiReleases.h"
#include "csound/MidiStream.h"
#include "net/TCP_Client_List.h"
#include "osc/OSC_Blob.h"
#include "osc/OSC_Message.h"
#include "support/RealtimeLog.h"

namespace {

CsoundInstance* instanceOf(CSOUND* csound) {
    return csound == nullptr ? nullptr : static_cast<CsoundInstance*>(csoundGetHostData(csound));
}

// Csound calls the host back only from inside the engine, which is entered
// with the lock held (a render's read side, a command's write side) or by
// the compile that owns it.
void calledFromEngine(const CsoundInstance* instance) TS_ASSERT_SHARED_CAPABILITY(instance->lock) {
    (void)instance;
}

int32_t debugMode(const CsoundInstance* instance) {
    return CsoundInstance_settings(instance)->debugMode.load(std::memory_order_relaxed);
}

bool messagesEnabled(const CsoundInstance* instance) {
    return CsoundInstance_settings(instance)->messagesEnabled.load(std::memory_order_relaxed) != 0;
}

void sendCsoundText(CsoundInstance* instance, const char* text) TS_REQUIRES(instance->sendMutex) {
    OSC_Message* message = instance->callbackMessage;
    OSC_Message_reset(message);
    OSC_Message_setPath(message, "/csound");
    OSC_Message_addStringArgument(message, text);
    TCP_Client_List_sendMessage(instance->clients, message);
}

int midiInOpen(CSOUND* csound, void** userData, const char*) {
    if (userData != nullptr) *userData = instanceOf(csound);
    return 0;
}

// MIDI output has nowhere to go: accepting it keeps an -Q option from
// failing the compile.
int midiOutOpen(CSOUND*, void** userData, const char*) {
    if (userData != nullptr) *userData = nullptr;
    return 0;
}

int midiOutWrite(CSOUND*, void*, const unsigned char*, int size) {
    return size;
}

}  // namespace

// Error lines are kept as long as they fit, so that the reply to a failed
// compile can say why, whether or not the client listens to "/csound".
void EngineCallbacks_keepCompileError(CsoundInstance* instance, const char* text) {
    MutexHold guard(instance->sendMutex);
    const int32_t room = CSOUND_INSTANCE_COMPILE_ERRORS_SIZE - 1 - instance->compileErrorsLength;
    const auto length = static_cast<int32_t>(std::min<size_t>(strlen(text), static_cast<size_t>(std::max(room, 0))));
    memcpy(instance->compileErrors + instance->compileErrorsLength, text, static_cast<size_t>(length));
    instance->compileErrorsLength += length;
    instance->compileErrors[instance->compileErrorsLength] = '\0';
}

void EngineCallbacks_forgetCompileErrors(CsoundInstance* instance) {
    MutexHold guard(instance->sendMutex);
    instance->compileErrorsLength = 0;
    instance->compileErrors[0] = '\0';
}

// A text with a line end travels on its own, after whatever had been
// gathered; other texts are gathered into lines of at most 80 characters.
void EngineCallbacks_forwardText(CsoundInstance* instance, const char* text) {
    if (!messagesEnabled(instance)) return;
    MutexHold guard(instance->sendMutex);
    char* line = instance->messageLine;
    if (strchr(text, '\n') != nullptr) {
        if (instance->messageLineLength > 0) {
            line[instance->messageLineLength] = '\n';
            line[instance->messageLineLength + 1] = '\0';
            sendCsoundText(instance, line);
        }
        sendCsoundText(instance, text);
        instance->messageLineLength = 0;
        return;
    }
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t room = static_cast<size_t>(CSOUND_INSTANCE_MESSAGE_LINE_LENGTH - instance->messageLineLength);
        if (room >= rest.size()) {
            memcpy(line + instance->messageLineLength, rest.data(), rest.size());
            instance->messageLineLength += static_cast<int32_t>(rest.size());
            return;
        }
        memcpy(line + instance->messageLineLength, rest.data(), room);
        line[CSOUND_INSTANCE_MESSAGE_LINE_LENGTH] = '\0';
        instance->messageLineLength = 0;
        sendCsoundText(instance, line);
        rest.remove_prefix(room);
    }
}

void EngineCallbacks_registerMidiAndChannels(CSOUND* csound) {
    csoundSetOutputChannelCallback(csound, outValueCallback);
    csoundSetHostImplementedMIDIIO(csound, 1);
    csoundSetExternalMidiInOpenCallback(csound, midiInOpen);
    csoundSetExternalMidiReadCallback(csound, midiInRead);
    csoundSetExternalMidiOutOpenCallback(csound, midiOutOpen);
    csoundSetExternalMidiWriteCallback(csound, midiOutWrite);
    csoundSetOption(csound, "-+rtmidi=null");
    // The MIDI input device "0", through the option: csoundSetMIDIInput
    // copies the name into a buffer one byte too short in this Csound.
    csoundSetOption(csound, "-M0");
}

void csoundMessageHandler(CSOUND* csound, int attributes, const char* format, va_list arguments) {
    CsoundInstance* instance = instanceOf(csound);
    if (instance == nullptr || format == nullptr) return;
    char text[CSOUND_INSTANCE_MESSAGE_TEXT_SIZE];
    vsnprintf(text, sizeof text, format, arguments);
    if ((attributes & CSOUNDMSG_TYPE_MASK) == CSOUNDMSG_ERROR) EngineCallbacks_keepCompileError(instance, text);
    EngineCallbacks_forwardText(instance, text);
}

void outValueCallback(CSOUND* csound, const char* channelName, void* value, const void* channelType) {
    CsoundInstance* instance = instanceOf(csound);
    if (instance == nullptr || channelName == nullptr || value == nullptr) return;
    if (channelType == &CS_VAR_TYPE_S) {
        channelCallback(csound, channelName, value, CSOUND_STRING_CHANNEL);
        return;
    }
    if (channelType != &CS_VAR_TYPE_K && channelType != &CS_VAR_TYPE_I) return;
    EngineCallbacks_sendOutNumber(instance, channelName, static_cast<float>(*static_cast<const MYFLT*>(value)));
}

void EngineCallbacks_sendOutNumber(CsoundInstance* instance, const char* channelName, float number) {
    char address[CSOUND_INSTANCE_OUTVALUE_ADDRESS_SIZE];
    snprintf(address, sizeof address, "/channel/%s", channelName);
    if (debugMode(instance) != 0) {
        RealtimeLog_print("DEBUG: outValueCallback %s (%f)", address, static_cast<double>(number));
    }
    MutexHold guard(instance->sendMutex);
    OSC_Message* message = instance->callbackMessage;
    OSC_Message_reset(message);
    OSC_Message_setPath(message, address);
    OSC_Message_addFloatArgument(message, number);
    TCP_Client_List_sendMessage(instance->clients, message);
}

void EngineCallbacks_sendOutText(CsoundInstance* instance, const char* channelName, const char* text) {
    char address[CSOUND_INSTANCE_CHANNEL_ADDRESS_SIZE];
    snprintf(address, sizeof address, "/channel/%s", channelName);
    MutexHold guard(instance->sendMutex);
    OSC_Message* message = instance->callbackMessage;
    OSC_Message_reset(message);
    OSC_Message_setPath(message, address);
    OSC_Message_addIntArgument(message, CSOUND_STRING_CHANNEL);
    OSC_Message_addStringArgument(message, text != nullptr ? text : "");
    TCP_Client_List_sendMessage(instance->clients, message);
}

void channelCallback(CSOUND* csound, const char* channelName, void* channelData, int channelType) {
    CsoundInstance* instance = instanceOf(csound);
    if (instance == nullptr || channelName == nullptr) return;
    calledFromEngine(instance);
    if ((channelType & CSOUND_CHANNEL_TYPE_MASK) == CSOUND_STRING_CHANNEL) {
        EngineCallbacks_sendOutText(instance, channelName, static_cast<const char*>(channelData));
        return;
    }
    char address[CSOUND_INSTANCE_CHANNEL_ADDRESS_SIZE];
    snprintf(address, sizeof address, "/channel/%s", channelName);
    const int32_t kind = channelType & CSOUND_CHANNEL_TYPE_MASK;

    MutexHold guard(instance->sendMutex);
    OSC_Message* message = instance->callbackMessage;
    OSC_Message_reset(message);
    OSC_Message_setPath(message, address);
    OSC_Message_addIntArgument(message, kind);
    if (kind == CSOUND_AUDIO_CHANNEL) {
        OSC_Blob* blob = instance->channelBlob;
        const int32_t samples = blob != nullptr && channelData != nullptr ? OSC_Blob_dataSize(blob) / 4 : 0;
        OSC_Message_addIntArgument(message, samples);
        if (samples > 0) {
            const auto* source = static_cast<const MYFLT*>(channelData);
            uint8_t* bytes = OSC_Blob_dataPtr(blob);
            for (int32_t i = 0; i < samples; ++i) {
                const auto sample = static_cast<float>(source[i]);
                uint32_t word = 0;
                memcpy(&word, &sample, sizeof word);
                word = htonl(word);
                memcpy(bytes + static_cast<ptrdiff_t>(i) * 4, &word, sizeof word);
            }
            OSC_Message_addBlobArgument(message, blob);
        }
    } else if (kind == CSOUND_CONTROL_CHANNEL && channelData != nullptr) {
        OSC_Message_addFloatArgument(message, static_cast<float>(*static_cast<const MYFLT*>(channelData)));
    }
    TCP_Client_List_sendMessage(instance->clients, message);
}

// The engine's performing thread consumes the queue inside a render, with
// only the read side held: an instance is rendered by one thread at a time
// and appends take the write side, so it is the queue's only user then.
// The analysis would want the write side for the changes; not checked.
// Csound asks for MIDI before it performs each control period, with its
// sample count at that period's first sample: what is due within the
// period goes now, so a stamped message starts the period that holds its
// frame (MIDI notes start on a control period, --sample-accurate or not).
int midiInRead(CSOUND* csound, void*, unsigned char* buffer, int size) TS_NO_THREAD_SAFETY_ANALYSIS {
    CsoundInstance* instance = instanceOf(csound);
    if (instance == nullptr || buffer == nullptr || size <= 0) return 0;
    const int64_t periodEnd = csoundGetCurrentTimeSamples(csound) + std::max<int64_t>(csoundGetKsmps(csound), 1);
    const int32_t due = MidiReleases_dueBytes(instance->midiReleases, CircularBuffer_count(instance->midiQueue),
                                              periodEnd);
    return MidiStream_read(instance->midiQueue, &instance->midiRunningStatus, buffer, size, due);
}

