#include "tcrypto/file_record.h"

#include "tcrypto/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace tcrypto {

namespace internal {

namespace {

using internal::parse_decimal;
using internal::split_fields;

const std::string kRecordSuffix = ".record";
const std::string kPartialSuffix = ".part";
const std::string kHeaderWord = "file-record 1 ";
// A record of this size or more is read no further: no real one grows so
// large, and reading it must not exhaust memory.
constexpr std::size_t kMaxRecordBytes = 64u << 20;
// Open entries beyond this many are not believed either.
constexpr std::size_t kMaxOpenEntries = 1u << 16;
// Once nothing is open and the record has grown past this, it starts afresh.
constexpr off_t kCompactAt = 64 * 1024;

// A received file in the making: a name before its ".part".
bool is_partial_name(const std::string& name) {
    return name.size() > kPartialSuffix.size() &&
           name.compare(name.size() - kPartialSuffix.size(), std::string::npos, kPartialSuffix) == 0;
}

// The record's folder passes when it is a folder of this user's that nobody
// else can write to: what lies in it was put there by this user alone.
// errno is set when it does not pass.
bool record_folder_passes(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return std::string();
    const std::string cwd(buffer);
    return cwd == "/" ? "/" + path : cwd + "/" + path;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string to_hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool from_hex(std::string_view hex, std::string& out) {
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * PATH_MAX) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high << 4 | low);
    }
    return true;
}

// "+ <id> <kind> <identity text> <path in hex>", the identity's text as
// file_identity.h writes it (its generation absent in records of earlier
// versions).
bool parse_added(const std::vector<std::string_view>& f, record_entry& entry) {
    if ((f.size() != 7 && f.size() != 8) || f[2].size() != 1) return false;
    const char kind = f[2][0];
    if (kind != static_cast<char>(recorded_kind::temporary) && kind != static_cast<char>(recorded_kind::reservation) &&
        kind != static_cast<char>(recorded_kind::partial)) {
        return false;
    }
    entry.kind = static_cast<recorded_kind>(kind);
    const std::string_view last = f[f.size() - 2];
    const std::string_view identity(f[3].data(), static_cast<std::size_t>(last.data() + last.size() - f[3].data()));
    if (!parse_decimal(f[1], entry.id) || entry.id == 0 || !parse_identity_text(identity, entry.identity) ||
        !from_hex(f.back(), entry.path)) {
        return false;
    }
    // An absolute path to a name, without a NUL.
    return entry.path.size() > 1 && entry.path.front() == '/' && entry.path.back() != '/' &&
           entry.path.find('\0') == std::string::npos;
}

std::string random_word() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        static std::atomic<std::uint64_t> fallback{0};
        value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (fallback.fetch_add(1) << 48);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 15];
    return out;
}

bool write_whole(int fd, const std::string& text) {
    // One write: appended at once, so no other line lands inside it.
    for (;;) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(text.size());
    }
}

}  // namespace

