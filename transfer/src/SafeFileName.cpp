#include "SafeFileName.h"

#include "tcrypto/file_identity.h"

#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cdrc::transfer {
namespace {

constexpr int kMaxCandidates = 9999;
const std::string kPartSuffix = ".part";

// Cuts `text` to at most `limit` bytes at a UTF-8 character boundary.
std::string CutUtf8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
    return text.substr(0, cut);
}

// `base` shortened so that base + tail fits in `limit` bytes. When the tail
// leaves no room for even the first character of the base, the whole text
// is cut instead: a name always begins as its base does (never with the
// tail's dot).
std::string FitName(const std::string& base, const std::string& tail, std::size_t limit) {
    if (base.size() + tail.size() <= limit) return base + tail;
    const std::string kept = tail.size() < limit ? CutUtf8(base, limit - tail.size()) : std::string();
    return kept.empty() ? CutUtf8(base + tail, limit) : kept + tail;
}

bool IsReserved(const std::string& name) { return name.empty() || name == "." || name == ".."; }

bool PathTaken(const std::string& path) {
    struct stat st {};
    // Anything but "does not exist" counts as taken, a dangling link included.
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A ".part" file no record keeps: removed only while its name is still the
// very file created, by the program's one rule (tcrypto/file_identity.h).
class UnrecordedPartFile final : public RecordedPartFile {
public:
    UnrecordedPartFile(std::string path, const tcrypto::file_identity& made) : path_(std::move(path)), made_(made) {}
    void Forget() override { active_ = false; }
    void Remove() override {
        if (!std::exchange(active_, false)) return;
        tcrypto::file_identity seen;
        if (tcrypto::identify_own_file(path_, seen) && tcrypto::same_file(made_, seen)) ::unlink(path_.c_str());
    }

private:
    const std::string path_;
    const tcrypto::file_identity made_;
    bool active_ = true;
};

std::unique_ptr<RecordedPartFile> CreateUnrecorded(const std::string& path, int* fd, int* error) {
    // A received file is its user's alone, whatever the umask lets others see.
    tcrypto::unique_fd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    tcrypto::file_identity identity;
    if (!made || !tcrypto::identify_open_file(made.get(), identity)) {
        *error = errno;
        if (made) tcrypto::remove_held_file_at(AT_FDCWD, path, made.get());
        return nullptr;
    }
    *fd = made.release();
    return std::make_unique<UnrecordedPartFile>(path, identity);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

std::string SanitizeFileName(const std::string& announced) {
    QString name = QString::fromUtf8(announced.data(), static_cast<qsizetype>(announced.size()));
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    name = name.trimmed();
    // Never a hidden file: leading dots go, and blanks that follow them.
    qsizetype start = 0;
    while (start < name.size() && (name.at(start) == QLatin1Char('.') || name.at(start).isSpace())) {
        ++start;
    }
    name.remove(0, start);
    for (QChar& ch : name) {
        if (ch.category() == QChar::Other_Control) ch = QLatin1Char('_');
    }
    std::string result = name.toStdString();
    if (result.size() > kMaxNameBytes) {
        const std::size_t dot = result.rfind('.');
        result = dot == std::string::npos ? CutUtf8(result, kMaxNameBytes)
                                          : FitName(result.substr(0, dot), result.substr(dot), kMaxNameBytes);
    }
    return IsReserved(result) ? std::string("received.bin") : result;
}

std::string CandidateFileName(const std::string& name, int n) {
    const std::size_t limit = kMaxNameBytes - kPartSuffix.size();
    if (n == 0) {
        const std::size_t dot = name.rfind('.');
        return dot == std::string::npos ? CutUtf8(name, limit) : FitName(name.substr(0, dot), name.substr(dot), limit);
    }
    const std::size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string suffix = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::string tail(1, '(');
    tail += std::to_string(n);
    tail += ')';
    if (!suffix.empty()) {
        tail += '.';
        tail += suffix;
    }
    return FitName(base, tail, limit);
}

PartFile CreateFreePartFile(const std::string& dir, const std::string& name, std::string* error,
                            const PartFileRecorder& recorder) {
    for (int n = 0; n <= kMaxCandidates; ++n) {
        const std::string candidate = CandidateFileName(name, n);
        if (IsReserved(candidate)) continue;
        PartFile file;
        file.finalPath = JoinPath(dir, candidate);
        file.partPath = file.finalPath + kPartSuffix;
        if (PathTaken(file.finalPath) || PathTaken(file.partPath)) continue;
        int failure = 0;
        file.record = recorder ? recorder(file.partPath, &file.fd, &failure)
                               : CreateUnrecorded(file.partPath, &file.fd, &failure);
        if (file.record && file.fd >= 0) return file;
        if (failure == EEXIST) continue;  // taken since the check: try the next name
        *error = std::strerror(failure != 0 ? failure : EIO);
        return {};
    }
    *error = std::strerror(EEXIST);
    return {};
}

bool PublishPartFile(int fd, const std::string& partPath, const std::string& finalPath, std::string* error) {
    const tcrypto::unique_fd held = tcrypto::hold_open_file(fd);
    int failure = held ? 0 : errno;
    if (held &&
        tcrypto::publish_held_file(held.get(), partPath, finalPath, tcrypto::publish_mode::keep_existing, failure)) {
        return true;
    }
    *error = std::strerror(failure);
    return false;
}

}  // namespace cdrc::transfer
