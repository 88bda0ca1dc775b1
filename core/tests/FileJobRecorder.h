#pragma once

// Records every signal of a file job manager, in the order the caller's thread
// receives them, as short texts ("Start 0", "Error 54", "Message 0 54",
// "Progress 0", "Finish 0", "Canceled 0") plus the progress figures and
// notifications, for the manager tests; with the folder and the file-size
// limit those tests run their jobs in.

#include "crypto/FileJobManager.h"

#include "cdrc/testsupport/TestSupport.h"

#include "tcrypto/file_identity.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <cstdio>

#include <sys/resource.h>

namespace cdrc::coretest {

struct ProgressEvent {
    uint32_t id;
    uint64_t processed;
    uint64_t total;
};

class FileJobRecorder {
public:
    explicit FileJobRecorder(cdrc::FileJobManager* manager) {
        using M = cdrc::FileJobManager;
        QObject::connect(manager, &M::Start, &context_,
                         [this](uint32_t id) { Add(QStringLiteral("Start %1").arg(id)); });
        QObject::connect(manager, &M::Progress, &context_, [this](uint32_t id, uint64_t processed, uint64_t total) {
            progress.push_back({id, processed, total});
            Add(QStringLiteral("Progress %1").arg(id));
        });
        QObject::connect(manager, &M::Message, &context_, [this](uint32_t id, const cdrc::Notification& n) {
            messages.push_back(n);
            Add(QStringLiteral("Message %1 %2").arg(id).arg(n.code));
        });
        QObject::connect(manager, &M::ErrorOccurred, &context_,
                         [this](const cdrc::Notification& n) { Add(QStringLiteral("Error %1").arg(n.code)); });
        QObject::connect(manager, &M::Finish, &context_, [this](uint32_t id) {
            Add(QStringLiteral("Finish %1").arg(id));
            ++ends;
        });
        QObject::connect(manager, &M::Canceled, &context_, [this](uint32_t id) {
            Add(QStringLiteral("Canceled %1").arg(id));
            ++ends;
        });
    }

    // The events without the Progress entries.
    QStringList Sequence() const {
        QStringList out;
        for (const QString& e : events) {
            if (!e.startsWith(QStringLiteral("Progress"))) out << e;
        }
        return out;
    }

    bool WaitForEnds(int count) {
        return cdrc::testsupport::WaitUntil([&] { return ends >= count; });
    }

    QStringList events;
    std::vector<ProgressEvent> progress;
    std::vector<cdrc::Notification> messages;
    int ends = 0;

private:
    void Add(const QString& e) { events << e; }

    QObject context_;
};

// A test's folder: inputs at its top, outputs in "out/" so that anything a
// job leaves behind (a temporary file, say) shows in OutEntries.
class JobFolder {
public:
    JobFolder() { QDir().mkpath(Out()); }

    QString In(const QString& name) const { return dir_.filePath(name); }
    QString Out(const QString& name = QString()) const { return dir_.filePath(QStringLiteral("out/") + name); }
    QStringList OutEntries() const {
        return QDir(Out()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    }
    // A file of `size` bytes that takes no room: reading it all takes long.
    bool MakeSparse(const QString& path, qint64 size) const {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.resize(size);
    }
    QString LogFile() const { return dir_.filePath(QStringLiteral("core.log")); }

private:
    cdrc::testsupport::TempDir dir_;
};

// Makes the file system refuse to grow any file past `bytes`, as a full disk
// would (writes past it fail with EFBIG); returns what lifts the limit.
inline std::function<void()> LimitFileSizes(rlim_t bytes) {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
    return [old, old_handler] {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    };
}

// While it lives, every file a job is about to put in place finds another
// file at the name it was written under, renamed there at that very moment
// (as another process may do): `content`, made in `scratch` first. What it
// put where is kept for the test.
class PlantAtPublishing {
public:
    PlantAtPublishing(const QString& scratch, const QByteArray& content) {
        const QString made = scratch + QStringLiteral("/planted");
        tcrypto::internal::set_before_publish([this, made, content](const std::string& from) {
            cdrc::testsupport::WriteFile(made, content);
            const QString at = QFile::decodeName(from.c_str());
            if (std::rename(QFile::encodeName(made).constData(), from.c_str()) != 0) return;
            std::lock_guard lock(mutex_);
            planted_ << at;
        });
    }
    ~PlantAtPublishing() { tcrypto::internal::set_before_publish({}); }
    PlantAtPublishing(const PlantAtPublishing&) = delete;
    PlantAtPublishing& operator=(const PlantAtPublishing&) = delete;

    QStringList Planted() const {
        std::lock_guard lock(mutex_);
        return planted_;
    }

private:
    mutable std::mutex mutex_;
    QStringList planted_;
};

}  // namespace cdrc::coretest
