/*
 * Runs file imports into an instance against a real task, a temporary folder standing in for the
 * disk and a fake key service, after checking the naming helpers on their own. An import reserves
 * a free target name on the disk root, resolves a key if the source is sealed, then lets a job
 * copy or unseal into that name. The tests follow it through its signals, collected by import id:
 * progress signals are set apart, and exactly one other signal must remain as the answer. What is
 * left on the disk root, the requests the key service saw and the captured log are compared
 * afterwards. The fixture configures environment, endpoints, disk resolver and log before it
 * starts the task.
 */
#include "InstanceOpFixture.h"

#include "FileJobRecorder.h"
#include "LogCapture.h"
#include "cdrc/ServiceEndpoints.h"
#include "crypto/OpenBaoClient.h"
#include "ops/instance/ImportTargetPath.h"
#include "storage/StorageFiles.h"

#include "tcrypto/bytes.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/seal_file.h"

#include <cdrc/testsupport/FakeKeyService.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::optest::Emission;
using cdrc::optest::ForwardedKey;
using cdrc::optest::InstanceOpFixture;
using cdrc::optest::kUser;
using cdrc::optest::ModelKeys;
using cdrc::testsupport::FakeKeyService;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::ReadFile;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;

namespace {

// The identity the access token is issued for. The fake key service's decrypt path is built from
// the same value, so request counts by path only match while both use it.
const QString kEntity = QStringLiteral("0d9e8f7a-6b5c-4d3e-8f21-0a1b2c3d4e5f");

// Repeatable bytes that differ by seed. The step of 7 shares no factor with 256, so the pattern
// visits all 256 byte values before it repeats: a misplaced or dropped chunk whose offset is not a
// multiple of 256 shows up in a comparison.
QByteArray Content(int size, char seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7);
    return data;
}

// Linux lists one folder per live thread of the process here, so the entry count is the thread
// count, including threads that no Qt object tracks.
int ThreadCount() {
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// ---------------------------------------------------------------------------
// Target names.

TEST(ImportTargetPathTest, SealedSuffixIsStrippedCaseSensitively) {
    // Only an exact, lower-case ".sealed" at the very end counts. "report.pdf.sealed" loses it and
    // becomes "report.pdf", while "archive.sealed.zip" has it in the middle and keeps its whole
    // name. Folders in the source path are dropped in every case.
    struct Case {
        const char* source;
        const char* name;
        bool sealed;
    } cases[] = {
        {"/in/report.pdf.sealed", "report.pdf", true},
        {"/in/x.SEALED", "x.SEALED", false},
        {"/in/archive.sealed.zip", "archive.sealed.zip", false},
        {"relative/notes", "notes", false},
    };
    for (const Case& c : cases) {
        const ImportTargetName name = ImportTargetNameFor(QString::fromUtf8(c.source));
        EXPECT_EQ(name.name, QString::fromUtf8(c.name)) << c.source;
        EXPECT_EQ(name.sealed, c.sealed) << c.source;
    }
}

TEST(ImportTargetPathTest, FirstFreeNameIsNumberedBeforeTheLastSuffixAndReserved) {
    // The number goes before the last dot only, so "archive.tar.gz" becomes "archive.tar (1).gz",
    // and without a dot it goes to the end. An entry in `existing` that ends in a slash is made as
    // a folder, the others as files.
    struct Case {
        const char* target;
        std::vector<const char*> existing;
        const char* chosen;
    } cases[] = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf"}, "report (1).pdf"},
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"README", {"README"}, "README (1)"},
        {"a%2b.txt", {"a%2b.txt"}, "a%2b (1).txt"},  // no second substitution
        {"dir.d", {"dir.d/"}, "dir (1).d"},          // a folder takes the name too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // A fresh folder per case, since both the existing names and the reservation itself would
        // otherwise take names from the next case.
        testsupport::TempDir dir;
        for (const char* name : c.existing) {
            const QString path = dir.filePath(QString::fromUtf8(name));
            if (path.endsWith(QLatin1Char('/'))) {
                ASSERT_TRUE(QDir().mkpath(path));
            } else {
                WriteFile(path, "taken");
            }
        }
        // The call does more than pick a name: it creates the file, which is what keeps a second
        // import from choosing the same one.
        const ReservedTarget chosen = ReserveUniqueTargetPath(dir.filePath(QString::fromUtf8(c.target)));
        EXPECT_EQ(chosen.path, dir.filePath(QString::fromUtf8(c.chosen)));
        EXPECT_TRUE(chosen.reserved);
        const QFileInfo info(chosen.path);
        EXPECT_TRUE(info.isFile());
        EXPECT_EQ(info.size(), 0) << "reserved empty";
        // Looking for a free name must not truncate a file that already holds one. Folders are
        // skipped because there is no content to read back.
        for (const char* name : c.existing) {
            if (!QString::fromUtf8(name).endsWith(QLatin1Char('/'))) {
                EXPECT_EQ(ReadFile(dir.filePath(QString::fromUtf8(name))), QByteArray("taken")) << name;
            }
        }
    }

    // A dangling link takes its name; a folder that does not exist gives the
    // target back unreserved, for the job to fail on.
    testsupport::TempDir dir;
    // The link's target is never created. An existence check that follows links would call
    // "link.txt" free, so this case needs the name itself to be tested.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("link.txt"))));
    EXPECT_EQ(ReserveUniqueTargetPath(dir.filePath(QStringLiteral("link.txt"))).path,
              dir.filePath(QStringLiteral("link (1).txt")));
    const QString missing = dir.filePath(QStringLiteral("no/such/f.txt"));
    const ReservedTarget unavailable = ReserveUniqueTargetPath(missing);
    EXPECT_EQ(unavailable.path, missing);
    EXPECT_FALSE(unavailable.reserved);
}

