#pragma once

// Undoes the content coding a server applied to a reply's body (gzip,
// deflate, br, zstd: what the client offers in Accept-Encoding, as Qt's own
// engine does), as the body arrives and never more at a time than the
// reader has room for: a body that inflates without end is held to the
// reply's caps like any other.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <utility>

namespace cdrc::net {

class ContentDecoder {
public:
    virtual ~ContentDecoder() = default;

    // The codings offered in every request that names none itself.
    static QByteArray AcceptedEncodings();
    // A decoder for the reply's Content-Encoding value, or none when the
    // value names no coding this client undoes (identity, or one it never
    // offered): such a body is handed on as it came.
    static std::unique_ptr<ContentDecoder> For(const QByteArray& contentEncoding);

    // Decodes from the `size` bytes at `data`, appending at most `room`
    // bytes to `out`; returns how many input bytes it took (the rest waits
    // for the next call), or -1 on a body that is no valid stream of its
    // coding, or has bytes after its end (Error() says why). Output may
    // wait inside the decoder when `room` ran out: HasPendingOutput() then
    // asks for another call, with more room, even without new input.
    qint64 Decode(const char* data, qint64 size, QByteArray* out, qint64 room);
    bool HasPendingOutput() const { return pendingOutput_; }
    // What was decoded so far is a whole stream of the coding, or nothing
    // came at all (an empty body is empty in every coding, as Qt's engine
    // and curl read it): a body that ends now has lost nothing.
    bool Complete() const { return complete_ || !tookInput_; }
    QString Error() const { return error_; }

protected:
    struct Step {
        qint64 used = 0;  // input bytes taken
        qint64 made = 0;  // output bytes written
        bool failed = false;
    };
    // One call of the coding's library: input at `data`, output room at `out`.
    virtual Step Run(const char* data, qint64 size, char* out, qint64 room) = 0;
    // `step` (what it took and made so far) as a failure, for `why`.
    Step Failed(QString why, Step step) {
        error_ = std::move(why);
        step.failed = true;
        return step;
    }
    Step Failed(QString why) { return Failed(std::move(why), Step()); }

    bool complete_ = false;
    bool ended_ = false;  // the stream has ended: any byte that follows is an error
    QString error_;

private:
    bool pendingOutput_ = false;
    bool tookInput_ = false;
};

}  // namespace cdrc::net
