#include "csound/TableStatement.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Hands out whitespace-separated tokens; a double-quoted string (to its
// closing quote or the end) is one token with its spaces.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}

    bool next(std::string_view* token) {
        while (position_ < text_.size() && isSpace(text_[position_])) ++position_;
        if (position_ >= text_.size()) return false;
        const size_t start = position_;
        if (text_[position_] == '"') {
            // A string ends at its closing quote or at the line end, which
            // ends Csound's statement too: an unclosed quote hides nothing
            // of the lines after it.
            const size_t close = text_.find_first_of("\"\n", position_ + 1);
            position_ = close == std::string_view::npos ? text_.size() : close + 1;
        } else {
            while (position_ < text_.size() && !isSpace(text_[position_])) ++position_;
        }
        *token = text_.substr(start, position_ - start);
        return true;
    }

private:
    std::string_view text_;
    size_t position_ = 0;
};

bool startsStatement(std::string_view token) {
    const char c = token.front();
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A field as a plain finite number that uses the whole field.
bool plainNumber(std::string_view field, double* value) {
    // A number longer than this is not one Csound reads as a size either.
    if (field.size() > 64) return false;
    const std::string copy(field);
    char* end = nullptr;
    errno = 0;
    *value = std::strtod(copy.c_str(), &end);
    return end != copy.c_str() && *end == '\0' && std::isfinite(*value);
}

// Csound truncates the size to an integer; what counts is how many points
// are made, whichever sign asks for them.
int64_t pointsOf(double size) { return static_cast<int64_t>(std::min(std::fabs(std::trunc(size)), 9.0e18)); }

// The size a field asks for, judged against the limit.
int judgeSize(std::string_view field, int64_t limit, int64_t* points) {
    double value = 0.0;
    if (!plainNumber(field, &value)) return TABLE_STATEMENT_UNREADABLE;
    *points = pointsOf(value);
    return *points > limit ? TABLE_STATEMENT_TOO_LARGE : TABLE_STATEMENT_OK;
}

// The engine's line reader ends a string differently from Tokens (an
// escaped quote may not end it, and the string then runs on to a later
// quote), so a quote before the size could hide which field is the size.
// Table numbers and times are never strings: such a statement is refused.
bool hidesTheSize(std::string_view token) { return token.find('"') != std::string_view::npos; }

int worse(int a, int b) {
    // A size that cannot be read is refused like one above the limit;
    // TOO_LARGE is the one reported when both occur.
    if (a == TABLE_STATEMENT_TOO_LARGE || b == TABLE_STATEMENT_TOO_LARGE) return TABLE_STATEMENT_TOO_LARGE;
    return a != TABLE_STATEMENT_OK ? a : b;
}

}  // namespace

int TableStatement_checkScore(std::string_view text, int64_t limit, std::vector<TableRequest>* requests) {
    try {
        Tokens tokens(text);
        std::string_view token;
        int result = TABLE_STATEMENT_OK;
        // The p-field the next token is while inside an f statement, 0
        // outside one.
        int next = 0;
        // The f statement being read, handed out when the next statement
        // starts or the text ends: "f -2 0", which frees a table, has no size.
        TableRequest request{};
        bool inTable = false;
        const auto handOut = [&] {
            if (inTable && requests != nullptr) requests->push_back(request);
            inTable = false;
        };
        while (tokens.next(&token)) {
            if (next == 3) {
                // Whatever stands here is the size, a letter included.
                result = worse(result, judgeSize(token, limit, &request.points));
                next = 0;
            } else if (startsStatement(token)) {
                handOut();
                // "f" alone: p1 follows; "f1": the letter carries p1.
                next = token.front() != 'f' ? 0 : token.size() > 1 ? 2 : 1;
                request = TableRequest{};
                inTable = next > 0;
                if (next == 2 && hidesTheSize(token)) result = worse(result, TABLE_STATEMENT_UNREADABLE);
                if (next == 2) request.numberKnown = plainNumber(token.substr(1), &request.number);
            } else if (next > 0) {
                if (hidesTheSize(token)) result = worse(result, TABLE_STATEMENT_UNREADABLE);
                if (next == 1) request.numberKnown = plainNumber(token, &request.number);
                ++next;
            }
        }
        handOut();
        return result;
    } catch (...) {
        // No memory for a token's copy: nothing is let through unread.
        return TABLE_STATEMENT_UNREADABLE;
    }
}

int TableStatement_checkFields(char statement, const float* pfields, int32_t count, int64_t limit,
                               std::vector<TableRequest>* requests) {
    if (statement != 'f' || pfields == nullptr || count < 1) return TABLE_STATEMENT_OK;
    // Without a size ("f -2 0" frees table 2) nothing is made.
    const double size = count >= 3 ? pfields[2] : 0.0;
    if (!std::isfinite(size)) return TABLE_STATEMENT_UNREADABLE;
    const int64_t points = pointsOf(size);
    if (points > limit) return TABLE_STATEMENT_TOO_LARGE;
    if (requests != nullptr) {
        try {
            requests->push_back(TableRequest{std::isfinite(pfields[0]), pfields[0], points});
        } catch (...) {
            return TABLE_STATEMENT_UNREADABLE;
        }
    }
    return TABLE_STATEMENT_OK;
}

void TableStatement_refusalText(const char* command, int check, int64_t limit, char* text, int32_t size) {
    if (size <= 0) return;
    if (check == TABLE_STATEMENT_UNREADABLE) {
        std::snprintf(text, static_cast<size_t>(size), "%.40s: table size is not a plain number\n", command);
    } else {
        std::snprintf(text, static_cast<size_t>(size), "%.40s: table size above the limit (%lld points)\n", command,
                      static_cast<long long>(limit));
    }
}