// ---------------------------------------------------------------------------
// The operation.

class OpTaskInstanceImportTest : public InstanceOpFixture {
protected:
    // The variables are cleared before the base fixture runs so that settings of the developer's
    // shell cannot replace the fake service or the issued token. Everything the task works with is
    // in place before StartTask.
    void SetUp() override {
        for (const char* name : {"QV_TEST_OPENBAO_SERVICE_URL", "QV_OPENBAO_JWT", "CASDOOR_ID_TOKEN"}) qunsetenv(name);
        InstanceOpFixture::SetUp();
        // A fatal failure in the base only returns from the base's SetUp, so it has to be checked
        // here before its members are used.
        if (HasFatalFailure()) return;
        key_ = ModelKeys().at(0);
        // The model key belongs to one seed, the user id followed by the domain code. If the
        // fixture's user or domain changed, this stops the test here instead of in a confusing
        // unseal failure later.
        ASSERT_EQ(key_.seed, kUser + QString::fromLatin1(kDomain));
        context_.user_id = kUser;
        context_.access_token = keys_.IssueJwt(kEntity);
        SetServiceEndpoints(QString(), keys_.BaseUrl());
        // Only the path is set; the folder is not created. Tests can therefore see whether an
        // import made it, and a test that needs older files there has to create it first.
        root_ = dir_.filePath(QStringLiteral("disk/root"));
        ASSERT_TRUE(QDir().mkpath(In(QString())));
        platform_.disk_root_dir_resolver = [this](const std::string& disk, std::string* out, Notification*) {
            // The instance row stores the partition as " /dev/sdb1 ", so each import that reaches
            // the resolver also checks that the surrounding blanks were trimmed.
            EXPECT_EQ(disk, "/dev/sdb1");
            *out = root_.toStdString();
            return true;
        };
        log_ = std::make_unique<LogCapture>(dir_.filePath(QStringLiteral("import.log")));
        StartTask();
        Put(Row("I-1", 3, "v-1", " /dev/sdb1 "));
    }
    // The task's fixture goes down first, while the log capture still exists. The endpoints are
    // then cleared because the setting outlives this object, whereas the fake server it points to
    // is destroyed with it.
    void TearDown() override {
        InstanceOpFixture::TearDown();
        SetServiceEndpoints(QString(), QString());
        log_.reset();
    }

