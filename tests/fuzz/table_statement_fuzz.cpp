// The f-statement size reader over any text: it stays inside the text, gives
// one of its three answers, and no text before it can hide a later oversized
// table (an unclosed quote, a statement left without fields, a size written
// oddly).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "csound/TableStatement.h"

namespace {

constexpr int64_t LIMIT = 1000;

bool isAnswer(int check) {
    return check == TABLE_STATEMENT_OK || check == TABLE_STATEMENT_TOO_LARGE || check == TABLE_STATEMENT_UNREADABLE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int answer = TableStatement_checkScore(text, LIMIT);
    if (!isAnswer(answer)) std::abort();
    // Asking for the tables changes no answer, and every table of a text
    // let through is within the limit.
    std::vector<TableRequest> requests;
    if (TableStatement_checkScore(text, LIMIT, &requests) != answer) std::abort();
    if (answer == TABLE_STATEMENT_OK) {
        for (const TableRequest& request : requests) {
            if (request.points < 0 || request.points > LIMIT) std::abort();
        }
    }
    // Any text followed on a line of its own by a table above the limit is
    // never let through.
    const std::string followed = std::string(text) + "\nf 1 0 1001 10 1\n";
    if (TableStatement_checkScore(followed, LIMIT) == TABLE_STATEMENT_OK) std::abort();
    // Numbers as an event gives them: the third is the size.
    if (size >= 12) {
        float fields[3];
        __builtin_memcpy(fields, data, sizeof fields);
        if (!isAnswer(TableStatement_checkFields('f', fields, 3, LIMIT))) std::abort();
    }
    return 0;
}
