#pragma once

// Bodies in a content coding, made by the compression libraries' own
// encoders (zlib, brotli, zstd): the independent reference that the
// client's decoding is held to.

#include <QByteArray>

namespace cdrc::testsupport {

// zlib's deflate, in the wrapping given by `windowBits` (31 gzip, 15 zlib,
// -15 raw).
QByteArray Deflate(const QByteArray& plain, int windowBits);
QByteArray Gzip(const QByteArray& plain);
// A brotli stream at `quality` whose header asks for a window of
// 2^`windowBits` - 16 bytes (10 to 24).
QByteArray Brotli(const QByteArray& plain, int quality = 5, int windowBits = 22);
// One zstd frame.
QByteArray Zstd(const QByteArray& plain, int level = 3);

}  // namespace cdrc::testsupport
