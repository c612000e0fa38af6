// Function tables that a client asks for live ("f" statements in
// event_string, or an "f" event given as numbers) are allocated by Csound at
// once, at the size the statement says: 30 bytes of text can ask for
// gigabytes. Their sizes are read here before Csound sees them.
//
// A size is the statement's third field (p3): the number of points, each a
// MYFLT (8 bytes), plus a guard point. A negative size asks for the same
// number of points without rounding to a power of two; 0 lets the GEN
// routine decide (a sound file's length for GEN01), which no text can
// inflate. Statements without a size ("f0 3600" keeps the score going) pass.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

enum TableStatementCheck : int {
    TABLE_STATEMENT_OK = 0,
    // An f statement asks for more points than the limit.
    TABLE_STATEMENT_TOO_LARGE = 1,
    // An f statement's size is not a plain finite number ("[2^28]", "$SIZE",
    // "nan"): what Csound would make of it cannot be known here.
    TABLE_STATEMENT_UNREADABLE = 2,
};

// Looks at every f statement of a score text. A statement starts with a
// token (whitespace-separated, outside double quotes, a quoted string
// ending at its closing quote or the line end) beginning with its
// letter; its fields run over line ends until the next such token, so no
// layout hides a size. The letter may stand alone ("f 1 0 16 10 1") or
// carry p1 ("f1 0 16 10 1"). Numbers are read as strtod reads them
// (decimal, exponent, hexadecimal, inf and nan) and must use the whole field.
// A quote in p1 or p2 makes the statement unreadable: the engine may end
// that string elsewhere and take a later field as the size.
// With `requests`, also every f statement's table number and the points it
// asks for, in order (only meaningful when the check passed).
struct TableRequest {
    bool numberKnown;  // p1 a plain number; otherwise the table is counted as a new one
    double number;     // negative: the table of that number is freed
    int64_t points;    // 0: the GEN routine decides (no text can inflate it)
};
int TableStatement_checkScore(std::string_view text, int64_t limit, std::vector<TableRequest>* requests = nullptr);

// The same for one event given as numbers: `statement` its letter, `pfields`
// p1 onwards (`count` of them).
int TableStatement_checkFields(char statement, const float* pfields, int32_t count, int64_t limit,
                               std::vector<TableRequest>* requests = nullptr);

// The text "/server/error" 8 carries for a refused statement, for the command
// given (at most 40 characters of it are used), into `text`.
void TableStatement_refusalText(const char* command, int check, int64_t limit, char* text, int32_t size);
