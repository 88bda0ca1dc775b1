// File-encryption requests against a scripted façade: the proposed name of a
// sealed file, the checks of a request in their order with the texts the
// interface shows, and how a job's events end it.

#include "BridgeLanguage.h"
#include "BridgeTestSupport.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using cdrc::Notification;

namespace {

// The folder must exist already, since opening a file does not create it. A failed ASSERT leaves
// this helper only, and the calling test runs on with the failure recorded.
void Touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("plain");
}

TEST(CdrcBridgeEncryption, TargetNameIsTheFirstFreeOne) {
    cdrc::testsupport::TempDir dir;
    const QDir root(dir.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("src")));
    ASSERT_TRUE(root.mkpath(QStringLiteral("out")));
    const QString source = root.filePath(QStringLiteral("src/report.pdf"));
    Touch(source);
    const auto in = [&](const char* relative) { return root.filePath(QLatin1String(relative)); };

    const struct {
        const char* name;
        // The number goes behind the complete file name, extension included, and before ".sealed".
        // The first free one is taken: with the plain name and (2) in use, the result is (1).
        QStringList files;    // taken beforehand (relative to the folder)
        QStringList folders;  // the same, as folders
        QString source;
        // Empty or blank means the folder of the source. Trailing slashes do not show in the
        // result.
        QString outputDir;
        // Empty where no name can be proposed, as for a source that ends in a slash or is blank.
        QString expected;
    } cases[] = {
        {"free, beside the source", {}, {}, source, {}, in("src/report.pdf.sealed")},
        {"blank folder means beside the source",
         {},
         {},
         QStringLiteral(" ") + source + QStringLiteral(" "),
         QStringLiteral("  "),
         in("src/report.pdf.sealed")},
        {"free, in the chosen folder", {}, {}, source, in("out") + QStringLiteral("//"), in("out/report.pdf.sealed")},
        {"1 to 3 taken",
         {"src/report.pdf.sealed", "src/report.pdf (1).sealed", "src/report.pdf (2).sealed",
          "src/report.pdf (3).sealed"},
         {},
         source,
         {},
         in("src/report.pdf (4).sealed")},
        {"a folder counts as taken", {}, {"src/report.pdf.sealed"}, source, {}, in("src/report.pdf (1).sealed")},
        {"a gap is reused",
         {"src/report.pdf.sealed", "src/report.pdf (2).sealed"},
         {},
         source,
         {},
         in("src/report.pdf (1).sealed")},
        {"a source without a file name", {}, {}, in("src") + QStringLiteral("/"), {}, QString()},
        {"no source", {}, {}, QStringLiteral("  "), in("out"), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdrc::testsupport::TempDir scratch;
        // Each case takes its names in a copy of the tree of its own.
        const QDir caseRoot(scratch.path());
        ASSERT_TRUE(caseRoot.mkpath(QStringLiteral("src")));
        ASSERT_TRUE(caseRoot.mkpath(QStringLiteral("out")));
        // The table was built with paths below dir, so the root is swapped for that of this case.
        // Padding around a path stays, and blank or relative texts pass unchanged.
        const auto moved = [&](QString path) { return path.replace(dir.path(), scratch.path()); };
        Touch(moved(source));
        for (const QString& f : c.files) Touch(caseRoot.filePath(f));
        for (const QString& f : c.folders) ASSERT_TRUE(caseRoot.mkpath(f));
        BridgeUnderTest t;

        EXPECT_EQ(t.bridge.encryptedTargetFilePath(moved(c.source), moved(c.outputDir)), moved(c.expected));
    }

    // A relative folder gives a relative result.
    BridgeUnderTest t;
    // The path is cleaned, "sealed/./x" becoming "sealed/x", but it is not made absolute.
    EXPECT_EQ(t.bridge.encryptedTargetFilePath(source, QStringLiteral("sealed/./x")),
              QStringLiteral("sealed/x/report.pdf.sealed"));
}

TEST(CdrcBridgeEncryption, NoTargetNameWhenAllNumbersAreTaken) {
    cdrc::testsupport::TempDir dir;
    const QDir root(dir.path());
    const QString source = root.filePath(QStringLiteral("a"));
    Touch(source);
    Touch(source + QStringLiteral(".sealed"));
    // Together with the plain name this leaves 9999 as the last number to try.
    for (int n = 1; n <= 9998; ++n) Touch(source + QStringLiteral(" (%1).sealed").arg(n));
    BridgeUnderTest t;
    EXPECT_EQ(t.bridge.encryptedTargetFilePath(source, QString()), source + QStringLiteral(" (9999).sealed"));

    Touch(source + QStringLiteral(" (9999).sealed"));
    // The search stops at 9999 and gives an empty text, not a name that is in use.
    EXPECT_EQ(t.bridge.encryptedTargetFilePath(source, QString()), QString());
}

// ---------------------------------------------------------------------------
// Requests

