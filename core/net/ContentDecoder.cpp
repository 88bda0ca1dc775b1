#include "net/ContentDecoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>

namespace cdrc::net {

namespace {

// What one call of a library may write: small enough that a reply never
// holds much more than its room, large enough to keep the calls few.
constexpr qint64 kStepBytes = 64 * 1024;

// The largest window a zstd frame may ask for: 8 MiB, as HTTP's zstd coding
// allows; a frame that asks more is refused instead of costing its memory.
constexpr int kZstdWindowLogMax = 23;

// The largest window a brotli stream may fill: 8 MiB, as for zstd. Its
// header may ask for up to 16 MiB, but the library sizes the window to what
// the stream has written and announced so far, so a small body under a
// large window costs no more than it holds: the window is held at the
// allocation, where a stream that would pass the cap is refused. Besides its
// window the library allocates a few bytes of slack and tables far smaller.
constexpr size_t kBrotliWindowMax = size_t(1) << 23;
constexpr size_t kBrotliAllocationMax = kBrotliWindowMax + 4096;

class ZlibDecoder final : public ContentDecoder {
public:
    explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
    ~ZlibDecoder() override {
        if (started_) {
            inflateEnd(&stream_);
        }
    }

protected:
    Step Run(const char* data, qint64 size, char* out, qint64 room) override {
        Step step;
        if (!started_) {
            // "deflate" is meant to be zlib-wrapped, but servers send it raw
            // too: the two header bytes tell which.
            if (!gzip_ && size < 2) {
                return step;  // wait for the header
            }
            int windowBits = MAX_WBITS + 16;
            if (!gzip_) {
                const auto cmf = static_cast<unsigned char>(data[0]);
                const auto flg = static_cast<unsigned char>(data[1]);
                const bool wrapped = (cmf & 0x0f) == Z_DEFLATED && (cmf * 256 + flg) % 31 == 0;
                windowBits = wrapped ? MAX_WBITS : -MAX_WBITS;
            }
            if (inflateInit2(&stream_, windowBits) != Z_OK) {
                return Failed(QStringLiteral("cannot start inflating"));
            }
            started_ = true;
        }
        if (complete_) {
            if (size == 0) {
                return step;
            }
            // A gzip body may hold several members one after another; a byte
            // that starts none ends the stream. zlib checks the rest of the
            // next member's header as it reads it.
            if (!gzip_ || static_cast<unsigned char>(data[0]) != 0x1f) {
                ended_ = true;
                return step;
            }
            inflateReset(&stream_);
            complete_ = false;
        }
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = static_cast<uInt>(std::min<qint64>(size, 1 << 30));
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(room);
        const uInt inBefore = stream_.avail_in;
        const int result = inflate(&stream_, Z_NO_FLUSH);
        step.used = inBefore - stream_.avail_in;
        step.made = room - stream_.avail_out;
        switch (result) {
        case Z_OK:
        case Z_BUF_ERROR:  // no progress possible with what it was given
            break;
        case Z_STREAM_END:
            complete_ = true;
            ended_ = !gzip_;
            break;
        default:
            step = Failed(QString::fromLatin1(stream_.msg != nullptr ? stream_.msg : "invalid compressed data"), step);
            break;
        }
        return step;
    }

private:
    bool gzip_;
    bool started_ = false;
    z_stream stream_{};
};

class BrotliDecoder final : public ContentDecoder {
public:
    BrotliDecoder() : state_(BrotliDecoderCreateInstance(&Allocate, &Release, this)) {}
    ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

protected:
    Step Run(const char* data, qint64 size, char* out, qint64 room) override {
        Step step;
        if (state_ == nullptr) {
            return Failed(QStringLiteral("cannot start decoding brotli"));
        }
        size_t availableIn = static_cast<size_t>(size);
        const auto* nextIn = reinterpret_cast<const uint8_t*>(data);
        size_t availableOut = static_cast<size_t>(room);
        auto* nextOut = reinterpret_cast<uint8_t*>(out);
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        step.used = size - static_cast<qint64>(availableIn);
        step.made = room - static_cast<qint64>(availableOut);
        if (result == BROTLI_DECODER_RESULT_ERROR) {
            step = Failed(windowRefused_
                              ? QStringLiteral("the brotli body needs a window larger than 8 MiB")
                              : QString::fromLatin1(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_))),
                          step);
        } else if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            complete_ = true;
            ended_ = true;
        }
        return step;
    }

