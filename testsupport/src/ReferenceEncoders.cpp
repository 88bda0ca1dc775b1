/*
 * Compresses test data with the zlib, brotli and zstd libraries themselves, each in one call into
 * a buffer of the library's own upper bound, then cut to the real length. An error ends the
 * process through qFatal, so callers have no failure to handle.
 */
#include "cdrc/testsupport/ReferenceEncoders.h"

#include <QtGlobal>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace cdrc::testsupport {

// windowBits also picks the wrapping: 9 to 15 gives a zlib header, a negative value raw deflate,
// and 16 added to the size gzip.
QByteArray Deflate(const QByteArray& plain, int windowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        qFatal("reference encoders: cannot start deflating");
    }
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(plain.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // With the whole input and enough room at hand, one call finishes the stream; anything but
    // Z_STREAM_END is an error.
    const int result = deflate(&stream, Z_FINISH);
    out.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        qFatal("reference encoders: deflate failed");
    }
    return out;
}

// 31 is 15 + 16: the largest window, 32 KiB, in a gzip wrapping.
QByteArray Gzip(const QByteArray& plain) { return Deflate(plain, 31); }

QByteArray Brotli(const QByteArray& plain, int quality, int windowBits) {
    // Holds the room available going in and the bytes written coming out.
    size_t size = BrotliEncoderMaxCompressedSize(static_cast<size_t>(plain.size()));
    QByteArray out(static_cast<qsizetype>(size), '\0');
    if (!BrotliEncoderCompress(quality, windowBits, BROTLI_MODE_GENERIC, static_cast<size_t>(plain.size()),
                               reinterpret_cast<const uint8_t*>(plain.constData()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        qFatal("reference encoders: brotli failed");
    }
    out.resize(static_cast<qsizetype>(size));
    return out;
}

QByteArray Zstd(const QByteArray& plain, int level) {
    QByteArray out(static_cast<qsizetype>(ZSTD_compressBound(static_cast<size_t>(plain.size()))), '\0');
    const size_t size = ZSTD_compress(out.data(), static_cast<size_t>(out.size()), plain.constData(),
                                      static_cast<size_t>(plain.size()), level);
    // The result is either a length or an error code in the same type, so it is tested before it
    // is used as a size.
    if (ZSTD_isError(size) != 0) {
        qFatal("reference encoders: zstd failed");
    }
    out.resize(static_cast<qsizetype>(size));
    return out;
}

}  // namespace cdrc::testsupport
