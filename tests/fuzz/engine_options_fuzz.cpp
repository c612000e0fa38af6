// The readers of engine options over any input: a .csd's text and a list of
// arguments. Each stays inside its input and answers the same way twice,
// and no text before it can hide an option block that loads code: a text
// the reader accepts, followed by a block naming a plugin folder on lines
// of its own, is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "csound/EngineOptions.h"

namespace {

// The input cut at zero bytes into at most 16 words.
std::vector<std::string> wordsOf(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t k = 0; k < size && words.size() <= 16; ++k) {
        if (data[k] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[k]));
        }
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return -1;
    // A block of exactly the input's size, so that a read past it is seen.
    auto text = std::make_unique<char[]>(size > 0 ? size : 1);
    if (size > 0) std::memcpy(text.get(), data, size);
    EngineOptionsRefusal refusal{};
    const int verdict = EngineOptions_checkCsdText(text.get(), size, &refusal);
    if (verdict != 0 && verdict != -1) std::abort();
    if (verdict == -1 && (refusal.reason == nullptr || strnlen(refusal.option, sizeof refusal.option) == sizeof refusal.option)) {
        std::abort();
    }
    if (EngineOptions_checkCsdText(text.get(), size, &refusal) != verdict) std::abort();
    if (verdict == 0) {
        const std::string followed =
            std::string(text.get(), size) + "\n<CsOptions>\n--opcode-dir=.\n</CsOptions>\n";
        if (EngineOptions_checkCsdText(followed.data(), followed.size(), &refusal) == 0) std::abort();
    }

    const std::vector<std::string> words = wordsOf(data, size);
    std::vector<const char*> pointers;
    for (const std::string& word : words) pointers.push_back(word.c_str());
    const int arguments = EngineOptions_checkArguments(static_cast<int32_t>(pointers.size()), pointers.data(), &refusal);
    if (arguments != 0 && arguments != -1) std::abort();
    // Whatever came before, a last word that loads code is refused.
    pointers.push_back("--opcode-lib=/tmp/x.so");
    if (EngineOptions_checkArguments(static_cast<int32_t>(pointers.size()), pointers.data(), &refusal) == 0) {
        // Only a word that takes the next one as its value (-o, -i ...) may
        // swallow it whole: then the same word alone must also be accepted.
        pointers.back() = "--opcode-dir=.";
        pointers.push_back("--opcode-lib=/tmp/x.so");
        if (EngineOptions_checkArguments(static_cast<int32_t>(pointers.size()), pointers.data(), &refusal) == 0) {
            std::abort();
        }
    }
    return 0;
}
