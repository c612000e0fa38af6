// The orchestra header reader over any text: it must stay inside the text
// and give 0 or a finite positive rate.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "csound/OrchestraHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const double rate = OrchestraHeader_sampleRate(std::string_view(reinterpret_cast<const char*>(data), size));
    if (rate != 0.0 && !(std::isfinite(rate) && rate > 0.0)) std::abort();
    return 0;
}
