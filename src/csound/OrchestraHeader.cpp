/*
 * Two separate scans of orchestra text, each paired with a wrapper that reads a file and hands the
 * bytes on. The rate scan goes line by line and stops at the first line that settles the answer;
 * the program scan searches the whole text for a word, wherever it stands. Nothing is kept between
 * calls, and a file that cannot be opened gives the same result as text with nothing found.
 */
#include "csound/OrchestraHeader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// The cast matters: isalnum is undefined for a negative char, which a UTF-8 byte can be.
bool isNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string_view trimLeft(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// `word` as a whole word at the start of the line.
bool startsWithWord(std::string_view line, std::string_view word) {
    return line.substr(0, word.size()) == word && (line.size() == word.size() || !isNameCharacter(line[word.size()]));
}

// A plain positive number, followed by nothing but blanks or a comment.
double plainNumber(std::string_view text) {
    text = trimLeft(text);
    size_t length = 0;
    // At most 32 characters fit beside the zero in `digits`; a longer number leaves a digit in
    // `rest` and yields 0.
    while (length < text.size() && length < 32 &&
           (std::isdigit(static_cast<unsigned char>(text[length])) != 0 || text[length] == '.')) {
        ++length;
    }
    if (length == 0) return 0.0;
    const std::string_view rest = trimLeft(text.substr(length));
    if (!rest.empty() && rest.front() != ';' && rest.substr(0, 2) != "//" && rest.front() != '\r') return 0.0;
    char digits[33] = {};
    text.copy(digits, length);
    char* end = nullptr;
    const double value = std::strtod(digits, &end);
    // strtod must use every character: `1.2.3` stops at the second dot and yields 0.
    if (end != digits + length || !std::isfinite(value) || value <= 0.0) return 0.0;
    return value;
}

}  // namespace

double OrchestraHeader_sampleRate(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = trimLeft(text.substr(0, end));
        // Without the npos case, end + 1 would wrap to 0 and the last line would be read for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (startsWithWord(line, "instr")) return 0.0;
        if (!startsWithWord(line, "sr")) continue;
        const std::string_view rest = trimLeft(line.substr(2));
        if (rest.empty() || rest.front() != '=') continue;
        return plainNumber(rest.substr(1));
    }
    return 0.0;
}

double OrchestraHeader_fileSampleRate(const char* path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int file = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) return 0.0;
    char text[ORCHESTRA_HEADER_SCAN_BYTES];
    const ssize_t count = read(file, text, sizeof text);
    close(file);
    if (count <= 0) return 0.0;
    return OrchestraHeader_sampleRate(std::string_view(text, static_cast<size_t>(count)));
}

bool OrchestraHeader_runsPrograms(std::string_view text) {
    for (size_t at = text.find("system"); at != std::string_view::npos; at = text.find("system", at + 1)) {
        if (at > 0 && isNameCharacter(text[at - 1])) continue;
        std::string_view rest = text.substr(at + 6);
        // `system_i(` leaves `(` and counts, while `system_info` leaves `nfo` and does not.
        if (rest.substr(0, 2) == "_i") rest = rest.substr(2);
        if (rest.empty() || !isNameCharacter(rest.front())) return true;
    }
    return false;
}

bool OrchestraHeader_fileRunsPrograms(const char* path) {
    const int file = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) return false;
    std::string text;
    char chunk[65536];
    ssize_t count = 0;
    while (text.size() < ORCHESTRA_PROGRAM_SCAN_BYTES && (count = read(file, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(count));
    }
    close(file);
    return OrchestraHeader_runsPrograms(text);
}