    QString In(const QString& name) const { return dir_.filePath(QStringLiteral("in/") + name); }
    QString Out(const QString& name) const { return root_ + QLatin1Char('/') + name; }
    // Hidden entries are included so that a leftover dot file would be noticed. The list is sorted
    // by name, and a space sorts before a dot, so "same (1).dat" comes before "same.dat". A root
    // that does not exist yields an empty list.
    QStringList RootEntries() const {
        return QDir(root_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Returns without waiting for the result. The id is advanced first, so `nextId_` keeps the id
    // of the latest import, and a test can look up that import's signals after Import() has
    // returned.
    uint32_t StartImport(const QString& path, const QString& code = QStringLiteral("I-1")) {
        const uint32_t id = ++nextId_;
        task_->ImportFileToInstance(code, path, id);
        return id;
    }
    // Every signal of the import once it has its result.
    std::vector<Emission> Import(const QString& path, const QString& code = QStringLiteral("I-1")) {
        const uint32_t id = StartImport(path, code);
        // On a timeout this records a failure but still returns what arrived, so callers check the
        // size before they index.
        EXPECT_TRUE(WaitUntil([&] { return Ended(id); }));
        return signals_->For(id);
    }
    // Any signal other than progress counts as the end, success and failure alike.
    bool Ended(uint32_t id) const {
        for (const Emission& e : signals_->For(id)) {
            if (e.signal != "ImportFileToInstanceProgress") return true;
        }
        return false;
    }
    // Keeps the answers only. Tests compare the size with 1, which catches a second answer as well
    // as a missing one.
    static std::vector<Emission> Results(const std::vector<Emission>& all) {
        std::vector<Emission> out;
        for (const Emission& e : all) {
            if (e.signal != "ImportFileToInstanceProgress") out.push_back(e);
        }
        return out;
    }
    // The instance carries the forwarded copy of the domain key.
    void ForwardKey(const QString& text) {
        // Replaces the whole `extra` value of I-1. The text is put into the JSON unescaped, so it
        // must not contain quotes or backslashes. An empty text leaves an empty key field, which
        // the key failure test uses to undo an earlier forwarded key.
        db::Instance row = *Stored("I-1");
        row.extra = QStringLiteral(R"({"forwarded_skey":"%1","sarnix_domain_id":3})").arg(text).toStdString();
        Put(row);
    }
    void StoreDomainKey(const std::string& wrapped) {
        // Needs the domain row to exist, because the result is dereferenced unchecked. A case that
        // deletes the row must come after all those that call this.
        db::Domain domain = *db::ReadDomainByCode(db(), QString::fromLatin1(kDomain));
        domain.private_key = wrapped;
        ASSERT_TRUE(db::SaveDomain(db(), domain));
    }
    // The key service's wrapping of the domain key, as domain creation stored it.
    QString Wrap(const QString& plaintext) {
        // Goes through the fake service with the test's token, so it adds to the request count;
        // take any baseline after this call. If encryption fails, only Finished arrives and the
        // returned text stays empty.
        OpenBaoClient client(keys_.BaseUrl());
        QString ciphertext;
        bool finished = false;
        QObject::connect(&client, &OpenBaoClient::EncryptTextFinished, [&](const QString& c) { ciphertext = c; });
        QObject::connect(&client, &OpenBaoClient::Finished, [&] { finished = true; });
        client.EncryptText(context_.access_token, plaintext);
        EXPECT_TRUE(WaitUntil([&] { return finished; }));
        return ciphertext;
    }
    // `plain` sealed for the model key's public half.
    void Seal(const QByteArray& plain, const QString& sealedPath) {
        // The public key is derived from the same private key that the tests forward or store,
        // which is what lets the import open the file again. The plain copy exists only because
        // seal_file reads from a path, and it is removed so that the source folder holds just the
        // sealed file.
        const QByteArray raw = QByteArray::fromHex(key_.plainHex.toLatin1());
        const tcrypto::crypto_pack_interface::bytes skey(reinterpret_cast<const uint8_t*>(raw.constData()),
                                                         static_cast<std::size_t>(raw.size()));
        const tcrypto::crypto_pack_interface::bytes pkey = provider_->gen_ecc_public_key_from_private_key(skey);
        const QString plainPath = sealedPath + QStringLiteral(".plain");
        WriteFile(plainPath, plain);
        tcrypto::crypto_pack_interface::bytes hash;
        // false: complete (true would mean cancelled).
        ASSERT_FALSE(
            tcrypto::seal_file(provider_.get(), pkey, plainPath.toStdString(), sealedPath.toStdString(), hash));
        QFile::remove(plainPath);
    }
    std::vector<coretest::LogRecord> Failures() const { return log_->withMessage(QStringLiteral("operation failure")); }

    // One key in several forms: `text` is what an instance carries as its forwarded key,
    // `plainHex` is the bare private key in hex, and `seed` names the user and domain it belongs
    // to.
    ForwardedKey key_;
    FakeKeyService keys_;
    QString root_;
    std::unique_ptr<LogCapture> log_;
    std::shared_ptr<tcrypto::default_crypto_pack> provider_ = std::make_shared<tcrypto::default_crypto_pack>();
};

TEST_F(OpTaskInstanceImportTest, ChecksAnswerOnceWithTheTrimmedInputs) {
    WriteFile(In("a.txt"), "a");
    QDir().mkpath(In("folder"));
    // The partition is a blank and a tab, so it must be treated as empty after trimming and not
    // just when it has no characters.
    db::Instance noDisk = Row("I-2", 3, "v-2", " \t");
    Put(noDisk);
    struct Case {
        const char* name;
        QString code;
        QString path;
        Notification::NotificationCode expected;
    } cases[] = {
        {"blank code", QStringLiteral("  "), In("a.txt"), Notification::kImportFileEmptyInstanceCode},
        {"blank path", QStringLiteral("I-1"), QStringLiteral(" \n"), Notification::kImportFileEmptyFilePath},
        {"unknown instance", QStringLiteral("I-404"), In("a.txt"), Notification::kInstanceNotFound},
        {"missing source", QStringLiteral("I-1"), In("none.txt"), Notification::kImportFileInvalidFile},
        {"folder as source", QStringLiteral("I-1"), In("folder"), Notification::kImportFileInvalidFile},
        {"no disk partition", QStringLiteral("I-2"), In("a.txt"), Notification::kImportFileEmptyDiskPartition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Emission> all =
            Import(QStringLiteral(" ") + c.path + QStringLiteral(" "), QStringLiteral(" ") + c.code);
        // Counted over all signals, progress included: a rejected import never reaches a job that
        // could report any.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].signal, "ImportFileToInstanceFailed");
        EXPECT_EQ(all[0].args.value(1).toString(), c.code.trimmed());
        EXPECT_EQ(all[0].args.value(2).toString(), c.path.trimmed());
        EXPECT_EQ(all[0].notification().code, c.expected);
        if (c.expected == Notification::kImportFileInvalidFile) {
            EXPECT_EQ(all[0].notification().params.value(QStringLiteral("path")).toString(), c.path);
        }
    }
    // Without a disk provisioner the root cannot be found.
    platform_.disk_root_dir_resolver = {};
    // The resolver was changed after the task had started, so the task is started anew with it.
    RestartTask();
    const std::vector<Emission> unsupported = Import(In("a.txt"));
    ASSERT_EQ(unsupported.size(), 1u);
    EXPECT_EQ(unsupported[0].notification().code, Notification::kStoragePlatformUnsupported);

    EXPECT_TRUE(Failures().empty()) << "rejections are not logged as operation failures";
    // The six cases and the run without a resolver make seven submissions. Each is logged even
    // though it is rejected.
    EXPECT_EQ(log_->withMessage(QStringLiteral("operation submitted")).size(), std::size(cases) + 1);
    // Checks come before any change on disk, so not even the root folder was made.
    EXPECT_FALSE(QFileInfo::exists(root_));
}

// Imported files are the owner's alone, under a umask that lets everybody
// read (the instance's programs run as the same user).
TEST_F(OpTaskInstanceImportTest, PlainFilesAreCopiedUnderTheFirstFreeName) {
    // With this mask a plainly created file would get 0644 and a folder 0755. The 0600 and 0700
    // expected below can then come only from the import itself.
    const mode_t old_umask = ::umask(022);
    // 20000 bytes make chunks of 8192, 8192 and 3616, hence three progress signals plus the
    // result, the four signals counted below.
    const QByteArray content = Content(20000, 'p');
    WriteFile(In("photo.JPG"), content);
    // In name order, as RootEntries lists them, not in the order of creation: the first round
    // takes "photo.JPG" and the next two take the numbered names.
    const QStringList expected = {QStringLiteral("photo (1).JPG"), QStringLiteral("photo (2).JPG"),
                                  QStringLiteral("photo.JPG")};
    for (int round = 0; round < 3; ++round) {
        const std::vector<Emission> all = Import(QStringLiteral("  ") + In("photo.JPG"));
        const std::vector<Emission> results = Results(all);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].signal, "ImportFileToInstanceSuccess");
        EXPECT_EQ(results[0].args.value(1).toString(), QStringLiteral("I-1"));
        EXPECT_EQ(results[0].args.value(2).toString(), In("photo.JPG")) << "the source, never the target";
        // One progress per chunk of 8192 bytes (listed after the result),
        // the last one complete.
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[3].args.value(3).value<uint64_t>(), 20000u);
        EXPECT_EQ(all[3].args.value(4).value<uint64_t>(), 20000u);
    }
    ::umask(old_umask);
    EXPECT_EQ(RootEntries(), expected);
    for (const QString& name : expected) {
        EXPECT_EQ(ReadFile(Out(name)), content) << name.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(Out(name)).constData(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so those must be
        // clear too.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name.toStdString();
    }
    // So are the disk root the import made and the folder it made above it.
    for (const QString& folder : {dir_.filePath(QStringLiteral("disk")), root_}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder.toStdString();
    }
}

TEST_F(OpTaskInstanceImportTest, ForwardedKeyUnsealsWithoutTheKeyService) {
    const QByteArray plain = Content(70000, 's');
    Seal(plain, In("notes.txt.sealed"));
    ForwardKey(key_.text);
    // Shaped like key service ciphertext on purpose: if the import turned to the stored key, it
    // would have to contact the service, and the request count of zero at the end would fail.
    StoreDomainKey("vault:v1:never-asked");
    ASSERT_TRUE(QDir().mkpath(root_));
    // The collision is with the name after ".sealed" is stripped, so the output must become "notes
    // (1).txt" and leave this file as it is.
    WriteFile(Out("notes.txt"), "older");

    const std::vector<Emission> results = Results(Import(In("notes.txt.sealed")));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].signal, "ImportFileToInstanceSuccess")
        << results[0].notification().DefaultText().toStdString();
    EXPECT_EQ(RootEntries(), (QStringList{QStringLiteral("notes (1).txt"), QStringLiteral("notes.txt")}));
    EXPECT_EQ(ReadFile(Out("notes (1).txt")), plain);
    EXPECT_EQ(ReadFile(Out("notes.txt")), QByteArray("older"));
    EXPECT_EQ(keys_.Server().RequestCount(), 0);
}

