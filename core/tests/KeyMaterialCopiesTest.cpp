// No copy of key material that the core makes is given back to the heap
// without being overwritten: every block freed while a key passes through
// is searched for the key's bytes (as UTF-8 and as UTF-16 text, and raw).
//
// The key-service replies carry a key only in Base64; Qt keeps copies of
// those replies (network buffers, the parsed JSON) that no caller can reach,
// so the searches here look for the forms that only the core itself makes:
// the decoded plaintext and the key text handed in.

#include "FreedMemoryScan.h"
#include "LogCapture.h"
#include "crypto/KeyHelpers.h"
#include "crypto/OpenBaoClient.h"
#include "crypto/SecretBytes.h"

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeKeyService.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace std::chrono_literals;
using cdrc::OpenBaoClient;
using cdrc::coretest::FreedMemoryScan;
using cdrc::testsupport::FakeKeyService;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;

namespace {

const QString kEntity = QStringLiteral("5d0e8a3c-1f2b-4c6d-9e7f-0a1b2c3d4e5f");

// 32 random bytes as 64 lower-case hex digits: a domain private key's text.
QByteArray RandomKeyHex() {
    QByteArray raw(32, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(raw.data()), raw.size() / 4);
    return raw.toHex();
}

// The bytes a QString holding this ASCII text keeps.
QByteArray Utf16(const QByteArray& ascii) {
    const QString text = QString::fromLatin1(ascii);
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

class KeyMaterialCopiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FreedMemoryScan::Available()) {
            GTEST_SKIP() << "the freed-memory scan rides on the sanitizers' free hook: build with CDRC_SANITIZE";
        }
        // The scan itself must see a copy that is freed as it was.
        const QByteArray marker = RandomKeyHex();
        FreedMemoryScan::Arm({marker});
        { QByteArray copy(marker.constData(), marker.size()); }
        const FreedMemoryScan::Result seen = FreedMemoryScan::Disarm();
        ASSERT_EQ(seen.hits, std::vector<int>{1}) << "the scan does not see freed blocks";
        service_.CreateKey(kEntity);
    }

    // Runs one operation on a client of its own and returns once the client
    // and every reply it read are deleted.
    bool RunAndDelete(const std::function<void(OpenBaoClient&)>& connectAndStart) {
        auto client = std::make_unique<OpenBaoClient>(service_.BaseUrl());
        bool finished = false;
        QObject::connect(client.get(), &OpenBaoClient::Finished, client.get(), [&finished] { finished = true; });
        connectAndStart(*client);
        const bool done = WaitUntil([&] { return finished; });
        client.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return done;
    }

    TempDir dir_;
    cdrc::coretest::LogCapture log_{dir_.filePath(QStringLiteral("cdrc-core.log"))};
    FakeKeyService service_;
    QString jwt_ = service_.IssueJwt(kEntity);
};

// The key text handed to EncryptText is wrapped and sent; the client's
// copies of it (the stored plaintext, its UTF-8 bytes, the request body)
// are overwritten before they are freed. Handed over as text (the caller's
// own copy is kept past the scan) or in its owning buffer, as a new domain
// key is.
TEST_F(KeyMaterialCopiesTest, TextToWrapLeavesNoCopyBehind) {
    service_.FailWith("POST", FakeKeyService::EncryptPath(kEntity),
                      FakeReply::Raw(R"({"data":{"ciphertext":"vault:v1:AAAA"}})"));
    for (const bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "owning buffer" : "text");
        const QByteArray key = RandomKeyHex();
        const QString input = QString::fromLatin1(key);
        const auto sentBefore = service_.Server().RequestsTo(FakeKeyService::EncryptPath(kEntity)).size();

        FreedMemoryScan::Arm({key, Utf16(key)});
        QString ciphertext;
        const bool done = RunAndDelete([&](OpenBaoClient& client) {
            QObject::connect(&client, &OpenBaoClient::EncryptTextFinished, &client,
                             [&ciphertext](const QString& c) { ciphertext = c; });
            if (owned) {
                client.EncryptText(jwt_, cdrc::crypto::SecretBytes(key.constData(), key.size()));
            } else {
                client.EncryptText(jwt_, input);
            }
        });
        const FreedMemoryScan::Result result = FreedMemoryScan::Disarm();

        ASSERT_TRUE(done);
        EXPECT_EQ(ciphertext, QStringLiteral("vault:v1:AAAA"));
        const auto sent = service_.Server().RequestsTo(FakeKeyService::EncryptPath(kEntity));
        ASSERT_EQ(sent.size(), sentBefore + 1);
        EXPECT_EQ(sent.last().body, QByteArray(R"({"plaintext":")") + key.toBase64() + R"("})");
        EXPECT_GT(result.blocks, 0);
        EXPECT_EQ(result.hits, (std::vector<int>{0, 0})) << "UTF-8 and UTF-16 copies freed unwiped";
    }
}