class CdrcBridgeEncryptionRequests : public BridgeLanguageTest {};

// Most rows carry a later fault besides the one they name, which pins the order: the blank source
// comes with a blank target and key as well, yet the source is reported. The order is session,
// source, target, key, and last the making of the folder.
TEST_P(CdrcBridgeEncryptionRequests, RefusalsComeInCheckOrderInsideTheCall) {
    cdrc::testsupport::TempDir dir;
    const QDir root(dir.path());
    const QString source = root.filePath(QStringLiteral("plain.txt"));
    // Serves twice: as the source of the running job, and as a plain file under which no folder
    // can be made.
    const QString other = root.filePath(QStringLiteral("other.txt"));
    const QString missing = root.filePath(QStringLiteral("missing.txt"));
    const QString sealed = root.filePath(QStringLiteral("plain.txt.sealed"));
    // Not created on disk. It is taken only because a running job is to write it.
    const QString busy = root.filePath(QStringLiteral("busy.sealed"));
    Touch(source);
    Touch(other);
    Touch(sealed);
    const QString key = QStringLiteral("04ab");
    const QString fallback = QStringLiteral("Encryption failed");
    const QString notFound =
        text("Crypto encrypt failed: source file does not exist: %1.", "加密失败：源文件不存在：%1。");

    const struct {
        const char* name;
        bool session;
        QString source;
        QString target;
        QString key;
        // 0 marks a refusal without a text of its own, for which the interface shows the fallback
        // of the caller.
        int code;
        QString text;
    } cases[] = {
        {"no session", false, source, sealed, key, 0, fallback},
        {"blank source before everything else", true, QStringLiteral("  "), QString(), QString(),
         Notification::kCryptoEncryptSourceFileEmpty,
         text("Crypto encrypt failed: source file is empty.", "加密失败：源文件为空。")},
        {"missing source before the target", true, missing, QString(), QString(),
         Notification::kCryptoEncryptSourceFileNotFound, notFound.arg(missing)},
        {"a folder as source", true, dir.path(), busy, key, Notification::kCryptoEncryptSourceFileNotFound,
         notFound.arg(dir.path())},
        {"blank target before the key", true, source, QStringLiteral(" "), QString(),
         Notification::kCryptoEncryptDestinationFileEmpty,
         text("Crypto encrypt failed: destination file is empty.", "加密失败：目标文件为空。")},
        {"target ends in a separator", true, source, root.filePath(QStringLiteral("out/")), key, 0, fallback},
        {"target is a folder", true, source, dir.path(), key, 0, fallback},
        {"same file through ./", true, source, root.filePath(QStringLiteral("./plain.txt")), QString(), 0, fallback},
        {"same file through //", true, source, dir.path() + QStringLiteral("//plain.txt"), key, 0, fallback},
        {"target already exists", true, source, sealed, QString(), 0, fallback},
        {"target of a running job", true, source, root.filePath(QStringLiteral("x/../busy.sealed")), key, 0, fallback},
        {"blank key before the folder", true, source, other + QStringLiteral("/sub/out.sealed"), QStringLiteral(" "),
         Notification::kCryptoEncryptPublicKeyEmpty,
         text("Crypto encrypt failed: public key is empty.", "加密失败：公钥为空。")},
        {"folder cannot be made", true, source, other + QStringLiteral("/sub/out.sealed"), key, 0, fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest t;
        if (c.session) {
            t.signIn();
            // A job of this session is writing busy.sealed.
            t.bridge.encryptFile(other, busy, key);
            ASSERT_EQ(t.core.count(QStringLiteral("EncryptFile")), 1);
        }
        // The job above has left its own calls and signals, and from here on only those of the
        // refused request may appear.
        t.core.calls.clear();
        t.log.clear();

        // The added blank and tab must not matter: the checks and the reported paths use the
        // trimmed texts.
        t.bridge.encryptFile(QStringLiteral(" ") + c.source, c.target + QStringLiteral("\t"), c.key);

        ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("encryptFileFailed")});
        const SignalLog::Entry& e = t.log.entries[0];
        // No job was started, so the id is 0 and the paths are all that describe the request.
        EXPECT_EQ(e.args.mid(0, 3), (QStringList{"0", c.source.trimmed(), c.target.trimmed()}));
        const auto n = e.values[3].value<Notification>();
        EXPECT_EQ(static_cast<int>(n.code), c.code);
        EXPECT_EQ(n.type, c.code == 0 ? Notification::kMessage : Notification::kError);
        EXPECT_EQ(t.bridge.notificationMessage(e.values[3], fallback), c.text);
        // Every refusal in the table is decided in the bridge, before the façade is called.
        EXPECT_TRUE(t.core.calls.isEmpty()) << t.core.calls.join(QLatin1Char(' ')).toStdString();
    }
    // The target "out/" would have needed this folder. It is still absent, since folders are made
    // after the other checks have passed.
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("out")))) << "a refused request creates nothing";
}