TEST_F(OpTaskInstanceImportTest, StoredKeyIsUnwrappedByTheKeyService) {
    const QByteArray plain = Content(5000, 'k');
    Seal(plain, In("data.bin.sealed"));
    StoreDomainKey(Wrap(key_.plainHex).toStdString());
    // Taken after Wrap, whose own requests would otherwise hide an import that never asked the
    // service.
    const int before = keys_.Server().RequestCount();

    const std::vector<Emission> results = Results(Import(In("data.bin.sealed")));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].signal, "ImportFileToInstanceSuccess")
        << results[0].notification().DefaultText().toStdString();
    EXPECT_EQ(ReadFile(Out("data.bin")), plain);
    // One decrypt request under the token's identity; a retry or a second unwrap would raise the
    // count.
    EXPECT_EQ(keys_.Server().RequestsTo(FakeKeyService::DecryptPath(kEntity)).size(), 1);
    EXPECT_GT(keys_.Server().RequestCount(), before);
}

TEST_F(OpTaskInstanceImportTest, KeyFailuresAnswerOnceAndLeaveNothingBehind) {
    Seal(Content(100, 'x'), In("f.txt.sealed"));
    // Overwrites the first four characters and keeps the length, so the text is still present and
    // plausible but no longer unwraps.
    const QString damaged = QStringLiteral("AAAA") + key_.text.mid(4);
    // Order matters, since the cases share one database. The damaged forwarded key runs while the
    // stored key is still blank, so its code shows that the import reports the bad key and does
    // not fall back to the stored one. Deleting the domain comes last because StoreDomainKey needs
    // the row.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Notification::NotificationCode expected;
        const char* reason;
    } cases[] = {
        {"stored key is not key-service ciphertext", [&] { StoreDomainKey("0x1234"); },
         Notification::kImportFileResolveKeyFailed, "stored domain key is not an OpenBao ciphertext"},
        {"no key at all", [&] { StoreDomainKey(" "); }, Notification::kImportFileEmptyPrivateKey, nullptr},
        {"forwarded key cannot be unwrapped", [&] { ForwardKey(damaged); }, Notification::kImportFileResolveKeyFailed,
         nullptr},
        {"key service refuses",
         [&] {
             StoreDomainKey("vault:v1:abc");
             keys_.FailWith("POST", FakeKeyService::LoginPath(), FakeReply::Raw(R"({"errors":["denied"]})", 400));
         },
         Notification::kOpenBaoHttpErrorWithReason, nullptr},
        {"domain row missing", [&] { Sql("DELETE FROM domain"); }, Notification::kImportFileMissingDomain, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the forwarded key of the previous case; otherwise the damaged one would also
        // decide the cases after it.
        ForwardKey(QString());
        c.arrange();
        const std::vector<Emission> all = Import(In("f.txt.sealed"));
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].signal, "ImportFileToInstanceFailed");
        EXPECT_EQ(all[0].notification().code, c.expected);
        if (c.reason) {
            EXPECT_EQ(all[0].notification().params.value(QStringLiteral("reason")).toString(),
                      QString::fromUtf8(c.reason));
        }
        EXPECT_TRUE(RootEntries().isEmpty()) << RootEntries().join(u',').toStdString();
    }
    // These imports end before a job runs, and only a failing job writes this log line, as the
    // next test shows.
    EXPECT_TRUE(Failures().empty());
}

