// The per-period mix of real instances' outputs into one stereo buffer.
#include "csound/MixList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csound/CsoundInstance.h"
#include "support/TestInstance.h"

namespace {

// Each instance runs ksmps = 10, so one period of 200 frames is exactly 20 control cycles with
// none left over.
constexpr int PERIOD = 200;

// An instance whose every channel holds `level` throughout.
std::string constantOrchestra(int channels, float level) {
    // The string starts with one output, so the loop begins at 1. Four channels give four copies
    // of aone, matching the four signals outq takes. Use 1, 2 or 4 here: every count other than 1
    // and 2 falls through to outq.
    std::string outputs = "aone";
    for (int channel = 1; channel < channels; ++channel) outputs += ", aone";
    const char* opcode = channels == 1 ? "out" : channels == 2 ? "outs" : "outq";
    // With 0dbfs = 1 the level reaches the output unscaled. std::to_string writes six decimals, so
    // 0.25, 0.5 and 0.75 survive exactly, while a level such as 1/3 would be rounded and fail the
    // exact comparisons.
    return "sr = 44100\nksmps = 10\nnchnls = " + std::to_string(channels) + "\n0dbfs = 1\ninstr 1\n  aone init " +
           std::to_string(level) + "\n  " + opcode + " " + outputs + "\nendin\n";
}

struct MixListDeleter {
    void operator()(MixList* list) const { MixList_destroy(list); }
};
using MixListPointer = std::unique_ptr<MixList, MixListDeleter>;

// The list holds raw pointers, so performed() keeps ownership in `instances` until the test ends.
// Members are destroyed in reverse order: the instances go before the directory they were made in.
class MixListTest : public ::testing::Test {
protected:
    // A compiled, performing instance that has performed one period.
    CsoundInstance* performed(int channels, float level) {
        // The number of instances kept so far makes each name unique: mix0, mix1 and so on. The
        // note lasts 100 seconds, far longer than the one period performed.
        InstancePointer instance = makeCompiledInstance(directory, "mix" + std::to_string(instances.size()), PERIOD,
                                                        constantOrchestra(channels, level), "i1 0 100\n");
        // This helper returns a value, and ASSERT macros compile only in void functions, so it
        // expects, then returns null.
        EXPECT_NE(instance, nullptr);
        if (instance == nullptr) return nullptr;
        const std::vector<float> input = silentPeriod(PERIOD);
        EXPECT_EQ(CsoundInstance_performPeriod(instance.get(), input.data(), PERIOD), 0);
        // An instance without this flag adds nothing to a mix, even when it holds a finished
        // period.
        CsoundInstance_setIsPerforming(instance.get(), 1);
        instances.push_back(std::move(instance));
        return instances.back().get();
    }

