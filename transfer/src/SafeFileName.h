#pragma once

// Safe names for received files: one path component, free in the save folder.

#include "cdrc/transfer/TransferTypes.h"

#include <cstddef>
#include <memory>
#include <string>

namespace cdrc::transfer {

// The longest file name (in bytes) most file systems accept.
inline constexpr std::size_t kMaxNameBytes = 255;

// The announced name as one safe path component: its last "/"-separated
// part, "\" and control characters replaced by "_", white space trimmed at
// both ends and leading dots removed (never a hidden file), at most
// kMaxNameBytes bytes (the suffix kept); "received.bin" when nothing usable
// remains.
std::string SanitizeFileName(const std::string& announced);

// Candidate `n` for a sanitised name: the name itself for 0, else
// base + "(n)" + "." + suffix (no "." + suffix when the suffix is empty).
// Shortened, keeping the "(n)" and the suffix, so that the candidate plus
// ".part" still fits in kMaxNameBytes.
std::string CandidateFileName(const std::string& name, int n);

// A ".part" file created exclusively for the first free candidate.
struct PartFile {
    int fd = -1;
    std::string finalPath;
    std::string partPath;
    // What removes or keeps the file: the caller's record, or when there is
    // none, a check that the name is still the file created.
    std::unique_ptr<RecordedPartFile> record;
};

// Takes the first candidate (0 to 9999) for which neither the name nor its
// ".part" exists in `dir` and creates the ".part" exclusively, following no
// link, through `recorder` when one is given; when another process takes it
// first, moves on to the next candidate. Returns fd -1 with `error` set when
// no file could be created.
PartFile CreateFreePartFile(const std::string& dir, const std::string& name, std::string* error,
                            const PartFileRecorder& recorder = {});

// Gives the file `fd` is open on (written as `partPath`) the name
// `finalPath`, never replacing an existing file there, and takes the name
// `partPath` from it while that still holds it. Only the very file written is
// ever published: what another process put at `partPath` meanwhile is
// neither saved nor removed (tcrypto::publish_held_file). False with the
// system's reason in `error`. `fd` may be closed afterwards.
bool PublishPartFile(int fd, const std::string& partPath, const std::string& finalPath, std::string* error);

}  // namespace cdrc::transfer