TEST_F(OpTaskInstanceImportTest, FailingJobAnswersOnceAndRemovesItsTarget) {
    // Arbitrary bytes under a sealed name, together with a working forwarded key: key resolution
    // succeeds, and the failure happens inside the unsealing job.
    WriteFile(In("broken.bin.sealed"), Content(300, 'b'));
    ForwardKey(key_.text);
    const std::vector<Emission> results = Results(Import(In("broken.bin.sealed")));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].signal, "ImportFileToInstanceFailed");
    const Notification::NotificationCode code = results[0].notification().code;
    EXPECT_TRUE(code == Notification::kCryptoDecryptTcryptoFailed || code == Notification::kCryptoDecryptException)
        << code;
    // The job's Finish came too and added nothing.
    testsupport::SpinEventLoop(std::chrono::milliseconds(200));
    // `nextId_` is still the id of the import above. The short spin lets queued signals arrive
    // before the answers are counted again.
    EXPECT_EQ(Results(signals_->For(nextId_)).size(), 1u);
    ASSERT_EQ(Failures().size(), 1u);
    EXPECT_EQ(Failures()[0].field(QStringLiteral("file_path")), In("broken.bin.sealed"));
    EXPECT_TRUE(RootEntries().isEmpty()) << "the reserved name is given back";
}

