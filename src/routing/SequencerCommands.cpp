/*
 * Carries out the sequencer commands of one instance. The entry point moves the path cursor to the
 * command word, packs the call's pointers into a Context and runs the handler found in a table; a
 * word not in the table is ignored without an answer. Handlers that take arguments check their
 * count and types before they change anything, and the read helpers answer the sender on failure.
 * Confirmations are built with Reply and go to the instance's clients or to the sender alone.
 * Clearing or removing tracks also adds to a count of freed events, which a separate call, made
 * outside the locks, uses to decide when to return memory to the system.
 */
#include "routing/SequencerCommands.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <string_view>

#include "csound/CsoundInstance.h"
#include "net/TCP_Client.h"
#include "osc/PathComponents.h"
#include "routing/EventCommands.h"
#include "sequencer/NetworkSequencer.h"
#include "sequencer/SequenceEvent.h"
#include "sequencer/SequenceEventTrack.h"
#include "shell/Tamberlo.h"
#include "support/WorkLimits.h"

namespace {

// Borrowed pointers for the length of one command. The struct lives on the stack of sequencer(),
// so a handler must not keep a reference to it.
struct Context {
    const OSC_Arguments* arguments;
    TCP_Client* client;
    CsoundInstance* instance;
    NetworkSequencer* sequencer;
};

// An outgoing confirmation, destroyed with its scope.
class Reply {
public:
    // If the message cannot be created or given its path, message_ stays null and the other
    // methods do nothing. Handlers can therefore chain calls without checks, and no message goes
    // out without a path.
    explicit Reply(const char* path) : message_(OSC_Message_init()) {
        if (message_ != nullptr && OSC_Message_setPath(message_, path) != 0) {
            OSC_Message_destroy(message_);
            message_ = nullptr;
        }
    }
    ~Reply() {
        if (message_ != nullptr) OSC_Message_destroy(message_);
    }
    // Copying is ruled out because two owners would destroy the same message twice.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Returning the object allows chaining; the order of the calls is the order of the arguments
    // in the message.
    Reply& text(const char* value) {
        if (message_ != nullptr) OSC_Message_addStringArgument(message_, value);
        return *this;
    }
    Reply& integer(int32_t value) {
        if (message_ != nullptr) OSC_Message_addIntArgument(message_, value);
        return *this;
    }
    Reply& real(float value) {
        if (message_ != nullptr) OSC_Message_addFloatArgument(message_, value);
        return *this;
    }
    // Sending leaves ownership here: the destructor still destroys the message afterwards, for a
    // temporary at the end of the statement.
    void toAll(CsoundInstance* instance) {
        if (message_ != nullptr) CsoundInstance_sendMessageToClients(instance, message_);
    }
    void toSender(TCP_Client* client) {
        if (message_ != nullptr) TCP_Client_sendOSCMessage(client, message_);
    }

private:
    OSC_Message* message_;
};

// Extra arguments are accepted. With a null countText a short message is dropped without an
// answer, as add_track and clear_track do.
bool hasEnough(const Context& c, int32_t needed, const char* countText) {
    if (c.arguments->count >= needed) return true;
    if (countText != nullptr) Tamberlo_sendError(c.client, ERROR_INVALID_ARGUMENTS, countText);
    return false;
}

bool readInt(const Context& c, int32_t index, const char* command, int32_t* value) {
    return Command_readInt(c.arguments, index, c.client, command, value);
}

bool readFloat(const Context& c, int32_t index, const char* command, float* value) {
    return Command_readFloat(c.arguments, index, c.client, command, value);
}

bool readString(const Context& c, int32_t index, const char* command, const char** value) {
    return Command_readString(c.arguments, index, c.client, command, value);
}

// Null means there is no such track, so callers test the result before using it.
SequenceEventTrack* track(const Context& c, int32_t ident) { return NetworkSequencer_trackAtIndex(c.sequencer, ident); }

// Events freed since the allocator last gave memory back to the system.
// glibc keeps freed blocks for reuse; after a large clear the network
// thread, outside every lock, hands them back (Sequencer_releaseFreedMemory).
std::atomic<int64_t> eventsFreed{0};
constexpr int64_t RELEASE_AFTER_EVENTS = 4096;

// Relaxed order is enough, because the counter guards no other data and serves only as a
// threshold.
void noteEventsFreed(int64_t count) { eventsFreed.fetch_add(count, std::memory_order_relaxed); }

// The format must contain exactly one %lld; the cast makes the argument match it where int64_t is
// a plain long.
void sendLimitError(const Context& c, const char* format, int64_t limit) {
    char text[128];
    std::snprintf(text, sizeof text, format, static_cast<long long>(limit));
    Tamberlo_sendError(c.client, ERROR_LIMIT_REACHED, text);
}

void setSyncMode(const Context& c) {
    int32_t mode = 0;
    // The chain stops at the first failure, so a message with no argument gets the count error
    // only and the mode is left alone. The other handlers rely on the same order.
    if (hasEnough(c, 1, "sync: Invalid number of arguments\n") && readInt(c, 0, "sync", &mode)) {
        NetworkSequencer_setSyncMode(c.sequencer, mode);
    }
}

void setTimingMode(const Context& c) {
    int32_t mode = 0;
    if (hasEnough(c, 1, "set_timing_mode: Invalid number of arguments\n") &&
        readInt(c, 0, "set_timing_mode", &mode)) {
        NetworkSequencer_setTimingMode(c.sequencer, mode);
    }
}

void setLoopEnabled(const Context& c) {
    int32_t flag = 0;
    if (hasEnough(c, 1, "set_loop_enabled: Invalid number of arguments\n") &&
        readInt(c, 0, "set_loop_enabled", &flag)) {
        NetworkSequencer_setLoopEnabled(c.sequencer, flag);
    }
}

// Starts the sequencer and also clears the instance's paused flag, so it undoes an earlier pause.
void play(const Context& c) {
    NetworkSequencer_play(c.sequencer);
    CsoundInstance_setPaused(c.instance, 0);
    CsoundInstance_setIsPerforming(c.instance, 1);
}

void pause(const Context& c) TS_NO_THREAD_SAFETY_ANALYSIS {  // the sequencer's handlers run with the write side
    NetworkSequencer_pause(c.sequencer);
    // The fade is requested before the instance is marked as paused.
    CsoundInstance_fadeOutIfHeard(c.instance);
    CsoundInstance_setPaused(c.instance, 1);
}

// Acts on the sequencer alone; unlike play and pause, it does not set the instance's paused or
// performing flag.
void stop(const Context& c) {
    NetworkSequencer_stop(c.sequencer);
}

void solo(const Context& c) {
    int32_t ident = 0;
    int32_t flag = 0;
    if (!hasEnough(c, 2, "solo: Invalid number of arguments\n") || !readInt(c, 0, "solo", &ident) ||
        !readInt(c, 1, "solo", &flag)) {
        return;
    }
    // Solo is set through the sequencer, whereas mute below is set on the track itself. In both,
    // an unknown ident is ignored without an answer.
    if (SequenceEventTrack* soloed = track(c, ident)) NetworkSequencer_setTrackSolo(c.sequencer, soloed, flag);
}

void mute(const Context& c) {
    int32_t ident = 0;
    int32_t flag = 0;
    if (!hasEnough(c, 2, "mute: Invalid number of arguments\n") || !readInt(c, 0, "mute", &ident) ||
        !readInt(c, 1, "mute", &flag)) {
        return;
    }
    if (SequenceEventTrack* muted = track(c, ident)) SequenceEventTrack_setMute(muted, flag);
}

void setTempo(const Context& c) {
    float tempo = 0.0f;
    if (hasEnough(c, 1, "set_tempo: Invalid number of arguments\n") && readFloat(c, 0, "set_tempo", &tempo)) {
        NetworkSequencer_setTempo(c.sequencer, tempo);
    }
}

void tempo(const Context& c) {
    // A query, so only the client that asked gets the answer. The value is narrowed to float for
    // the OSC argument.
    Reply("/sequencer/tempo").real(static_cast<float>(NetworkSequencer_tempo(c.sequencer))).toSender(c.client);
}

void gotoBeat(const Context& c) {
    float beat = 0.0f;
    if (!hasEnough(c, 1, "goto_beat: Invalid number of arguments\n") || !readFloat(c, 0, "goto_beat", &beat)) return;
    NetworkSequencer_setCurrentBeat(c.sequencer, beat);
}

void setChannel(const Context& c) {
    const char* name = nullptr;
    float value = 0.0f;
    if (!hasEnough(c, 2, "channel: Invalid number of arguments\n") || !readString(c, 0, "channel", &name) ||
        !readFloat(c, 1, "channel", &value)) {
        return;
    }
    // Goes to the instance's control channel and does not involve the sequencer.
    Event_setControlChannel(c.instance, name, value);
}

void removeTrack(const Context& c) {
    int32_t ident = 0;
    if (!hasEnough(c, 1, "remove_track: Invalid number of arguments\n") || !readInt(c, 0, "remove_track", &ident)) {
        return;
    }
    // The events have to be counted while the track still exists; after the removal the pointer
    // must not be used.
    if (SequenceEventTrack* removed = track(c, ident)) noteEventsFreed(SequenceEventTrack_eventCount(removed));
    NetworkSequencer_removeTrackByIdent(c.sequencer, ident);
}

void setLoopPoints(const Context& c) {
    float start = 0.0f;
    float length = 0.0f;
    if (!hasEnough(c, 2, "set_loop_points: Invalid number of arguments\n") ||
        !readFloat(c, 0, "set_loop_points", &start) || !readFloat(c, 1, "set_loop_points", &length)) {
        return;
    }
    // The sequencer judges the values itself; any result other than 0 is reported to the sender as
    // a bad loop length.
    if (NetworkSequencer_setLoopPoints(c.sequencer, start, length) != 0) {
        Tamberlo_sendError(c.client, ERROR_INVALID_ARGUMENTS, "set_loop_points: Loop length must be above 0\n");
    }
}

void setTrackInstrument(const Context& c) {
    int32_t ident = 0;
    int32_t instrument = 0;
    if (!hasEnough(c, 2, "set_track_instrument: Invalid number of arguments\n") ||
        !readInt(c, 0, "set_track_instrument", &ident) || !readInt(c, 1, "set_track_instrument", &instrument)) {
        return;
    }
    if (SequenceEventTrack* found = track(c, ident)) SequenceEventTrack_setInstrument(found, instrument);
}

void removeEvent(const Context& c) {
    const char* tag = nullptr;
    int32_t ident = 0;
    int32_t eventID = 0;
    if (!hasEnough(c, 3, "remove_event: Invalid number of arguments\n") || !readString(c, 0, "remove_event", &tag) ||
        !readInt(c, 1, "remove_event", &ident) || !readInt(c, 2, "remove_event", &eventID)) {
        return;
    }
    Reply reply("/sequencer/remove_event");
    // The tag is echoed unchanged as the first argument. The confirmation goes to the instance's
    // clients, so the tag lets a sender recognise the answer to its own request.
    reply.text(tag).integer(ident);
    if (SequenceEventTrack* found = track(c, ident)) {
        {
            SequenceEventTrack_removeEventByID(found, eventID);
        }
        reply.integer(eventID);
    } else {
        // Here -1 in place of the event's ID says that the track was not found.
        reply.integer(-1);
    }
    reply.toAll(c.instance);
}

void addTrack(const Context& c) {
    const char* tag = nullptr;
    if (!hasEnough(c, 1, nullptr) || !readString(c, 0, "add_track", &tag)) return;
    Reply reply("/sequencer/add_track");
    reply.text(tag);
    SequenceEventTrack* added = nullptr;
    // Checked before adding: with a limit of 3, the third track is made and the fourth refused.
    // The sender then gets the limit error, and the confirmation still goes out with -1.
    if (NetworkSequencer_trackCount(c.sequencer) >= WorkLimits_tracksPerInstance()) {
        sendLimitError(c, "add_track: track limit reached (%lld per instance)\n", WorkLimits_tracksPerInstance());
    } else {
        added = NetworkSequencer_addTrack(c.sequencer);
    }
    // Reports -1 both at the limit and when the sequencer returned no track.
    reply.integer(added != nullptr ? SequenceEventTrack_ident(added) : -1).toAll(c.instance);
}

void clearTrack(const Context& c) {
    int32_t ident = 0;
    if (!hasEnough(c, 1, nullptr) || !readInt(c, 0, "clear_track", &ident)) return;
    if (SequenceEventTrack* found = track(c, ident)) {
        // removeAllEvents returns how many events it removed, and that number feeds the release
        // threshold.
        noteEventsFreed(SequenceEventTrack_removeAllEvents(found));
    }
    Reply("/sequencer/clear_track").integer(ident).toAll(c.instance);
}

// The event's values as they stand, read while the write side is held: the
// performance thread rewrites p1 and p3 whenever it plays the event.
void addEventValues(Reply& reply, SequenceEvent* event, int32_t ident) {
    // The start time is sent in place of the p-field at index 1, and the loop begins at index 2.
    // An event with five p-fields gives its ID, the track, the start, then indexes 2, 3 and 4.
    reply.integer(SequenceEvent_uniqueID(event)).integer(ident).real(static_cast<float>(SequenceEvent_startTime(event)));
    const float* pfields = SequenceEvent_pfields(event);
    for (int32_t k = 2; k < SequenceEvent_numPFields(event); ++k) reply.real(pfields[k]);
}

void addEvent(const Context& c) {
    const char* tag = nullptr;
    int32_t ident = 0;
    // Four arguments are the least: the tag, the track and two event values.
    if (!hasEnough(c, 4, "add_event: Invalid number of arguments\n") || !readString(c, 0, "add_event", &tag) ||
        !readInt(c, 1, "add_event", &ident)) {
        return;
    }
    SequenceEventTrack* found = track(c, ident);
    Reply reply("/sequencer/add_event");
    reply.text(tag);
    if (found == nullptr) {
        reply.integer(-1).text("Error could not find track").toAll(c.instance);
        return;
    }
    // The count covers the whole sequencer, not just this track, so a full instance refuses events
    // for an empty track too.
    if (NetworkSequencer_eventCount(c.sequencer) >= WorkLimits_eventsPerInstance()) {
        sendLimitError(c, "add_event: event limit reached (%lld per instance)\n", WorkLimits_eventsPerInstance());
        reply.integer(-1).text("Error adding event to track").toAll(c.instance);
        return;
    }
    int made = SEQUENCE_EVENT_OK;
    // Index 2 skips the tag and the track ident. When no event comes back, made tells a wrong
    // argument type from the other causes.
    SequenceEvent* event = SequenceEvent_initWithAllParams(c.arguments, 2, &made);
    if (event == nullptr) {
        // A wrong type is answered to the sender alone; the other failures are announced to the
        // instance's clients with -1.
        if (made == SEQUENCE_EVENT_NOT_A_NUMBER) {
            Command_sendTypeMismatch(c.client, "add_event");
        } else {
            // Too many p-fields, or no memory for the event.
            reply.integer(-1).text("Error adding event to track").toAll(c.instance);
        }
        return;
    }
    {
        // On 0 the track has taken the event over. Otherwise it still belongs to this handler,
        // which has to destroy it.
        if (SequenceEventTrack_addEvent(found, event) == 0) {
            addEventValues(reply, event, ident);
        } else {
            SequenceEvent_destroy(event);
            reply.integer(-1).text("Error adding event to track");
        }
    }
    reply.toAll(c.instance);
}

void updateEvent(const Context& c) {
    const char* tag = nullptr;
    int32_t ident = 0;
    int32_t eventID = 0;
    if (!hasEnough(c, 4, "update_event: Invalid number of arguments\n") || !readString(c, 0, "update_event", &tag) ||
        !readInt(c, 1, "update_event", &ident) || !readInt(c, 2, "update_event", &eventID)) {
        return;
    }
    Reply reply("/sequencer/update_event");
    reply.text(tag);
    SequenceEventTrack* found = track(c, ident);
    // A missing track also gives a null event, so the track is tested first below to choose the
    // right error text.
    SequenceEvent* event = found != nullptr ? SequenceEventTrack_eventByIdent(found, eventID) : nullptr;
    if (found == nullptr) {
        reply.integer(-1).text("Error could not find track");
    } else if (event == nullptr) {
        reply.integer(-1).text("Error updating event");
    } else {
        // Must be read before the update, which can overwrite the start time; the track is given
        // the old value together with the changed event.
        const double previousStart = SequenceEvent_startTime(event);
        // Index 3 skips the tag, the track ident and the event ID. After a type error the
        // confirmation is still sent, with the values the event then holds.
        if (SequenceEvent_updateWithAllParams(event, c.arguments, 3) == SEQUENCE_EVENT_NOT_A_NUMBER) {
            Command_sendTypeMismatch(c.client, "update_event");
        }
        SequenceEventTrack_eventMoved(found, event, previousStart);
        addEventValues(reply, event, ident);
    }
    reply.toAll(c.instance);
}

struct SequencerCommand {
    std::string_view word;
    void (*run)(const Context&);
};

// Searched from top to bottom for an exact word, so a new command needs only its handler and a row
// here.
constexpr SequencerCommand kCommands[] = {
    {"set_sync_mode", setSyncMode},
    {"set_loop_enabled", setLoopEnabled},
    {"play", play},
    {"pause", pause},
    {"stop", stop},
    {"solo", solo},
    {"mute", mute},
    {"set_tempo", setTempo},
    {"tempo", tempo},
    {"goto_beat", gotoBeat},
    {"channel", setChannel},
    {"remove_track", removeTrack},
    {"set_loop_points", setLoopPoints},
    {"set_track_instrument", setTrackInstrument},
    {"remove_event", removeEvent},
    {"add_track", addTrack},
    {"clear_track", clearTrack},
    {"add_event", addEvent},
    {"update_event", updateEvent},
    {"set_timing_mode", setTimingMode},
};

}  // namespace

void sequencer(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
               CsoundInstance* instance) {
    // The cursor arrives on this handler's own word; a path that ends there names no command and
    // is ignored.
    if (PathComponents_nextComponent(components) == 0) return;
    const Context context{arguments, client, instance, CsoundInstance_getNetworkSequencer(instance)};
    for (const auto& command : kCommands) {
        // data() serves as a C string here, which holds because the table's words are string
        // literals and so end in a zero byte.
        if (PathComponents_isEqualToCurrentComponent(components, command.word.data())) {
            command.run(context);
            return;
        }
    }
}

void Sequencer_releaseFreedMemory() {
    // Below the threshold the call costs one atomic read, so it can be made often: 4095 freed
    // events do nothing, 4096 start a release.
    if (eventsFreed.load(std::memory_order_relaxed) < RELEASE_AFTER_EVENTS) return;
    // Reset before trimming, so events freed while the trim runs count towards the next release.
    eventsFreed.store(0, std::memory_order_relaxed);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
