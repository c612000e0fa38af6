#include "routing/EventCommands.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "csound/CsoundInstance.h"
#include "csound/LiveTables.h"
#include "csound/MidiReleases.h"
#include "osc/PathComponents.h"
#include "csound/TableStatement.h"
#include "shell/Tamberlo.h"
#include "support/WorkLimits.h"

namespace {

// MIDI bytes of a scheduled bundle go to the engine in the control period
// that holds the bundle's frame; any others at once.
int64_t releaseOfScheduledMidi(CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    const int64_t frame = Router_scheduledFrame();
    return frame < 0 ? MIDI_RELEASE_AT_ONCE : CsoundInstance_engineSampleAtFrame(instance, frame);
}

// Queues the bytes the first `count` arguments give: a number its low 8 bits,
// and (when `blobs` allows) a blob each of its bytes. Nothing is queued when
// an argument has another type.
bool appendMidiBytes(const OSC_Arguments* arguments, int32_t count, TCP_Client* client, CsoundInstance* instance,
                     const char* command, bool blobs, const char* notInitializedText) TS_REQUIRES(instance->lock) {
    int64_t total = 0;
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t* data = nullptr;
        int32_t size = 0;
        total += blobs && OSC_Arguments_blob(arguments, k, &data, &size) == OSC_ARGUMENT_OK ? size : 1;
    }
    auto bytes = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(total) + 1]);
    if (bytes == nullptr) return false;
    int64_t filled = 0;
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t* data = nullptr;
        int32_t size = 0;
        if (blobs && OSC_Arguments_blob(arguments, k, &data, &size) == OSC_ARGUMENT_OK) {
            std::memcpy(bytes.get() + filled, data, static_cast<size_t>(size));
            filled += size;
            continue;
        }
        int32_t value = 0;
        if (!Command_readInt(arguments, k, client, command, &value)) return false;
        bytes[filled++] = static_cast<uint8_t>(value & 0xFF);
    }
    if (!Command_requireCompiledEngine(client, instance, notInitializedText)) return false;
    const int64_t release = releaseOfScheduledMidi(instance);
    for (int64_t k = 0; k < filled; ++k) CsoundInstance_appendMidiByteAt(instance, bytes[k], release);
    return true;
}

// Csound reports a score line longer than this with a text that is not
// terminated, which would be read past its end.
constexpr size_t SCORE_LINE_LIMIT = 32766;

size_t longestLine(std::string_view text) {
    size_t longest = 0;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

// A table larger than the limit is refused before Csound allocates it.
bool tableSizesAllowed(TCP_Client* client, const char* command, int check) {
    if (check == TABLE_STATEMENT_OK) return true;
    char text[128];
    TableStatement_refusalText(command, check, WorkLimits_tableSize(), text, sizeof text);
    Tamberlo_sendError(client, ERROR_LIMIT_REACHED, text);
    return false;
}

// The tables of one message together, and the instance's live tables after
// it, stay within their limits; what passes is counted as the engine's.
bool liveTablesAllowed(TCP_Client* client, const char* command, CsoundInstance* instance,
                       const std::vector<TableRequest>& requests) TS_REQUIRES(instance->lock) {
    if (requests.empty()) return true;
    const int check =
        LiveTables_check(&instance->liveTables, requests, WorkLimits_tableSize(), WorkLimits_instanceTables());
    if (check == LIVE_TABLES_OK) {
        LiveTables_take(&instance->liveTables, requests);
        return true;
    }
    char text[128];
    LiveTables_refusalText(command, check,
                           check == LIVE_TABLES_MESSAGE_ABOVE_LIMIT ? WorkLimits_tableSize()
                                                                    : WorkLimits_instanceTables(),
                           text, sizeof text);
    Tamberlo_sendError(client, ERROR_LIMIT_REACHED, text);
    return false;
}

void setControlChannel(CsoundInstance* instance, const char* name, float value) TS_REQUIRES(instance->lock) {
    if (CsoundInstance_setControlChannel(instance, name, value) != CONTROL_CHANNEL_LOOKUP_NEEDED) return;
    // The first value for a name looks the channel up in the engine; the
    // router holds the instance's write side, so no period meets it.
    CsoundInstance_lookUpControlChannel(instance, name, value);
}

// A score event of a scheduled bundle starts on the bundle's frame: its p2
// (a delay from now, as for every event) is counted from there.
void placeOnScheduledFrame(CsoundInstance* instance, float* pfields, int32_t count) TS_REQUIRES(instance->lock) {
    const int64_t frame = Router_scheduledFrame();
    if (frame < 0 || count < 2) return;
    bool late = false;
    pfields[1] = static_cast<float>(CsoundInstance_startDelayAtFrame(instance, frame, pfields[1], &late));
}

}  // namespace

