/*
 * Reads a WAV file strictly: headerError checks the 44-byte header field by field against itself
 * and the file's length, and samples are decoded only when it finds nothing wrong. The first
 * mismatch becomes the error text, and an empty text means valid.
 */
#include "support/WavFile.h"

#include <fstream>
#include <iterator>

namespace {

uint32_t littleEndian(const std::vector<unsigned char>& bytes, size_t at, int size) {
    uint32_t value = 0;
    // Starts at the highest byte: 80 BB 00 00 gives 0xBB80, or 48000. The caller makes sure the
    // bytes exist.
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + size_t(i)];
    return value;
}

bool textAt(const std::vector<unsigned char>& bytes, size_t at, const char* text) {
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (bytes[at + i] != static_cast<unsigned char>(text[i])) return false;
    }
    return true;
}

std::string headerError(const std::vector<unsigned char>& bytes, bool growing) {
    constexpr size_t HEADER = 44;
    // Must come first, since the checks below read fixed offsets up to byte 43.
    if (bytes.size() < HEADER) return "shorter than a WAV header";
    if (!textAt(bytes, 0, "RIFF") || !textAt(bytes, 8, "WAVE")) return "not a RIFF WAVE file";
    if (!textAt(bytes, 12, "fmt ") || littleEndian(bytes, 16, 4) != 16) return "no 16-byte fmt chunk first";
    if (littleEndian(bytes, 20, 2) != 1) return "not PCM";
    if (littleEndian(bytes, 34, 2) != 16) return "not 16 bits per sample";
    uint32_t channels = littleEndian(bytes, 22, 2);
    uint32_t rate = littleEndian(bytes, 24, 4);
    // Refusing zero channels here also keeps the remainder at the end from dividing by zero.
    if (channels == 0 || littleEndian(bytes, 32, 2) != channels * 2) return "block align does not match channels";
    if (littleEndian(bytes, 28, 4) != rate * channels * 2) return "byte rate does not match";
    if (!textAt(bytes, 36, "data")) return "no data chunk after fmt";
    uint32_t dataBytes = littleEndian(bytes, 40, 4);
    // The RIFF size leaves out its own first 8 bytes, so 1000 data bytes need 1036.
    if (littleEndian(bytes, 4, 4) != dataBytes + 36) return "RIFF size does not match the data size";
    if (growing ? dataBytes > bytes.size() - HEADER : dataBytes != bytes.size() - HEADER) {
        return "data size does not match the file size";
    }
    if (dataBytes % (channels * 2) != 0) return "data is not a whole number of frames";
    return "";
}

}  // namespace

WavFile readWavFile(const std::string& path, bool growing) {
    WavFile wav;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        wav.error = "cannot open " + path;
        return wav;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    wav.error = headerError(bytes, growing);
    if (!wav.valid()) return wav;
    wav.channels = int(littleEndian(bytes, 22, 2));
    wav.sampleRate = int(littleEndian(bytes, 24, 4));
    // The end comes from the header, so bytes a growing file holds beyond it are ignored.
    size_t end = 44 + littleEndian(bytes, 40, 4);
    for (size_t at = 44; at + 1 < end; at += 2) {
        wav.samples.push_back(static_cast<int16_t>(littleEndian(bytes, at, 2)));
    }
    return wav;
}