// A failed import gives back the name it reserved, but only while the name
// still holds the empty file it made: what was put there meanwhile is not
// the import's to remove.
TEST_F(OpTaskInstanceImportTest, AFailedImportRemovesItsReservationOnlyWhileItIsTheEmptyFileItMade) {
    Seal(Content(100, 'x'), In("f.txt.sealed"));
    // With no forwarded key the import has to wait for the key service. That wait is the window in
    // which each case alters the reserved file.
    StoreDomainKey("vault:v1:abc");
    keys_.FailWith("POST", FakeKeyService::LoginPath(), FakeReply::Raw(R"({"errors":["denied"]})", 400));
    const struct Case {
        const char* what;
        std::function<void(const QString& reserved)> change;
        bool stays;
    } cases[] = {
        {"untouched", [](const QString&) {}, false},
        {"written into", [](const QString& reserved) { WriteFile(reserved, "the user's"); }, true},
        {"replaced by another file",
         [this](const QString& reserved) {
             WriteFile(In("other"), "the user's");
             // The system call replaces an existing target, which QFile::rename refuses to do. The
             // name then refers to a different file from the one the import created.
             ASSERT_EQ(::rename(QFile::encodeName(In("other")).constData(), QFile::encodeName(reserved).constData()),
                       0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The key service answers later, on this thread's event loop.
        const uint32_t id = StartImport(In("f.txt.sealed"));
        // Read before the event loop runs again, so the reservation must have been made within the
        // call that started the import.
        ASSERT_EQ(RootEntries(), QStringList{"f.txt"}) << "reserved while the key is resolved";
        c.change(Out("f.txt"));
        ASSERT_TRUE(WaitUntil([&] { return Ended(id); }));
        ASSERT_EQ(Results(signals_->For(id)).size(), 1u);
        EXPECT_EQ(Results(signals_->For(id))[0].signal, "ImportFileToInstanceFailed");
        if (c.stays) {
            EXPECT_EQ(RootEntries(), QStringList{"f.txt"});
            EXPECT_EQ(ReadFile(Out("f.txt")), QByteArray("the user's"));
            // Frees the name, or the next case would reserve "f (1).txt" and the change would hit
            // the wrong file.
            QFile::remove(Out("f.txt"));
        } else {
            EXPECT_TRUE(RootEntries().isEmpty()) << RootEntries().join(u',').toStdString();
        }
    }
}

// A job that fails names the file and the system's reason, in its answer and
// in the log line: here the file system refuses the copy partway, as a full
// disk would.
TEST_F(OpTaskInstanceImportTest, FailedCopyNamesTheFileAndTheSystemsReason) {
    // 64 KiB against a limit of 20000 bytes: two chunks of 8192 fit, at 16384, and the third would
    // reach 24576, so the copy fails with part of the file already written.
    WriteFile(In("big.bin"), Content(64 * 1024, 'f'));
    std::vector<Emission> results;
    {
        // The limit is lifted when the inner scope ends, before the checks below run, and also if
        // the scope is left early.
        const struct Lift {
            std::function<void()> undo;
            ~Lift() { undo(); }
        } limit{coretest::LimitFileSizes(20000)};
        results = Results(Import(In("big.bin")));
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].signal, "ImportFileToInstanceFailed");
    const Notification n = results[0].notification();
    EXPECT_EQ(n.code, Notification::kFileCopyWriteFailed);
    // EFBIG is the error for exceeding a file size limit. Its text is built at run time because it
    // depends on the system and locale.
    const QString reason = QString::fromLocal8Bit(std::strerror(EFBIG));
    EXPECT_EQ(n.params.value(QStringLiteral("path")).toString(), Out(QStringLiteral("big.bin")));
    EXPECT_EQ(n.params.value(QStringLiteral("reason")).toString(), reason);
    ASSERT_EQ(Failures().size(), 1u);
    // This field holds the target that could not be written, not the source the user named.
    EXPECT_EQ(Failures()[0].field(QStringLiteral("path")), Out(QStringLiteral("big.bin")));
    EXPECT_EQ(Failures()[0].field(QStringLiteral("reason")), reason);
    EXPECT_TRUE(RootEntries().isEmpty()) << "the reserved name is given back";
}

TEST_F(OpTaskInstanceImportTest, ConcurrentImportsOfOneNameGiveTwoFiles) {
    const QByteArray content = Content(50000, 'c');
    WriteFile(In("same.dat"), content);
    // Both imports start before the event loop gets to deliver a result, so the second must see
    // the first one's reservation. Which id gets which name is left open; only the two names and
    // their contents are checked.
    const uint32_t first = StartImport(In("same.dat"));
    const uint32_t second = StartImport(In("same.dat"));
    ASSERT_TRUE(WaitUntil([&] { return Ended(first) && Ended(second); }));
    EXPECT_EQ(Results(signals_->For(first))[0].signal, "ImportFileToInstanceSuccess");
    EXPECT_EQ(Results(signals_->For(second))[0].signal, "ImportFileToInstanceSuccess");
    EXPECT_EQ(RootEntries(), (QStringList{QStringLiteral("same (1).dat"), QStringLiteral("same.dat")}));
    EXPECT_EQ(ReadFile(Out("same.dat")), content);
    EXPECT_EQ(ReadFile(Out("same (1).dat")), content);
}

TEST_F(OpTaskInstanceImportTest, ShutdownCancelsARunningImportAndEndsItsThread) {
    // 256 KiB is 32 chunks of 8192, so the first progress signal normally comes while much of the
    // copy is still to do.
    WriteFile(In("big.bin"), Content(256 * 1024, 'g'));
    // Counted before the import starts, so a job thread still running at the end shows as one
    // above it.
    const int baseline = ThreadCount();
    bool shutDown = false;
    QObject::connect(task_.get(), &OpTask::ImportFileToInstanceProgress, task_.get(), [&] {
        // Progress already queued can still be delivered. The flag is set before Shutdown is
        // called, so a signal arriving during the shutdown cannot start another.
        if (shutDown) return;
        shutDown = true;
        task_->Shutdown();
    });
    const uint32_t id = StartImport(In("big.bin"));
    ASSERT_TRUE(WaitUntil([&] { return Ended(id); }));
    const std::vector<Emission> results = Results(signals_->For(id));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].signal, "ImportFileToInstanceFailed");
    EXPECT_EQ(results[0].notification().code, Notification::kFileCopyException);
    // Cancellation has no code of its own here: it is reported as a copy exception, and the reason
    // text tells it apart.
    EXPECT_EQ(results[0].notification().params.value(QStringLiteral("reason")).toString(), QStringLiteral("canceled"));
    // The reserved name goes. A job that had written its last chunk before
    // the cancellation reached it has put its whole output there: that file
    // is no longer the reservation the import can prove it made, and stays.
    const QStringList left = RootEntries();
    EXPECT_TRUE(left.isEmpty() ||
                (left == QStringList{"big.bin"} && ReadFile(Out("big.bin")) == ReadFile(In("big.bin"))))
        << left.join(' ').toStdString() << ", " << QFileInfo(Out("big.bin")).size() << " bytes";
    // The thread may end slightly after the answer, so this waits. Fewer threads than the baseline
    // are accepted, since unrelated ones may have ended too.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= baseline; })) << ThreadCount() << " > " << baseline;
    testsupport::SpinEventLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(Results(signals_->For(id)).size(), 1u) << "no late answer";
}

}  // namespace
