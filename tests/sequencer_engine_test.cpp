// The sequencer's default seam reaches a real Csound engine: a played event
// starts an instrument that reports its p-fields through control channels.
#include <csound.h>
#include <gtest/gtest.h>

#include "sequencer/NetworkSequencer.h"
#include "sequencer/SequenceEvent.h"
#include "sequencer/SequenceEventTrack.h"
#include "support/ArgumentList.h"

namespace {

// Checks that an event played by the sequencer starts an instrument in a real Csound engine. The
// instrument copies p1, p3 and p4 into control channels, which the test reads back. The engine
// must be started and the sequencer playing before the sequencer performs one block, and the
// engine then has to perform its own control period before the values appear.
constexpr const char* ORCHESTRA = R"(
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1
chn_k "instrument", 3
chn_k "length", 3
chn_k "pitch", 3
instr 12
  chnset p1, "instrument"
  chnset p3, "length"
  chnset p4, "pitch"
endin
)";

void silentMessages(CSOUND*, int, const char*, va_list) {}

double channel(CSOUND* engine, const char* name) {
    int error = 0;
    double value = csoundGetControlChannel(engine, name, &error);
    EXPECT_EQ(error, 0) << name;
    return value;
}

TEST(SequencerEngine, PlayedEventRunsTheTracksInstrumentInCsound) {
    csoundInitialize(CSOUNDINIT_NO_SIGNAL_HANDLER | CSOUNDINIT_NO_ATEXIT);
    csoundSetDefaultMessageCallback(silentMessages);
    CSOUND* engine = csoundCreate(nullptr);
    ASSERT_NE(engine, nullptr);
    csoundSetMessageCallback(engine, silentMessages);
    // The option turns off sound output, so the test needs no audio device.
    ASSERT_EQ(csoundSetOption(engine, "-n"), 0);
    ASSERT_EQ(csoundCompileOrc(engine, ORCHESTRA), 0);
    ASSERT_EQ(csoundStart(engine), 0);

    NetworkSequencer* sequencer = NetworkSequencer_init();
    ASSERT_NE(sequencer, nullptr);
    NetworkSequencer_setTempo(sequencer, 120.0f);
    SequenceEventTrack* track = NetworkSequencer_addTrack(sequencer);
    SequenceEventTrack_setInstrument(track, 12);
    ArgumentList arguments;
    arguments.add("tag").add(0).add(0.0f).add(3.0f).add(0.1f);
    SequenceEvent* event = SequenceEvent_initWithAllParams(arguments.view(), 2, nullptr);
    ASSERT_NE(event, nullptr);
    SequenceEventTrack_addEvent(track, event);
    NetworkSequencer_play(sequencer);

    // The channel still reads 0, so the value found later must come from the event.
    EXPECT_EQ(channel(engine, "pitch"), 0.0);
    // The rate and block size match sr and ksmps in the orchestra, and the event at beat 0 falls
    // into this first block.
    NetworkSequencer_perform(sequencer, engine, 48000, 32);
    ASSERT_EQ(csoundPerformKsmps(engine), 0);
    EXPECT_EQ(channel(engine, "instrument"), 12.0);
    EXPECT_EQ(channel(engine, "length"), 1.5) << "3 beats at 120 beats per minute";
    // The p-field was given as a float, and 0.1f widened to double is not equal to 0.1.
    EXPECT_EQ(channel(engine, "pitch"), static_cast<double>(0.1f));

    NetworkSequencer_destroy(sequencer);
    csoundDestroy(engine);
}

}  // namespace