// This process's record: one file, locked for as long as it is open.
class record_file {
public:
    static std::shared_ptr<record_file> create(const std::string& folder) {
        const pid_t pid = ::getpid();
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string path = folder + "/" + std::to_string(pid) + "-" + random_word() + kRecordSuffix;
            unique_fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) {
                if (errno == EEXIST) continue;
                return nullptr;
            }
            // A sweep that locked the new, empty file first removes it: this
            // process then takes another name. Once locked here, no sweep
            // reads it.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) continue;
                // Without a lock nobody could tell this process runs: no record then.
                ::unlink(path.c_str());
                return nullptr;
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
            if (!write_whole(fd.get(), kHeaderWord + std::to_string(pid) + "\n")) {
                ::unlink(path.c_str());
                return nullptr;
            }
            return std::shared_ptr<record_file>(new record_file(std::move(fd), path, pid));
        }
        return nullptr;
    }

    ~record_file() {
        // A forked child holds a copy of its parent's record: never its to end.
        if (owner_ != ::getpid()) return;
        // Every entry settled: the record has nothing left to tell.
        if (open_ == 0) ::unlink(path_.c_str());
    }

    bool owned_here() const { return owner_ == ::getpid(); }

    // The id of the new entry; 0 when it could not be written.
    std::uint64_t add(recorded_kind kind, const file_identity& identity, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_ || !owned_here()) return 0;
        const std::uint64_t id = next_id_++;
        const std::string line = "+ " + std::to_string(id) + " " + static_cast<char>(kind) + " " +
                                 identity_text(identity) + " " + to_hex(path) + "\n";
        if (!write_whole(fd_.get(), line)) {
            // A torn line would garble the next one: nothing more is written.
            broken_ = true;
            return 0;
        }
        ++open_;
        return id;
    }

    void clear(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == 0 || !owned_here() || broken_) return;
        if (!write_whole(fd_.get(), "- " + std::to_string(id) + "\n")) {
            broken_ = true;
            return;
        }
        if (open_ > 0) --open_;
        if (open_ > 0) return;
        // Nothing is open: the record starts afresh rather than grow for ever.
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0 && st.st_size >= kCompactAt) {
            if (::ftruncate(fd_.get(), 0) != 0 ||
                !write_whole(fd_.get(), kHeaderWord + std::to_string(owner_) + "\n")) {
                broken_ = true;
            }
        }
    }

private:
    record_file(unique_fd fd, std::string path, pid_t owner)
        : fd_(std::move(fd)), path_(std::move(path)), owner_(owner) {}

    std::mutex mutex_;
    unique_fd fd_;
    const std::string path_;
    const pid_t owner_;
    std::uint64_t next_id_ = 1;
    std::size_t open_ = 0;
    bool broken_ = false;
};

namespace {

// Where this process keeps its record; the record itself is made with the
// first entry, so a process that writes nothing leaves nothing.
struct record_state {
    std::mutex mutex;
    std::string folder;
    std::shared_ptr<record_file> current;
};

record_state& state() {
    // Never destroyed: files may still be written while the process ends.
    static record_state* const s = new record_state;
    return *s;
}

std::shared_ptr<record_file> current_record() {
    record_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.folder.empty()) return nullptr;
    // A forked child starts a record of its own.
    if (!s.current || !s.current->owned_here()) s.current = record_file::create(s.folder);
    return s.current;
}

// The outcome of settling one recorded file.
enum class settled { removed, gone_or_not_ours, kept, unproven };

settled settle_entry(const record_entry& entry, long writer_pid) {
    const std::size_t slash = entry.path.rfind('/');
    const std::string name = entry.path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return settled::gone_or_not_ours;
    if (entry.kind == recorded_kind::temporary) {
        // Only a file named as that writer's temporary: a garbled record
        // cannot reach anything else.
        long pid = 0;
        if (!is_temporary_name(name, &pid) || pid != writer_pid) return settled::gone_or_not_ours;
    }
    if (entry.kind == recorded_kind::partial && !is_partial_name(name)) return settled::gone_or_not_ours;
    const std::string folder = slash == 0 ? "/" : entry.path.substr(0, slash);
    unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? settled::gone_or_not_ours : settled::kept;
    file_identity seen;
    if (!identify_own_file_at(dir.get(), name, seen)) {
        return errno == ENOENT || errno == EEXIST ? settled::gone_or_not_ours : settled::kept;
    }
    // Nothing can prove the file the one made: left, and said once.
    if (!proves_identity(entry.identity)) return settled::unproven;
    if (!same_file(entry.identity, seen)) {
        // The very file but for a generation that could not be read now.
        file_identity with_generation = seen;
        with_generation.has_generation = entry.identity.has_generation;
        with_generation.generation = entry.identity.generation;
        if (!seen.has_generation && same_file(entry.identity, with_generation)) return settled::kept;
        // Something else has the name now: not ours to remove.
        return settled::gone_or_not_ours;
    }
    unique_fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return errno == ENOENT || errno == ELOOP ? settled::gone_or_not_ours : settled::kept;
    file_identity opened;
    struct stat st {};
    if (!identify_open_file(file.get(), opened) || !same_file(entry.identity, opened) ||
        ::fstat(file.get(), &st) != 0) {
        return settled::gone_or_not_ours;
    }
    // Written into since: the user's now.
    if (entry.kind == recorded_kind::reservation && st.st_size != 0) return settled::gone_or_not_ours;
    // Still held by a process (a child that inherited it, say): not yet.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return settled::kept;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) return settled::removed;
    return errno == ENOENT ? settled::gone_or_not_ours : settled::kept;
}