private:
    static void* Allocate(void* decoder, size_t size) {
        if (size > kBrotliAllocationMax) {
            static_cast<BrotliDecoder*>(decoder)->windowRefused_ = true;
            return nullptr;  // the library fails the stream
        }
        return std::malloc(size);
    }
    static void Release(void*, void* address) { std::free(address); }

    bool windowRefused_ = false;  // set before state_ is made: its allocator may write it
    BrotliDecoderState* state_;
};

class ZstdDecoder final : public ContentDecoder {
public:
    ZstdDecoder() : context_(ZSTD_createDCtx()) {
        if (context_ != nullptr) {
            ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

protected:
    Step Run(const char* data, qint64 size, char* out, qint64 room) override {
        Step step;
        if (context_ == nullptr) {
            return Failed(QStringLiteral("cannot start decoding zstd"));
        }
        ZSTD_inBuffer input{data, static_cast<size_t>(size), 0};
        ZSTD_outBuffer output{out, static_cast<size_t>(room), 0};
        const size_t result = ZSTD_decompressStream(context_, &output, &input);
        step.used = static_cast<qint64>(input.pos);
        step.made = static_cast<qint64>(output.pos);
        if (ZSTD_isError(result) != 0) {
            step = Failed(QString::fromLatin1(ZSTD_getErrorName(result)), step);
        } else if (step.used > 0 || step.made > 0) {
            // 0: a frame has ended and is flushed; another may follow.
            complete_ = result == 0;
        }
        return step;
    }

private:
    ZSTD_DCtx* context_;
};

}  // namespace

QByteArray ContentDecoder::AcceptedEncodings() { return QByteArrayLiteral("zstd, br, gzip, deflate"); }

std::unique_ptr<ContentDecoder> ContentDecoder::For(const QByteArray& contentEncoding) {
    const QByteArray coding = contentEncoding.trimmed().toLower();
    if (coding == "gzip" || coding == "x-gzip") {
        return std::make_unique<ZlibDecoder>(true);
    }
    if (coding == "deflate") {
        return std::make_unique<ZlibDecoder>(false);
    }
    if (coding == "br") {
        return std::make_unique<BrotliDecoder>();
    }
    if (coding == "zstd") {
        return std::make_unique<ZstdDecoder>();
    }
    return nullptr;
}

qint64 ContentDecoder::Decode(const char* data, qint64 size, QByteArray* out, qint64 room) {
    tookInput_ = tookInput_ || size > 0;
    qint64 consumed = 0;
    while (room > 0 && !ended_) {
        if (consumed == size && !pendingOutput_) {
            break;
        }
        const qint64 stepRoom = std::min(room, kStepBytes);
        const qsizetype before = out->size();
        out->resize(before + static_cast<qsizetype>(stepRoom));
        const Step step = Run(data + consumed, size - consumed, out->data() + before, stepRoom);
        out->resize(before + static_cast<qsizetype>(step.made));
        if (step.failed) {
            pendingOutput_ = false;
            return -1;
        }
        consumed += step.used;
        room -= step.made;
        // An output that filled its room may have more waiting inside.
        pendingOutput_ = step.made == stepRoom;
        if (step.used == 0 && step.made == 0) {
            break;  // the coding needs more input
        }
    }
    if (ended_) {
        pendingOutput_ = false;
        if (consumed < size) {
            // A body is one stream, not a stream and something else (curl
            // refuses such a body too).
            error_ = QStringLiteral("data after the end of the compressed body");
            return -1;
        }
    }
    return consumed;
}

}  // namespace cdrc::net
