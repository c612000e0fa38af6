// The sequencer fed any sequence of the edits the sequencer commands make
// (tracks and events added, updated, removed, cleared; loop points, jumps,
// tempo, solo, mute, instrument) interleaved with performed periods, with a
// model of which events each track holds. After every step the track lists
// must be whole (links both ways, the play cursor on an event of its track
// or at the end, IDs unique) and hold exactly the model's events; every event
// handed to the engine must be an "i" event with at least p1 to p3 and p2 0
// (period timing) or a start ahead of now (exact timing);
// no period may play more events than the tracks hold (times the loop passes
// the exact timing makes in one period).
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "FuzzInput.h"
#include "osc/OSC_Message.h"
#include "sequencer/Iterator.h"
#include "sequencer/NetworkSequencer.h"
#include "sequencer/SequenceEvent.h"
#include "sequencer/SequenceEventTrack.h"
#include "sequencer/SequenceTransport.h"

namespace {

struct Played {
    long events = 0;
    bool exact = false;     // the timing mode of the period being played
    double earliest = 0.0;  // the earliest p2 it may hand over
    NetworkSequencerEngineTiming engine;  // as last set
};

// The events a track holds (ID -> p-field count), by track ident.
using Model = std::map<int32_t, std::map<int32_t, int32_t>>;

int observeScoreEvent(void* context, CSOUND*, char type, const MYFLT* pfields, long count) {
    auto* played = static_cast<Played*>(context);
    // Period timing starts every event at once; exact timing ahead of now,
    // or at most one control period before it (with --sample-accurate an
    // event is handed one control period early, which Csound rounds back).
    if (type != 'i' || count < 3 || !std::isfinite(pfields[1]) || pfields[1] < played->earliest) std::abort();
    if (!played->exact && pfields[1] != 0.0) std::abort();
    ++played->events;
    return 0;
}

// Arguments laid out as a sequencer command's: `leading` arguments the
// event does not use, then start, duration and the p-fields.
struct Arguments {
    std::vector<uint32_t> words;
    std::vector<uint8_t*> values;
    std::string tags;