bool read_all(int fd, std::string& out) {
    out.clear();
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() >= kMaxRecordBytes) return false;
    }
}

void settle_record(int dir, const char* name, leftover_sweep& result) {
    unique_fd record(::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!record) return;
    struct stat opened {};
    // A record with a second name was linked there from elsewhere: not this
    // program's to believe.
    if (::fstat(record.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() ||
        opened.st_nlink != 1) {
        return;
    }
    // Held: its process runs (or a file system without locks cannot tell).
    if (::flock(record.get(), LOCK_EX | LOCK_NB) != 0) return;
    // Another sweep may have settled and removed it meanwhile.
    struct stat named {};
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        return;
    }
    std::string text;
    if (!read_all(record.get(), text)) {
        ++result.kept;
        return;
    }
    const record_contents contents = read_record(text);
    bool all_settled = contents.open.size() < kMaxOpenEntries;
    for (const record_entry& entry : contents.open) {
        switch (settle_entry(entry, contents.writer_pid)) {
        case settled::removed: ++result.removed; break;
        case settled::kept:
            ++result.kept;
            all_settled = false;
            break;
        case settled::unproven: result.unproven.push_back(entry.path); break;
        case settled::gone_or_not_ours: break;
        }
    }
    if (all_settled && ::unlinkat(dir, name, 0) == 0) ++result.records;
}

}  // namespace

record_contents read_record(std::string_view text) {
    record_contents out;
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos) return out;
    const std::string_view header = text.substr(0, first_end);
    std::uint64_t pid = 0;
    if (header.substr(0, kHeaderWord.size()) != kHeaderWord || !parse_decimal(header.substr(kHeaderWord.size()), pid) ||
        pid == 0 || pid > 999999999) {
        return out;
    }
    out.writer_pid = static_cast<long>(pid);
    std::map<std::uint64_t, record_entry> open;
    std::vector<std::uint64_t> order;
    std::size_t at = first_end + 1;
    for (;;) {
        const std::size_t end = text.find('\n', at);
        // A line without its end was cut short by the writer's end: not believed.
        if (end == std::string_view::npos) break;
        const std::vector<std::string_view> f = split_fields(text.substr(at, end - at));
        at = end + 1;
        if (f.size() == 2 && f[0] == "-") {
            std::uint64_t id = 0;
            if (parse_decimal(f[1], id)) open.erase(id);
            continue;
        }
        record_entry entry;
        if (f.empty() || f[0] != "+" || !parse_added(f, entry) || open.count(entry.id) != 0 ||
            open.size() >= kMaxOpenEntries) {
            continue;
        }
        order.push_back(entry.id);
        open.emplace(entry.id, std::move(entry));
    }
    for (const std::uint64_t id : order) {
        auto found = open.find(id);
        if (found != open.end()) {
            out.open.push_back(std::move(found->second));
            open.erase(found);
        }
    }
    return out;
}

}  // namespace internal

namespace {

// The folder, absolute, when it can hold this process's record; empty
// (errno set) when it cannot.
std::string usable_record_folder(const std::string& folder) {
    const std::string path = internal::absolute(folder);
    if (path.empty()) return path;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !internal::record_folder_passes(st)) return std::string();
    return path;
}

}  // namespace

