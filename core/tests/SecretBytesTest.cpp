#include "crypto/SecretBytes.h"

#include "LogCapture.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

using cdrc::crypto::BasicSecretBytes;
using cdrc::crypto::SecretBytes;

namespace {

// What a buffer did with its blocks: every block it gives back is looked at
// before it is freed.
struct BlockLog {
    int allocated = 0;
    int released = 0;
    int releasedWithData = 0;  // blocks given back holding a byte other than 0
};

template <class T>
struct CheckingAllocator {
    using value_type = T;
    explicit CheckingAllocator(BlockLog* l) : log(l) {}
    template <class U>
    CheckingAllocator(const CheckingAllocator<U>& other) : log(other.log) {}

    T* allocate(std::size_t n) {
        ++log->allocated;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* block, std::size_t n) {
        ++log->released;
        if (std::any_of(block, block + n, [](T c) { return c != 0; })) ++log->releasedWithData;
        std::allocator<T>().deallocate(block, n);
    }

    BlockLog* log;
};

using Checked = BasicSecretBytes<CheckingAllocator<char>>;

const char kKey[] = "0123456789abcdef0123456789abcdef";

// Every way a buffer lets go of its bytes overwrites them first, and none
// is given back twice or kept.
TEST(SecretBytesTest, EveryBlockIsOverwrittenBeforeItIsGivenBack) {
    struct Case {
        const char* name;
        std::function<void(BlockLog*)> run;
    };
    const Case cases[] = {
        {"destroyed", [](BlockLog* log) { Checked bytes(kKey, 32, CheckingAllocator<char>(log)); }},
        {"cleared",
         [](BlockLog* log) {
             Checked bytes(kKey, 32, CheckingAllocator<char>(log));
             bytes.Clear();
             EXPECT_TRUE(bytes.empty());
             EXPECT_EQ(log->released, 1);  // at once, not at destruction
         }},
        {"grown by appending",
         [](BlockLog* log) {
             Checked bytes{CheckingAllocator<char>(log)};
             for (int i = 0; i < 200; ++i) bytes.Append(kKey[i % 32]);
             EXPECT_GT(log->allocated, 2);
             EXPECT_TRUE(bytes.SameBytes(kKey, 32) || bytes.size() == 200u);
         }},
        {"reserved and resized",
         [](BlockLog* log) {
             Checked bytes(kKey, 32, CheckingAllocator<char>(log));
             bytes.Reserve(1000);
             bytes.Resize(4);
             bytes.Resize(64);
             EXPECT_TRUE(std::all_of(bytes.data() + 4, bytes.data() + 64, [](char c) { return c == 0; }));
         }},
        {"assigned over by a move",
         [](BlockLog* log) {
             Checked target(kKey, 32, CheckingAllocator<char>(log));
             Checked source(kKey, 16, CheckingAllocator<char>(log));
             target = std::move(source);
             EXPECT_EQ(log->released, 1);  // the target's own block, overwritten
             EXPECT_TRUE(source.empty());
             EXPECT_TRUE(target.SameBytes(kKey, 16));
         }},
        {"moved out of",
         [](BlockLog* log) {
             Checked source(kKey, 32, CheckingAllocator<char>(log));
             Checked moved(std::move(source));
             EXPECT_TRUE(source.empty());
             EXPECT_EQ(source.data(), nullptr);
             EXPECT_TRUE(moved.SameBytes(kKey, 32));
             EXPECT_EQ(log->allocated, 1);  // the block moved, no copy was made
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockLog log;
        c.run(&log);
        EXPECT_GT(log.allocated, 0);
        EXPECT_EQ(log.released, log.allocated);
        EXPECT_EQ(log.releasedWithData, 0);
    }
}

QByteArray Bytes(const SecretBytes& bytes) { return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())); }

QByteArray RandomBytes(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The conversions give what Qt's own give, without Qt's temporaries.
TEST(SecretBytesTest, ConversionsMatchQt) {
    for (const QString& text : {QString(), QStringLiteral("plain"), QStringLiteral("  spaced  "),
                                QString::fromUtf8("n\xc3\xa4me \xe2\x82\xac \xf0\x9f\x94\x91"),
                                QString(QChar(0xD800)) + QStringLiteral("lone surrogate"),
                                QStringLiteral("end") + QChar(0xD83D), QString(QChar(0xDC00)) + QChar(0xD800)}) {
        EXPECT_EQ(Bytes(cdrc::crypto::Utf8Of(text)), text.toUtf8()) << text.toStdString();
        EXPECT_EQ(cdrc::crypto::TextCopyOf(cdrc::crypto::Utf8Of(text)), QString::fromUtf8(text.toUtf8()));
    }
    for (int size = 0; size < 70; ++size) {
        const QByteArray raw = RandomBytes(size);
        SecretBytes encoded(",", 1);  // appended after what is there
        cdrc::crypto::AppendBase64(SecretBytes(raw.constData(), raw.size()), &encoded);
        EXPECT_EQ(Bytes(encoded), "," + raw.toBase64()) << size;
        EXPECT_EQ(Bytes(cdrc::crypto::HexOf(reinterpret_cast<const unsigned char*>(raw.constData()), raw.size())),
                  raw.toHex())
            << size;
        const QByteArray text = raw.toBase64();
        EXPECT_EQ(Bytes(cdrc::crypto::DecodeBase64Leniently(QString::fromLatin1(text))), raw) << size;
    }
    // Lenient decoding skips what is not of the alphabet, as Qt's default does.
    for (const char* text : {"", "aGk*=!", "!!*", "a2V5", " a2V5 ", "aG\nk=", "a=G=k", "YWJj\r\nZGVm",
                             "Zm9vYmFy====", "-_-_", "QUJD\xc3\xa4RA=="}) {
        const QByteArray expected = QByteArray::fromBase64(QByteArray(text));
        EXPECT_EQ(Bytes(cdrc::crypto::DecodeBase64Leniently(QString::fromLatin1(text))), expected) << text;
        EXPECT_EQ(Bytes(cdrc::crypto::DecodeBase64Leniently(SecretBytes(text, std::strlen(text)))), expected) << text;
    }
}

// A text that another QString still shares is not written over (that would
// change the other holder's text) but let go, and the log says so.
TEST(SecretBytesTest, SharedTextIsLetGoAndReported) {
    cdrc::testsupport::TempDir dir;
    cdrc::coretest::LogCapture log(dir.filePath(QStringLiteral("cdrc-core.log")));
    const QString original = QString::fromLatin1(kKey);
    QString own(original.constData(), original.size());  // a copy of its own
    QString shared = own;
    cdrc::crypto::WipeText(shared);
    EXPECT_TRUE(shared.isEmpty());
    EXPECT_EQ(own, original);
    EXPECT_EQ(log.withMessage(QStringLiteral("key text still held elsewhere")).size(), 1u);

    cdrc::crypto::WipeText(own);
    EXPECT_TRUE(own.isEmpty());
    EXPECT_EQ(log.withMessage(QStringLiteral("key text still held elsewhere")).size(), 1u);
}

}  // namespace