    // The second argument is in bytes: a stereo float frame takes 8, so 1600 bytes make the 200
    // frames of one period.
    MixListPointer list{MixList_init(16, PERIOD * 8)};
    TemporaryDirectory directory;
    std::vector<InstancePointer> instances;
};

// Samples are interleaved, left at frame * 2 and right just after it. Exact equality works because
// the levels used and their sums are binary fractions. A failed ASSERT leaves only this helper,
// and the calling test goes on.
void expectEverySample(const MixList* list, int frames, float left, float right) {
    const float* out = MixList_output(list);
    for (int frame = 0; frame < frames; ++frame) {
        ASSERT_EQ(out[frame * 2], left) << "frame " << frame;
        ASSERT_EQ(out[frame * 2 + 1], right) << "frame " << frame;
    }
}

TEST_F(MixListTest, StereoInstancesAreSummedWithoutScalingOrClipping) {
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(MixList_frames(list.get()), PERIOD);
    CsoundInstance* quarter = performed(2, 0.25f);
    CsoundInstance* half = performed(2, 0.5f);
    CsoundInstance* threeQuarters = performed(2, 0.75f);
    ASSERT_EQ(MixList_addInstance(list.get(), quarter), 0);
    ASSERT_EQ(MixList_addInstance(list.get(), half), 0);
    EXPECT_EQ(MixList_mix(list.get()), 2);
    expectEverySample(list.get(), PERIOD, 0.75f, 0.75f);

    // Clearing empties the list for a new sum. The same instance is then listed twice and counts
    // twice: 0.75 + 0.75 = 1.5, which is above full scale and must stay unclipped.
    MixList_clear(list.get());
    MixList_addInstance(list.get(), threeQuarters);
    MixList_addInstance(list.get(), threeQuarters);
    EXPECT_EQ(MixList_mix(list.get()), 2);
    expectEverySample(list.get(), PERIOD, 1.5f, 1.5f);
}

TEST_F(MixListTest, MonoGoesToBothChannels) {
    CsoundInstance* mono = performed(1, 0.25f);
    MixList_addInstance(list.get(), mono);
    EXPECT_EQ(MixList_mix(list.get()), 1);
    expectEverySample(list.get(), PERIOD, 0.25f, 0.25f);

    // The mono instance is still listed, so the result is 0.25 + 0.5. It also proves that a mix
    // starts afresh: adding onto the previous output would give 1.0.
    CsoundInstance* stereo = performed(2, 0.5f);
    MixList_addInstance(list.get(), stereo);
    EXPECT_EQ(MixList_mix(list.get()), 2);
    expectEverySample(list.get(), PERIOD, 0.75f, 0.75f);
}

TEST_F(MixListTest, EmptyMixIsSilence) {
    // This first mix fills the buffer with 0.5, so the zeros expected later must have been written
    // by the empty mix.
    MixList_addInstance(list.get(), performed(2, 0.5f));
    MixList_mix(list.get());
    MixList_clear(list.get());
    EXPECT_EQ(MixList_mix(list.get()), 0);
    expectEverySample(list.get(), PERIOD, 0.0f, 0.0f);
}

// A period whose one listed instance adds nothing is silent, not a repeat of
// the period before.
TEST_F(MixListTest, SingleInstanceThatAddsNothingLeavesSilence) {
    CsoundInstance* stereo = performed(2, 0.5f);
    MixList_addInstance(list.get(), stereo);
    MixList_mix(list.get());

    CsoundInstance_setIsPerforming(stereo, 0);
    MixList_clear(list.get());
    MixList_addInstance(list.get(), stereo);
    // The return value counts listed instances, not those that sounded, so it is 1 here.
    EXPECT_EQ(MixList_mix(list.get()), 1);
    expectEverySample(list.get(), PERIOD, 0.0f, 0.0f);
}

// The device has two channels: an orchestra with more is heard through its
// first two, and a NaN in a channel nobody hears silences nothing.
TEST_F(MixListTest, MoreThanTwoChannelsAreHeardThroughTheFirstTwo) {
    const std::string orchestra =
        "sr = 44100\nksmps = 10\nnchnls = 4\n0dbfs = 1\ninstr 1\n"
        "  a1 init 0.125\n  a2 init 0.25\n  a3 init 0.5\n  inan = log(-1)\n  a4 init inan\n  outq a1, a2, a3, a4\nendin\n";
    InstancePointer instance = makeCompiledInstance(directory, "quad", PERIOD, orchestra, "i1 0 100\n");
    ASSERT_NE(instance, nullptr);
    const std::vector<float> input = silentPeriod(PERIOD);
    ASSERT_EQ(CsoundInstance_performPeriod(instance.get(), input.data(), PERIOD), 0);
    CsoundInstance_setIsPerforming(instance.get(), 1);
    MixList_addInstance(list.get(), instance.get());
    // The mono instance adds 0.25 to both sides: left is 0.125 + 0.25 = 0.375 and right is 0.25 +
    // 0.25 = 0.5. Any leak from the third or fourth channel would change these sums.
    MixList_addInstance(list.get(), performed(1, 0.25f));
    EXPECT_EQ(MixList_mix(list.get()), 2);
    expectEverySample(list.get(), PERIOD, 0.375f, 0.5f);
    EXPECT_EQ(CsoundInstance_nonFinitePeriods(instance.get()), 0);
}

TEST_F(MixListTest, SeventeenthInstanceIsRefused) {
    CsoundInstance* stereo = performed(2, 0.25f);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(MixList_addInstance(list.get(), stereo), 0);
    // The capture must begin before the refused call, since the message text is part of what is
    // checked.
    testing::internal::CaptureStdout();
    EXPECT_EQ(MixList_addInstance(list.get(), stereo), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MixList: exceeded maximum size\n");
    EXPECT_EQ(MixList_count(list.get()), 16);
    EXPECT_EQ(MixList_mix(list.get()), 16);
    // The refusal leaves the sixteen earlier entries in place: 16 * 0.25 = 4.0.
    expectEverySample(list.get(), PERIOD, 4.0f, 4.0f);
}

// An instance holding more frames than the mix buffer adds only what fits.
TEST_F(MixListTest, OutputIsBoundedToTheMixBuffer) {
    // This buffer has 800 bytes, or 100 frames, while each instance holds 200.
    MixListPointer small(MixList_init(16, PERIOD / 2 * 8));
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(MixList_frames(small.get()), PERIOD / 2);
    CsoundInstance* stereo = performed(2, 0.5f);
    CsoundInstance* mono = performed(1, 0.25f);
    MixList_addInstance(small.get(), stereo);
    MixList_mix(small.get());
    expectEverySample(small.get(), PERIOD / 2, 0.5f, 0.5f);
    MixList_addInstance(small.get(), mono);
    MixList_mix(small.get());
    expectEverySample(small.get(), PERIOD / 2, 0.75f, 0.75f);
}

// One instance's NaN or infinity is its own silence, not everyone's: the
// period it spoiled adds nothing and is counted on that instance.
TEST_F(MixListTest, NonFiniteOutputSilencesOnlyItsInstance) {
    CsoundInstance* steady = performed(2, 0.5f);
    // The square root gives a NaN. The product, 1e308 squared, is too large for a double and
    // becomes infinity.
    for (const char* value : {"sqrt(-1)", "ibig * ibig"}) {
        SCOPED_TRACE(value);
        const std::string orchestra = std::string("sr = 44100\nksmps = 10\nnchnls = 2\n0dbfs = 1\ninstr 1\n") +
                                      "  ibig = 1e308\n  ibad = " + value + "\n  abad init ibad\n  outs abad, abad\nendin\n";
        InstancePointer spoiled = makeCompiledInstance(directory, "bad" + std::to_string(instances.size()), PERIOD,
                                                       orchestra, "i1 0 100\n");
        ASSERT_NE(spoiled, nullptr);
        const std::vector<float> input = silentPeriod(PERIOD);
        ASSERT_EQ(CsoundInstance_performPeriod(spoiled.get(), input.data(), PERIOD), 0);
        CsoundInstance_setIsPerforming(spoiled.get(), 1);
        // The list still holds the entries of the previous value, so it is emptied before the new
        // pair goes in.
        MixList_clear(list.get());
        MixList_addInstance(list.get(), spoiled.get());
        MixList_addInstance(list.get(), steady);
        EXPECT_EQ(MixList_mix(list.get()), 2);
        expectEverySample(list.get(), PERIOD, 0.5f, 0.5f);
        EXPECT_EQ(CsoundInstance_nonFinitePeriods(spoiled.get()), 1);
        EXPECT_EQ(CsoundInstance_nonFinitePeriods(steady), 0);
        // Keeping the instance alive matters because the list still points to it until the next
        // clear. It also changes instances.size(), which gives the next one its own name.
        instances.push_back(std::move(spoiled));
    }
}

TEST(MixListCreation, CapacityBelowOneBecomesOneAndOversizedBuffersAreRefused) {
    MixListPointer list(MixList_init(0, 64));
    ASSERT_NE(list, nullptr);
    int marker = 0;
    // The list is never mixed here, so the pointer is only stored. Adding must not read through
    // it.
    auto* fake = reinterpret_cast<CsoundInstance*>(&marker);
    EXPECT_EQ(MixList_addInstance(list.get(), fake), 0);
    EXPECT_EQ(MixList_addInstance(list.get(), fake), -1);
    // One stereo frame beyond 2097152 bytes is refused with null. The wrapper would free the list
    // if one were made after all.
    EXPECT_EQ(MixListPointer(MixList_init(16, 2097152 + 8)), nullptr);
}

}  // namespace
