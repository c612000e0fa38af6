/*
 * Keeps six texts in one heap record, each a separate OwnedText copy that the record owns. The
 * setters copy the caller's strings in, the getters lend out pointers to the stored copies, and
 * destroy frees the copies before the record. There is no locking here, so callers must keep a
 * setter from running while another thread reads.
 */
#include "csound/Performance.h"

#include <new>

#include "csound/OwnedText.h"
#include "support/output.h"

Performance* Performance_init() {
    // The braces zero all six pointers, which OwnedText views as empty texts and can release
    // without a store.
    auto* performance = new (std::nothrow) Performance{};
    if (performance == nullptr) output(1, "out of memory\n");
    return performance;
}

void Performance_destroy(Performance* performance) {
    if (performance == nullptr) return;
    OwnedText_release(&performance->MIDIFileName);
    OwnedText_release(&performance->orchestraFileName);
    OwnedText_release(&performance->scoreFileName);
    OwnedText_release(&performance->MIDIRefName);
    OwnedText_release(&performance->orchestraRefName);
    OwnedText_release(&performance->scoreRefName);
    delete performance;
}

// The old file name's block is freed before `refName` is read, so `refName` must not point into
// the stored file name.
void Performance_setOrchestraFilename(Performance* performance, const char* refName, const char* fileName) {
    OwnedText_replace(&performance->orchestraFileName, fileName);
    OwnedText_replace(&performance->orchestraRefName, refName);
}

void Performance_setScoreFilename(Performance* performance, const char* refName, const char* fileName) {
    OwnedText_replace(&performance->scoreFileName, fileName);
    OwnedText_replace(&performance->scoreRefName, refName);
}

void Performance_setMIDIFilename(Performance* performance, const char* refName, const char* fileName) {
    OwnedText_replace(&performance->MIDIFileName, fileName);
    OwnedText_replace(&performance->MIDIRefName, refName);
}

const char* Performance_orchestraFileName(const Performance* performance) {
    // Never null; the pointer holds only until the next successful store of this name or the
    // destroy.
    return OwnedText_view(performance->orchestraFileName);
}

const char* Performance_scoreFileName(const Performance* performance) {
    return OwnedText_view(performance->scoreFileName);
}

const char* Performance_MIDIFileName(const Performance* performance) {
    return OwnedText_view(performance->MIDIFileName);
}

const char* Performance_orchestraRefName(const Performance* performance) {
    return OwnedText_view(performance->orchestraRefName);
}

const char* Performance_scoreRefName(const Performance* performance) {
    return OwnedText_view(performance->scoreRefName);
}

const char* Performance_MIDIRefName(const Performance* performance) {
    return OwnedText_view(performance->MIDIRefName);
}
