#pragma once

// What every fuzz target shares: the two entry points (libFuzzer's, also
// called by the plain replay runner), a property check that fails the way a
// sanitizer does, the process's Qt application and scratch folder, and a
// reader that takes structured values from the input.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace cdrc::fuzz {

// Prints what property broke and aborts: libFuzzer keeps the input as a
// crash, the replay test fails.
[[noreturn]] void Violation(const char* property, const std::string& detail);

// With CDRC_FUZZ_TRACE set, prints what an input came to (for checking that
// a seed reaches what it was written for); silent otherwise.
void Trace(const std::string& outcome);

// The process's QCoreApplication, created on first use. Qt's own messages
// below "critical" are dropped: malformed input makes a lot of them.
void EnsureApplication();

// A folder private to this process, made on first use and removed at exit.
const QString& ScratchFolder();
// An empty sub-folder of the scratch folder (removed and made again).
QString FreshFolder(const QString& name);

// Runs the thread's event loop (deferred deletions included) once.
void SpinOnce();

// Runs the thread's event loop until `done` holds; false when it still does
// not after kSpinLimitSeconds (far beyond what any input needs, so that a
// hang shows as a failure rather than a stuck run).
inline constexpr int kSpinLimitSeconds = 60;
bool SpinUntil(const std::function<bool()>& done);

// The input as a QByteArray without copying (valid during the call).
inline QByteArray View(const uint8_t* data, size_t size) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Inputs made of several parts keep them apart with a line holding "%%":
// "a\n%%\nb" is the parts "a" and "b". Readable seeds, and libFuzzer finds
// the separator by itself.
QList<QByteArray> SplitParts(const QByteArray& input);

// Takes bytes, numbers and pieces from the front of an input; a drained
// reader gives zeros and empty pieces.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return position_ >= size_; }
    uint8_t Byte() { return Empty() ? 0 : data_[position_++]; }
    uint16_t Uint16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint32_t Uint32() { return static_cast<uint32_t>(Uint16() | (static_cast<uint32_t>(Uint16()) << 16)); }
    // A piece of at most `max` bytes, preceded by its two-byte length.
    QByteArray Piece(size_t max = 65535);
    QByteArray Rest();

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace cdrc::fuzz

#define FUZZ_CHECK(condition, detail)                                    \
    do {                                                                 \
        if (!(condition)) ::cdrc::fuzz::Violation(#condition, (detail)); \
    } while (0)
