// Rendering a period on the pool with 1, 2 and 4 threads: the mix is the
// same bit for bit whatever the count (instances are summed in the
// registry's order, not in the order they finish), and an instance whose
// render overruns its budget is left out of the period without holding up
// the others. Real engines, driven period by period as the performance
// thread drives them.
#include <gtest/gtest.h>

#include <csound.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "csound/CsoundInstance.h"
#include "csound/CsoundInstances.h"
#include "csound/MixList.h"
#include "csound/RenderPool.h"
#include "support/TestInstance.h"

namespace {

constexpr int kPeriod = 256;
constexpr int64_t kGenerousNs = 30'000'000'000;

// Sines whose amplitudes have no exact binary form, so that summing them in
// another order changes the low bits of the mix.
constexpr const char* kSineOrchestra = R"(
sr = 44100
ksmps = 16
nchnls = 2
0dbfs = 1
instr 1
  asig oscili p4, p5
  outs asig, asig * 0.7
endin
)";

// Loops inside one control cycle until the channel "go" is set.
constexpr const char* kHeldOrchestra = R"(
sr = 44100
ksmps = 16
nchnls = 2
0dbfs = 1
instr 1
  kcount = 0
wait:
  kcount += 1
  kgo chnget "go"
  if kgo == 0 kgoto wait
  outs a(0.01), a(0.01)
endin
)";

struct RegistryDeleter {
    void operator()(CsoundInstances* registry) const { CsoundInstances_destroy(registry); }
};
using RegistryPointer = std::unique_ptr<CsoundInstances, RegistryDeleter>;

// Compiles an instance, sets it performing and hands it to the registry.
CsoundInstance* addPerforming(CsoundInstances* registry, const TemporaryDirectory& directory,
                              const std::string& name, const std::string& orchestra, const std::string& score) {
    InstancePointer instance = makeCompiledInstance(directory, name, kPeriod, orchestra, score);
    if (instance == nullptr) return nullptr;
    CsoundInstance_setPaused(instance.get(), 0);
    CsoundInstance_setIsPerforming(instance.get(), 1);
    CsoundInstance* raw = instance.release();
    CsoundInstances_addInstance(registry, raw);
    return raw;
}

// One period as the performance thread renders it; the number mixed.
int32_t renderPeriod(CsoundInstances* registry, int64_t budgetNs) {
    int32_t listed = 0;
    const std::vector<float> input = silentPeriod(kPeriod);
    return CsoundInstances_renderPeriod(registry, input.data(), kPeriod, budgetNs,
                                        RenderPool_monotonicNs() + kGenerousNs, &listed);
}

class ParallelRender : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        registry.reset(CsoundInstances_init(kPeriod, 0, 0, GetParam()));
        ASSERT_NE(registry, nullptr);
    }

    CsoundInstance* add(const std::string& name, const std::string& orchestra, const std::string& score) {
        return addPerforming(registry.get(), directory, name, orchestra, score);
    }

    TemporaryDirectory directory;
    RegistryPointer registry;
};

uint64_t hashSamples(uint64_t hash, const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits = 0;
        std::memcpy(&bits, &samples[i], sizeof bits);
        hash = (hash ^ bits) * 1099511628211ULL;
    }
    return hash;
}

// Eight sines for 200 periods, rendered with `threads` threads: the hash of
// every sample of the mix.
uint64_t hashOfTheMix(int threads) {
    RegistryPointer registry(CsoundInstances_init(kPeriod, 0, 0, threads));
    TemporaryDirectory directory;
    if (registry == nullptr) return 0;
    constexpr int kInstances = 8;
    for (int i = 0; i < kInstances; ++i) {
        const std::string score =
            "i1 0 3600 " + std::to_string(0.1 + 0.013 * i) + " " + std::to_string(110 * (i + 1)) + "\n";
        if (!addPerforming(registry.get(), directory, "sine" + std::to_string(i), kSineOrchestra, score)) return 0;
    }
    uint64_t hash = 1469598103934665603ULL;
    for (int period = 0; period < 200; ++period) {
        if (renderPeriod(registry.get(), kGenerousNs) != kInstances) return 0;
        hash = hashSamples(hash, MixList_output(registry->mixList), static_cast<size_t>(kPeriod) * 2);
    }
    return registry->status.periodsMissed.load() == 0 ? hash : 0;
}

TEST(ParallelRender, MixIsTheSameWhateverTheThreadCount) {
    const uint64_t one = hashOfTheMix(1);
    ASSERT_NE(one, 0u);
    EXPECT_EQ(hashOfTheMix(2), one);
    EXPECT_EQ(hashOfTheMix(4), one);
}

// Every performing instance is heard, however many: 24 instances each
// playing a constant 0.01 sum to 0.24 on both channels.
TEST(ParallelRender, EveryPerformingInstanceIsMixed) {
    RegistryPointer registry(CsoundInstances_init(kPeriod, 0, 0, 1));
    ASSERT_NE(registry, nullptr);
    TemporaryDirectory directory;
    constexpr int kInstances = 24;
    const std::string orchestra = "sr = 44100\nksmps = 16\nnchnls = 2\n0dbfs = 1\ninstr 1\n  outs a(0.01), a(0.01)\nendin\n";
    for (int i = 0; i < kInstances; ++i) {
        ASSERT_NE(addPerforming(registry.get(), directory, "dc" + std::to_string(i), orchestra, "i1 0 3600\n"), nullptr);
    }
    for (int period = 0; period < 4; ++period) ASSERT_EQ(renderPeriod(registry.get(), kGenerousNs), kInstances);
    const float* mix = MixList_output(registry->mixList);
    for (int sample = 0; sample < kPeriod * 2; ++sample) ASSERT_NEAR(mix[sample], 0.24f, 1e-5f) << "sample " << sample;
}

TEST_P(ParallelRender, AnOverrunningInstanceIsLeftOutWithoutHoldingUpTheOthers) {
    // First in the registry, so that with one thread it is taken first.
    CsoundInstance* held = add("held", kHeldOrchestra, "i1 0 3600\n");
    ASSERT_NE(held, nullptr);
    std::vector<CsoundInstance*> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(add("sine" + std::to_string(i), kSineOrchestra, "i1 0 3600 0.1 440\n"));
        ASSERT_NE(others.back(), nullptr);
    }
    // Its render spins until released: the budget runs out, the period is
    // mixed from the others while it is provably still running.
    const int64_t budget = 50'000'000;
    EXPECT_EQ(renderPeriod(registry.get(), budget), 3);
    EXPECT_EQ(CsoundInstance_renderJob(held)->state.load(), RENDER_JOB_ABANDONED);
    EXPECT_EQ(CsoundInstance_periodsMissed(held), 1);
    // The next periods go on without it while it still renders.
    EXPECT_EQ(renderPeriod(registry.get(), budget), 3);
    EXPECT_EQ(CsoundInstance_periodsMissed(held), 2);

    csoundSetControlChannel(CsoundInstance_csound(held), "go", 1.0);
    while (CsoundInstance_renderJob(held)->state.load() != RENDER_JOB_IDLE) usleep(1000);
    EXPECT_EQ(renderPeriod(registry.get(), kGenerousNs), 4);
    for (CsoundInstance* other : others) EXPECT_EQ(CsoundInstance_periodsMissed(other), 0);
    EXPECT_EQ(registry->status.periodsMissed.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelRender, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Threads";
                         });

}  // namespace