bool keep_file_record_in(const std::string& folder) {
    const std::string usable = folder.empty() ? std::string() : usable_record_folder(folder);
    const int error = errno;
    internal::record_state& s = internal::state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.folder = usable;
        s.current.reset();
    }
    errno = error;
    return folder.empty() || !usable.empty();
}

recorded_file::~recorded_file() = default;

recorded_file::recorded_file(recorded_file&& other) noexcept { *this = std::move(other); }

recorded_file& recorded_file::operator=(recorded_file&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        kind_ = other.kind_;
        active_ = std::exchange(other.active_, false);
        error_ = other.error_;
        identity_ = other.identity_;
        held_ = std::move(other.held_);
        record_ = std::move(other.record_);
        entry_id_ = std::exchange(other.entry_id_, 0);
    }
    return *this;
}

bool recorded_file::create(const std::string& path, recorded_kind kind, unique_fd& out) {
    forget();
    path_ = path;
    kind_ = kind;
    error_ = 0;
    if (path.empty()) {
        error_ = ENOENT;
        return false;
    }
    const unique_fd dir(::open(internal::folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        error_ = errno;
        return false;
    }
    const std::string recorded_path = internal::absolute(path);
    std::shared_ptr<internal::record_file> record = internal::current_record();
    std::uint64_t id = 0;
    // A file whose entry cannot be written is made all the same: only a kill
    // leaves it then.
    made_file made = create_file_recorded(
        dir.get(), path.substr(path.rfind('/') + 1),
        [&](const file_identity& identity) {
            id = record ? record->add(kind, identity, recorded_path) : 0;
            return true;
        },
        [&] {
            if (record) record->clear(id);
            id = 0;
        });
    if (!made.fd) {
        error_ = made.error;
        return false;
    }
    held_ = hold_open_file(made.fd.get());
    identity_ = made.identity;
    record_ = id != 0 ? std::move(record) : nullptr;
    entry_id_ = id;
    active_ = true;
    out = std::move(made.fd);
    return true;
}

bool recorded_file::still_there() const {
    if (!active_) return false;
    file_identity seen;
    return identify_own_file(path_, seen) && is_held_file(held_.get(), seen);
}

bool recorded_file::remove() {
    if (!active_) return false;
    bool removed = false;
    const std::size_t slash = path_.rfind('/');
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    unique_fd dir(::open(internal::folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    // A reservation goes only while it is empty: written into, it is the user's.
    if (dir && (kind_ != recorded_kind::reservation || (::fstat(held_.get(), &st) == 0 && st.st_size == 0))) {
        removed = remove_held_file_at(dir.get(), name, held_.get());
    }
    forget();
    return removed;
}

bool recorded_file::publish(const std::string& to, publish_mode mode) {
    if (!active_) {
        error_ = EBADF;
        return false;
    }
    if (!publish_held_file(held_.get(), path_, to, mode, error_)) return false;
    forget();
    return true;
}

void recorded_file::forget() {
    clear_entry();
    held_.close();
    active_ = false;
}

void recorded_file::clear_entry() {
    if (record_) record_->clear(entry_id_);
    record_.reset();
    entry_id_ = 0;
}

leftover_sweep remove_recorded_leftovers(const std::string& folder) {
    leftover_sweep result;
    unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return result;
    // Only a folder that could hold this program's record holds records to
    // believe: in any other, another user may have put one.
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !internal::record_folder_passes(st)) return result;
    // The listing has a descriptor of its own; `dir` stays for the entries.
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (listing == nullptr) return result;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > internal::kRecordSuffix.size() &&
            name.compare(name.size() - internal::kRecordSuffix.size(), std::string::npos, internal::kRecordSuffix) ==
                0) {
            names.push_back(name);
        }
    }
    ::closedir(listing);
    for (const std::string& name : names) internal::settle_record(dir.get(), name.c_str(), result);
    return result;
}

}  // namespace tcrypto