void events(PathComponents*, const OSC_Arguments* arguments, TCP_Client* client, CsoundInstance* instance) {
    if (arguments->count < 4 || arguments->count - 1 > CSOUND_MAX_PFIELDS) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "Line Event: Invalid number of arguments\n");
        return;
    }
    const char* statement = nullptr;
    if (!Command_readString(arguments, 0, client, "event", &statement)) return;
    const int32_t count = arguments->count - 1;
    auto pfields = std::unique_ptr<float[]>(new (std::nothrow) float[static_cast<size_t>(count)]);
    if (pfields == nullptr) return;
    for (int32_t k = 0; k < count; ++k) {
        float value = 0.0f;
        if (!Command_readFloat(arguments, k + 1, client, "event", &value)) return;
        pfields[k] = value;
    }
    std::vector<TableRequest> tables;
    if (!tableSizesAllowed(client, "event", TableStatement_checkFields(statement[0], pfields.get(), count,
                                                                       WorkLimits_tableSize(), &tables))) {
        return;
    }
    if (!Command_requireCompiledEngine(client, instance, "event: instance not initialized\n")) return;
    if (!liveTablesAllowed(client, "event", instance, tables)) return;
    placeOnScheduledFrame(instance, pfields.get(), count);
    CsoundInstance_scoreEvent(instance, statement[0], pfields.get(), count);
}

void eventString(PathComponents*, const OSC_Arguments* arguments, TCP_Client* client, CsoundInstance* instance) {
    if (arguments->count < 1) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "Line Event String: Invalid number of arguments\n");
        return;
    }
    const char* text = nullptr;
    if (!Command_readString(arguments, 0, client, "event_string", &text)) return;
    if (longestLine(text) > SCORE_LINE_LIMIT) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "Line Event String: line too long\n");
        return;
    }
    std::vector<TableRequest> tables;
    if (!tableSizesAllowed(client, "event_string", TableStatement_checkScore(text, WorkLimits_tableSize(), &tables))) {
        return;
    }
    if (!Command_requireCompiledEngine(client, instance, "event_string: instance not initialized\n")) return;
    if (!liveTablesAllowed(client, "event_string", instance, tables)) return;
    CsoundInstance_inputMessage(instance, text);
}

void midiEvent(PathComponents*, const OSC_Arguments* arguments, TCP_Client* client, CsoundInstance* instance) {
    if (arguments->count < 3) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "/midi_event: Invalid number of arguments\n");
        return;
    }
    appendMidiBytes(arguments, 3, client, instance, "midi_event", false, "midi_event: instance not initialized\n");
}

void midiStream(PathComponents*, const OSC_Arguments* arguments, TCP_Client* client, CsoundInstance* instance) {
    if (arguments->count < 1) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "/midi_stream: Requires at least one value\n");
        return;
    }
    appendMidiBytes(arguments, arguments->count, client, instance, "midi_stream", true,
                    "midi_stream: instance not initialized\n");
}

void channel(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
             CsoundInstance* instance) {
    PathComponents_nextComponent(components);
    char name[ROUTER_NAME_SIZE] = "";
    PathComponents_currentComponent(components, name, sizeof name);
    if (arguments->count < 1) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "channel: Invalid number of arguments\n");
        return;
    }
    float value = 0.0f;
    if (!Command_readFloat(arguments, 0, client, "channel", &value)) return;
    if (!Command_requireCompiledEngine(client, instance, "channel: instance not initialized\n")) return;
    setControlChannel(instance, name, value);
}

// Its callers are not annotated yet (see the header).
void Event_setControlChannel(CsoundInstance* instance, const char* name, float value) TS_NO_THREAD_SAFETY_ANALYSIS {
    setControlChannel(instance, name, value);
}