// Runs the whole table once in English and once in Chinese.
INSTANTIATE_TEST_SUITE_P(Languages, CdrcBridgeEncryptionRequests, ::testing::Values("en", "zh_cn"));

TEST(CdrcBridgeEncryption, AcceptedJobCreatesTheFolderAndReportsItsEvents) {
    cdrc::testsupport::TempDir dir;
    const QDir root(dir.path());
    const QString source = root.filePath(QStringLiteral("plain.txt"));
    // Neither "new" nor "deeper" exists yet, so the bridge has to make both levels before it
    // starts the job.
    const QString target = root.filePath(QStringLiteral("new/deeper/plain.txt.sealed"));
    Touch(source);
    BridgeUnderTest t;
    t.signIn();
    t.core.calls.clear();
    t.log.clear();

    t.bridge.encryptFile(QStringLiteral(" ") + source, QStringLiteral(" ") + target, QStringLiteral(" 04ab \n"));

    // The façade receives both paths and the key trimmed, " 04ab \n" arriving as "04ab".
    EXPECT_EQ(t.core.calls, (QStringList{QStringLiteral("EncryptFile(%1|%2|04ab)").arg(source, target),
                                         QStringLiteral("started(0)")}));
    EXPECT_TRUE(QFileInfo(target).absoluteDir().exists());
    // The start event comes while the job is being started, and finds its paths.
    ASSERT_EQ(t.log.names(), QStringList{QStringLiteral("encryptFileStarted")});
    EXPECT_EQ(t.log.entries[0].args, (QStringList{"0", source, target}));
    // Until the job has written it, its name is taken all the same.
    const QString folder = QFileInfo(target).path();
    // Nothing is on disk under that name yet. The pending job alone reserves it, so the next
    // proposal is (1).
    EXPECT_EQ(t.bridge.encryptedTargetFilePath(source, folder), folder + QStringLiteral("/plain.txt (1).sealed"));

    emit t.core.current->CryptoOperationProgress(0, 5, 10);
    // The file has to be there before the finish event, because a job that finishes without its
    // target is reported as failed.
    Touch(target);
    emit t.core.current->CryptoOperationFinish(0);
    QStringList seen;
    for (const auto& e : t.log.entries) seen << e.name + QLatin1Char(' ') + e.args.join(QLatin1Char(' '));
    // The events from the core name the job by its id alone. The bridge adds the source and target
    // it kept for that id.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("encryptFileStarted 0 %1 %2").arg(source, target),
                                 QStringLiteral("encryptFileProgress 0 %1 %2 5 10").arg(source, target),
                                 QStringLiteral("encryptFileSucceeded 0 %1 %2").arg(source, target)}));
    // A finished job must be dropped, or its target would stay reserved.
    EXPECT_EQ(CdrcBridgeTestAccess::pendingEncryptions(t.bridge), 0);
}

TEST(CdrcBridgeEncryption, FailedJobsEndAsFailures) {
    cdrc::testsupport::TempDir dir;
    const QDir root(dir.path());
    const QString source = root.filePath(QStringLiteral("plain.txt"));
    Touch(source);
    const QString reported = root.filePath(QStringLiteral("reported.sealed"));
    const QString silent = root.filePath(QStringLiteral("silent.sealed"));
    BridgeUnderTest t;
    t.signIn();
    // Both jobs read the same source, which is allowed because their targets differ. They get the
    // ids 0 and 1.
    t.bridge.encryptFile(source, reported, QStringLiteral("04ab"));
    t.bridge.encryptFile(source, silent, QStringLiteral("04ab"));
    t.log.clear();
    const Notification failure(
        Notification::kCryptoEncryptException, Notification::kError,
        {{QStringLiteral("path"), source}, {QStringLiteral("reason"), QStringLiteral("bad key")}});

    // Job 0: the core reports the failure, and a file of that name turns up
    // before its finish event; job 1 ends without a file and without a reason.
    emit t.core.current->CryptoOperationFailed(0, failure);
    // With the file present, the finish event on its own would look like a success. The failure
    // reported before must still decide.
    Touch(reported);
    emit t.core.current->CryptoOperationFinish(0);
    emit t.core.current->CryptoOperationFinish(1);

    QStringList seen;
    for (const auto& e : t.log.entries) seen << e.name + QLatin1Char(' ') + e.args.join(QLatin1Char(' '));
    // One failure per job, although job 0 had both a failure and a finish event. It passes on the
    // notification of the core, while job 1 gets one with code 0, for which the fallback text is
    // shown.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("encryptFileFailed 0 %1 %2 Notification(58,0)").arg(source, reported),
                                 QStringLiteral("encryptFileFailed 1 %1 %2 Notification(0,2)").arg(source, silent)}));
    // Jobs that fail are dropped just like those that succeed.
    EXPECT_EQ(CdrcBridgeTestAccess::pendingEncryptions(t.bridge), 0);
}

}  // namespace