// The unwrapped key reaches the receivers, and every copy the client made
// (decoded bytes, the emitted text) is overwritten once they return. A
// receiver that keeps a copy of the text is told of in the log: the client
// cannot overwrite a text another holder still reads.
TEST_F(KeyMaterialCopiesTest, UnwrappedTextLeavesNoCopyBehind) {
    struct Case {
        const char* name;
        bool receiverKeepsCopy;
    };
    for (const Case c : {Case{"receiver copies nothing", false}, Case{"receiver keeps a copy", true}}) {
        SCOPED_TRACE(c.name);
        const QByteArray key = RandomKeyHex();
        service_.FailWith("POST", FakeKeyService::DecryptPath(kEntity),
                          FakeReply::Raw(QByteArray(R"({"data":{"plaintext":")") + key.toBase64() + R"("}})"));
        const auto warningsBefore = log_.withMessage(QStringLiteral("key text still held elsewhere")).size();

        QString kept;
        FreedMemoryScan::Arm({key, Utf16(key)});
        bool matched = false;
        const bool done = RunAndDelete([&](OpenBaoClient& client) {
            QObject::connect(&client, &OpenBaoClient::DecryptTextFinished, &client, [&](const QString& plaintext) {
                matched = plaintext == QLatin1String(key);
                if (c.receiverKeepsCopy) kept = plaintext;
            });
            client.DecryptText(jwt_, QStringLiteral("vault:v1:AAAA"));
        });
        const FreedMemoryScan::Result result = FreedMemoryScan::Disarm();

        ASSERT_TRUE(done);
        EXPECT_TRUE(matched);
        EXPECT_GT(result.blocks, 0);
        EXPECT_EQ(result.hits, (std::vector<int>{0, 0})) << "UTF-8 and UTF-16 copies freed unwiped";
        const auto warnings = log_.withMessage(QStringLiteral("key text still held elsewhere")).size();
        EXPECT_EQ(warnings - warningsBefore, c.receiverKeepsCopy ? 1u : 0u);
        EXPECT_EQ(kept.isEmpty(), !c.receiverKeepsCopy);
    }
}

// A new key pair's private key exists as its owner's text only: the raw
// bytes and the hex text made on the way are overwritten.
TEST_F(KeyMaterialCopiesTest, NewKeyPairLeavesNoCopyBehind) {
    FreedMemoryScan::Arm({}, true);
    const cdrc::crypto::KeyPair keys = cdrc::crypto::GenerateKeyPair();
    const FreedMemoryScan::Result result = FreedMemoryScan::Disarm();

    ASSERT_FALSE(result.recordOverflow);
    EXPECT_GT(result.blocks, 0);
    const QByteArray hex(keys.privateKey.data(), static_cast<qsizetype>(keys.privateKey.size()));
    ASSERT_EQ(hex.size(), 64);
    for (const QByteArray& form : {QByteArray::fromHex(hex), hex, Utf16(hex)}) {
        EXPECT_EQ(FreedMemoryScan::CountRecorded(form), 0) << "a form of the private key was freed unwiped";
    }
}

}  // namespace
