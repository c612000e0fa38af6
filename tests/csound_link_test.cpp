// Proves the build compiles against Csound with double samples and links the
// 64-bit library: an engine is created, reports a MYFLT-sized sample, and is
// destroyed.
#include <csound.h>
#include <gtest/gtest.h>

TEST(CsoundLink, CreatesAndDestroysAnEngineWithDoubleSamples) {
    static_assert(sizeof(MYFLT) == sizeof(double), "Csound must be built with USE_DOUBLE");
    csoundInitialize(CSOUNDINIT_NO_SIGNAL_HANDLER | CSOUNDINIT_NO_ATEXIT);
    CSOUND* engine = csoundCreate(nullptr);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(csoundGetSizeOfMYFLT(), static_cast<int>(sizeof(double)));
    csoundDestroy(engine);
}