    OSC_Arguments view(int leading, FuzzInput& input, int extra) {
        words.assign(static_cast<size_t>(leading), 0);
        tags.assign(static_cast<size_t>(leading), 's');
        for (int k = 0; k < 2 + extra; ++k) {
            const uint8_t kind = input.byte();
            if (kind < 16) {
                words.push_back(static_cast<uint32_t>(static_cast<int8_t>(input.byte())));
                tags += 'i';
            } else if (kind < 20) {
                words.push_back(0);
                tags += 's';  // not a number: refused
            } else {
                const float value = input.real();
                uint32_t bits;
                std::memcpy(&bits, &value, sizeof bits);
                words.push_back(bits);
                tags += 'f';
            }
        }
        values.clear();
        for (auto& word : words) values.push_back(reinterpret_cast<uint8_t*>(&word));
        values.push_back(nullptr);
        return OSC_Arguments{static_cast<int32_t>(words.size()), values.data(), tags.c_str()};
    }
};

int32_t pickTrack(FuzzInput& input, const NetworkSequencer* sequencer) {
    return static_cast<int32_t>(input.byte() % (sequencer->trackIndexCounter + 2)) - 1;
}

void checkTrack(const SequenceEventTrack* track, const std::map<int32_t, int32_t>& expected) {
    std::set<int32_t> ids;
    const SequenceEvent* previous = nullptr;
    bool cursorFound = Iterator_object(track->eventIterator) == nullptr;
    for (const SequenceEvent* event = track->firstEvent; event != nullptr; event = event->nextEvent) {
        if (event->previousEvent != previous) std::abort();
        if (!ids.insert(event->uniqueID).second) std::abort();
        auto found = expected.find(event->uniqueID);
        if (found == expected.end() || found->second != event->numPFields) std::abort();
        if (std::isnan(event->startTime) || std::isnan(event->duration)) std::abort();
        // Always in time order, and the index finds every event.
        if (previous != nullptr && previous->startTime > event->startTime) std::abort();
        if (SequenceEventTrack_eventByIdent(track, event->uniqueID) != event) std::abort();
        if (Iterator_object(track->eventIterator) == event) cursorFound = true;
        previous = event;
        if (ids.size() > expected.size()) std::abort();  // a cycle
    }
    if (!cursorFound || ids.size() != expected.size()) std::abort();
    if (static_cast<size_t>(SequenceEventTrack_eventCount(track)) != ids.size()) std::abort();
}

void check(const NetworkSequencer* sequencer, const Model& model) {
    size_t tracks = 0;
    const SequenceEventTrack* previous = nullptr;
    for (const SequenceEventTrack* track = sequencer->firstTrack; track != nullptr; track = track->nextTrack) {
        if (track->previousTrack != previous) std::abort();
        auto found = model.find(track->ident);
        if (found == model.end()) std::abort();
        checkTrack(track, found->second);
        previous = track;
        if (++tracks > model.size()) std::abort();
    }
    if (tracks != model.size()) std::abort();
    if (NetworkSequencer_soloCount(sequencer) < 0) std::abort();
    const double tempo = NetworkSequencer_tempo(sequencer);
    if (!(tempo >= SEQUENCE_TRANSPORT_MIN_TEMPO && tempo <= SEQUENCE_TRANSPORT_MAX_TEMPO)) std::abort();
}

size_t eventCount(const Model& model) {
    size_t count = 0;
    for (const auto& [ident, events] : model) count += events.size();
    return count;
}

void perform(NetworkSequencer* sequencer, Played* played, const Model& model, int32_t sampleRate, int32_t frames) {
    if (!SequenceTransport_isPlaying(NetworkSequencer_transport(sequencer))) return;
    const long before = played->events;
    played->exact = NetworkSequencer_timingMode(sequencer) == NETWORK_SEQUENCER_TIMING_EXACT;
    played->earliest = played->exact && played->engine.sampleAccurate != 0
                           ? -(played->engine.ksmps + 1.0) / static_cast<double>(sampleRate)
                           : 0.0;
    NetworkSequencer_perform(sequencer, nullptr, sampleRate, frames);
    NetworkSequencer_beatTrigger(sequencer);
    // Both timings walk a loop shorter than the period once per pass: what
    // starts where it stood, 16 passes, and one more when the rest left
    // after them rounds up to the loop's end.
    const long passes = 18;
    if (played->events - before > passes * static_cast<long>(eventCount(model))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInput_silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    NetworkSequencer* sequencer = NetworkSequencer_init();
    Played played;
    NetworkSequencer_setScoreEventFunction(sequencer, observeScoreEvent, &played);
    Model model;
    Arguments arguments;
    int steps = 0;
    while (!input.empty() && steps++ < 512) {
        switch (input.byte() % 16) {
            case 0: {
                if (model.size() >= 32) break;
                SequenceEventTrack* track = NetworkSequencer_addTrack(sequencer);
                if (track != nullptr) model[SequenceEventTrack_ident(track)];
                break;
            }
            case 1: {
                const int32_t ident = pickTrack(input, sequencer);
                const int32_t removed = NetworkSequencer_removeTrackByIdent(sequencer, ident);
                if (removed != static_cast<int32_t>(model.erase(ident))) std::abort();
                break;
            }
            case 2: {
                SequenceEventTrack* track = NetworkSequencer_trackAtIndex(sequencer, pickTrack(input, sequencer));
                const OSC_Arguments view = arguments.view(2, input, input.byte() % 4);
                int made = SEQUENCE_EVENT_OK;
                SequenceEvent* event = SequenceEvent_initWithAllParams(&view, 2, &made);
                if ((event == nullptr) != (made != SEQUENCE_EVENT_OK)) std::abort();
                if (event == nullptr) break;
                if (track == nullptr || eventCount(model) >= 256) {
                    SequenceEvent_destroy(event);
                    break;
                }
                if (SequenceEventTrack_addEvent(track, event) != 0) std::abort();
                model[SequenceEventTrack_ident(track)][SequenceEvent_uniqueID(event)] = SequenceEvent_numPFields(event);
                break;
            }
            case 3: {
                SequenceEventTrack* track = NetworkSequencer_trackAtIndex(sequencer, pickTrack(input, sequencer));
                const int32_t id = static_cast<int32_t>(input.byte()) - 1;
                const OSC_Arguments view = arguments.view(3, input, input.byte() % 4);
                if (track == nullptr) break;
                SequenceEvent* event = SequenceEventTrack_eventByIdent(track, id);
                if (event == nullptr) break;
                const int32_t before = SequenceEvent_numPFields(event);
                const double previousStart = SequenceEvent_startTime(event);
                SequenceEvent_updateWithAllParams(event, &view, 3);
                if (SequenceEvent_numPFields(event) != before) std::abort();
                // As update_event does; now and then the whole sort instead.
                if (input.byte() % 8 == 0) {
                    SequenceEventTrack_sort(track);
                } else {
                    SequenceEventTrack_eventMoved(track, event, previousStart);
                }
                break;
            }
            case 4: {
                const int32_t ident = pickTrack(input, sequencer);
                const int32_t id = static_cast<int32_t>(input.byte()) - 1;
                if (SequenceEventTrack* track = NetworkSequencer_trackAtIndex(sequencer, ident)) {
                    SequenceEventTrack_removeEventByID(track, id);
                    model[ident].erase(id);
                }
                break;
            }
            case 5: {
                const int32_t ident = pickTrack(input, sequencer);
                if (SequenceEventTrack* track = NetworkSequencer_trackAtIndex(sequencer, ident)) {
                    if (SequenceEventTrack_removeAllEvents(track) != static_cast<int32_t>(model[ident].size())) {
                        std::abort();
                    }
                    model[ident].clear();
                }
                break;
            }
            case 6: {
                const float start = input.real();
                NetworkSequencer_setLoopPoints(sequencer, start, input.real());
                break;
            }
            case 7: NetworkSequencer_setCurrentBeat(sequencer, input.real()); break;
            case 8: NetworkSequencer_play(sequencer); break;
            case 9: NetworkSequencer_pause(sequencer); break;
            case 10: NetworkSequencer_stop(sequencer); break;
            case 11: NetworkSequencer_setTempo(sequencer, input.real()); break;
            case 12: {
                const uint8_t what = input.byte();
                if (what < 128) {
                    NetworkSequencer_setLoopEnabled(sequencer, what & 1);
                } else if (what < 192) {
                    NetworkSequencer_setTimingMode(sequencer, what & 1);
                } else {
                    // The engine as the performance loop reports it: any
                    // block size and lead, within what an engine can have.
                    NetworkSequencerEngineTiming timing;
                    timing.framesAhead = input.u16() % 8192;
                    timing.framesAheadAfter = input.u16() % 8192;
                    timing.ksmps = 1 + input.u16() % 4096;
                    timing.sampleAccurate = input.byte() & 1;
                    NetworkSequencer_setEngineTiming(sequencer, &timing);
                    played.engine = timing;
                }
                break;
            }
            case 13: {
                SequenceEventTrack* track = NetworkSequencer_trackAtIndex(sequencer, pickTrack(input, sequencer));
                const uint8_t what = input.byte();
                const int32_t value = static_cast<int8_t>(input.byte());
                if (track == nullptr) break;
                if (what % 3 == 0) {
                    SequenceEventTrack_setSolo(track, value);
                    if (value != 0) {
                        NetworkSequencer_incSoloCount(sequencer);
                    } else {
                        NetworkSequencer_decSoloCount(sequencer);
                    }
                } else if (what % 3 == 1) {
                    SequenceEventTrack_setMute(track, value);
                } else {
                    SequenceEventTrack_setInstrument(track, value);
                }
                break;
            }
            case 14: {
                static const int32_t rates[] = {44100, 48000, 8000, 192000};
                const int32_t rate = rates[input.byte() % 4];
                perform(sequencer, &played, model, rate, 1 + input.u16() % 8192);
                break;
            }
            default: {
                const int periods = 1 + input.byte() % 16;
                for (int k = 0; k < periods; ++k) perform(sequencer, &played, model, 44100, 256);
                break;
            }
        }
        check(sequencer, model);
    }
    NetworkSequencer_destroy(sequencer);
    return 0;
}
