#include "tcrypto/file_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace tcrypto {

namespace {

// Whether files are made without a name first (tests turn it off).
std::atomic<bool> g_unnamed{true};

// What tests call right before a file is published. Never destroyed: files
// may be published while the process ends.
struct publish_hook {
    std::mutex mutex;
    std::function<void(const std::string&)> call;
};
publish_hook& before_publish_hook() {
    static publish_hook* const hook = new publish_hook;
    return *hook;
}

}  // namespace

namespace internal {

bool parse_decimal(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t space = text.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        out.push_back(text.substr(at, end - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    return out;
}

void set_unnamed_creation(bool allowed) { g_unnamed.store(allowed, std::memory_order_relaxed); }

void set_before_publish(std::function<void(const std::string& from)> hook) {
    publish_hook& h = before_publish_hook();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.call = std::move(hook);
}

}  // namespace internal

namespace {

using internal::parse_decimal;

// What statx tells of a file, read without following a link.
struct seen_file {
    file_identity identity;
    mode_t mode = 0;
    uid_t uid = 0;
};

bool stat_at(int dir, const char* name, int flags, seen_file& out) {
    struct statx st {};
    if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
    out.identity = file_identity{};
    out.identity.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
    out.identity.inode = st.stx_ino;
    out.identity.has_birth = (st.stx_mask & STATX_BTIME) != 0;
    out.identity.birth_seconds = out.identity.has_birth ? st.stx_btime.tv_sec : 0;
    out.identity.birth_nanoseconds = out.identity.has_birth ? st.stx_btime.tv_nsec : 0;
    out.mode = st.stx_mode;
    out.uid = st.stx_uid;
    return true;
}

// The inode's generation, where the file system tells it; file systems that
// keep none refuse the call (tmpfs, NFS), as does a path-only descriptor.
// The request's size is a long's, and a long is what the buffer is; the file
// systems that answer write an int at its start.
void read_generation(int fd, file_identity& identity) {
    long buffer = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &buffer) == 0) {
        std::uint32_t generation = 0;
        std::memcpy(&generation, &buffer, sizeof generation);
        identity.has_generation = true;
        identity.generation = generation;
    }
}

bool same_place(const file_identity& a, const file_identity& b) { return a.device == b.device && a.inode == b.inode; }

bool parse_birth(std::string_view text, file_identity& identity) {
    identity.has_birth = false;
    identity.birth_seconds = 0;
    identity.birth_nanoseconds = 0;
    if (text == "-") return true;
    const std::size_t dot = text.find('.');
    std::uint64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
    if (dot == std::string_view::npos || !parse_decimal(text.substr(0, dot), seconds) ||
        !parse_decimal(text.substr(dot + 1), nanoseconds) || seconds > INT64_MAX || nanoseconds >= 1000000000u) {
        return false;
    }
    identity.has_birth = true;
    identity.birth_seconds = static_cast<std::int64_t>(seconds);
    identity.birth_nanoseconds = static_cast<std::uint32_t>(nanoseconds);
    return true;
}

bool parse_generation(std::string_view text, file_identity& identity) {
    identity.has_generation = false;
    identity.generation = 0;
    if (text == "-") return true;
    std::uint64_t generation = 0;
    if (!parse_decimal(text, generation) || generation > UINT32_MAX) return false;
    identity.has_generation = true;
    identity.generation = static_cast<std::uint32_t>(generation);
    return true;
}

}  // namespace

bool identify_own_file_at(int dir, const std::string& name, file_identity& out) {
    seen_file seen;
    if (name.empty()) {
        errno = ENOENT;
        return false;
    }
    if (!stat_at(dir, name.c_str(), 0, seen)) return false;
    if (!S_ISREG(seen.mode) || seen.uid != ::geteuid()) {
        errno = EEXIST;
        return false;
    }
    // Opened only once it is known to be a regular file (never a device or
    // a pipe), for its generation; what has the name by then must be the
    // file looked at.
    const unique_fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file) {
        seen_file opened;
        if (!stat_at(file.get(), "", AT_EMPTY_PATH, opened)) return false;
        if (!same_place(opened.identity, seen.identity) || !S_ISREG(opened.mode) || opened.uid != ::geteuid()) {
            errno = EEXIST;
            return false;
        }
        read_generation(file.get(), seen.identity);
    } else if (errno == ENOENT || errno == ELOOP) {
        // Gone, or another entry took the name, since it was looked at.
        errno = errno == ENOENT ? ENOENT : EEXIST;
        return false;
    }
    out = seen.identity;
    return true;
}

bool identify_own_file(const std::string& path, file_identity& out) {
    return identify_own_file_at(AT_FDCWD, path, out);
}

bool identify_open_file(int fd, file_identity& out) {
    seen_file seen;
    if (!stat_at(fd, "", AT_EMPTY_PATH, seen)) return false;
    read_generation(fd, seen.identity);
    out = seen.identity;
    return true;
}

bool proves_identity(const file_identity& recorded) { return recorded.has_birth || recorded.has_generation; }

bool same_file(const file_identity& recorded, const file_identity& now) {
    if (!same_place(recorded, now)) return false;
    // A record that tells no birth time where the file system tells one was
    // not written for this file; nor one with a birth time where it tells none.
    if (recorded.has_birth != now.has_birth) return false;
    if (recorded.has_birth &&
        (recorded.birth_seconds != now.birth_seconds || recorded.birth_nanoseconds != now.birth_nanoseconds)) {
        return false;
    }
    if (recorded.has_generation && (!now.has_generation || recorded.generation != now.generation)) return false;
    // Device and inode alone prove nothing.
    return proves_identity(recorded);
}

bool is_held_file(int held, const file_identity& now) {
    seen_file seen;
    return held >= 0 && stat_at(held, "", AT_EMPTY_PATH, seen) && same_place(seen.identity, now);
}

std::string identity_text(const file_identity& identity) {
    std::string text = std::to_string(identity.device) + " " + std::to_string(identity.inode) + " ";
    text += identity.has_birth
                ? std::to_string(identity.birth_seconds) + "." + std::to_string(identity.birth_nanoseconds)
                : std::string("-");
    text += " ";
    text += identity.has_generation ? std::to_string(identity.generation) : std::string("-");
    return text;
}

bool parse_identity_text(std::string_view text, file_identity& out) {
    const std::vector<std::string_view> f = internal::split_fields(text);
    file_identity parsed;
    if ((f.size() != 3 && f.size() != 4) || !parse_decimal(f[0], parsed.device) || !parse_decimal(f[1], parsed.inode) ||
        !parse_birth(f[2], parsed) || (f.size() == 4 && !parse_generation(f[3], parsed))) {
        return false;
    }
    out = parsed;
    return true;
}

unique_fd hold_open_file(int fd) {
    // A path-only descriptor of its own, independent of the writer's.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    unique_fd held(::open(self.c_str(), O_PATH | O_CLOEXEC));
    file_identity a;
    file_identity b;
    if (held && identify_open_file(held.get(), a) && identify_open_file(fd, b) && same_place(a, b)) return held;
    // Without /proc: the writer's own open file, shared.
    return unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

made_file create_file_recorded(int dir, const std::string& name,
                               const std::function<bool(const file_identity&)>& record,
                               const std::function<void()>& unrecord) {
    made_file made;
    if (name.empty() || name.find('/') != std::string::npos) {
        made.error = ENOENT;
        return made;
    }
    // Made without a name, recorded, then named: whatever moment the process
    // is killed at, a file under the name is in the record.
    unique_fd unnamed(
        g_unnamed.load(std::memory_order_relaxed) ? ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1);
    if (unnamed && identify_open_file(unnamed.get(), made.identity)) {
        if (!record(made.identity)) {
            made.error = ECANCELED;
            return made;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
        if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            // Written through its name from here on, so that what looks at
            // the descriptor sees the name.
            unique_fd named(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            file_identity reopened;
            if (named && identify_open_file(named.get(), reopened) && is_held_file(unnamed.get(), reopened)) {
                made.fd = std::move(named);
                return made;
            }
            // Replaced under its name at once (the name is somebody else's
            // then: a link, a pipe, another file), or it cannot be opened:
            // ours goes again.
            const int problem = named ? 0 : errno;
            made.error = problem == 0 || problem == ELOOP || problem == ENXIO ? EEXIST : problem;
            remove_held_file_at(dir, name, unnamed.get());
            unrecord();
            return made;
        }
        const int link_error = errno;
        unrecord();
        if (link_error == EEXIST) {
            made.error = EEXIST;
            return made;
        }
        // No way to name it here (no /proc, say): made by name below.
    }

    // By name: recorded right after, so only a kill between the two leaves a
    // file (empty) that the record does not name.
    unique_fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) {
        made.error = errno;
        return made;
    }
    if (!identify_open_file(fd.get(), made.identity)) {
        made.error = errno;
        remove_held_file_at(dir, name, fd.get());
        return made;
    }
    if (!record(made.identity)) {
        made.error = ECANCELED;
        remove_held_file_at(dir, name, fd.get());
        return made;
    }
    made.fd = std::move(fd);
    return made;
}

bool remove_held_file_at(int dir, const std::string& name, int held) {
    seen_file seen;
    return !name.empty() && stat_at(dir, name.c_str(), 0, seen) && S_ISREG(seen.mode) && seen.uid == ::geteuid() &&
           is_held_file(held, seen.identity) && ::unlinkat(dir, name.c_str(), 0) == 0;
}

namespace {

void call_before_publish(const std::string& from) {
    std::function<void(const std::string&)> call;
    {
        publish_hook& h = before_publish_hook();
        std::lock_guard<std::mutex> lock(h.mutex);
        call = h.call;
    }
    if (call) call(from);
}

// Whether the name `path` holds the file `held` is open on: a regular file
// of this user's (never through a link) on its inode.
bool holds(const std::string& path, int held) {
    seen_file seen;
    return stat_at(AT_FDCWD, path.c_str(), 0, seen) && S_ISREG(seen.mode) && seen.uid == ::geteuid() &&
           is_held_file(held, seen.identity);
}

// Device and inode of whatever has the name `path` (a link itself, not what
// it names); false when nothing has it.
bool place_of(const std::string& path, file_identity& out) {
    seen_file seen;
    if (!stat_at(AT_FDCWD, path.c_str(), 0, seen)) return false;
    out = seen.identity;
    return true;
}

bool is_folder(const std::string& path) {
    seen_file seen;
    return stat_at(AT_FDCWD, path.c_str(), 0, seen) && S_ISDIR(seen.mode);
}

// For file systems that can neither link a file from its descriptor nor
// exchange two names: `from` proven right before a rename by name, `to`
// right after.
bool publish_by_name(int held, const std::string& from, const std::string& to, publish_mode mode, int& error) {
    if (!holds(from, held)) {
        error = ESTALE;
        return false;
    }
    bool linked = false;
    if (mode == publish_mode::replace) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            error = errno;
            return false;
        }
    } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            error = errno;
            return false;
        }
        // Without RENAME_NOREPLACE: a hard link fails on a taken name just the same.
        if (::link(from.c_str(), to.c_str()) != 0) {
            error = errno;
            return false;
        }
        linked = true;
    }
    if (holds(to, held)) {
        if (linked) remove_held_file_at(AT_FDCWD, from, held);
        return true;
    }
    // Another process put something at `from` in between: back where it was
    // put (a second name made by the link goes, the file keeps its first).
    if (linked) {
        file_identity at_to;
        file_identity at_from;
        if (place_of(to, at_to) && place_of(from, at_from) && same_place(at_to, at_from)) ::unlink(to.c_str());
    } else {
        ::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE);
    }
    error = ESTALE;
    return false;
}

bool publish_keeping_existing(int held, const std::string& from, const std::string& to, int& error) {
    const std::string self = "/proc/self/fd/" + std::to_string(held);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        // The name it was written under goes while it still holds the file.
        remove_held_file_at(AT_FDCWD, from, held);
        return true;
    }
    const int link_error = errno;
    if (link_error == EEXIST) {
        error = EEXIST;
        return false;
    }
    struct stat st {};
    if (::fstat(held, &st) == 0 && st.st_nlink == 0) {
        // Every name of the file is gone: nothing of it is to be published.
        error = ESTALE;
        return false;
    }
    // No way to link it from its descriptor here (no /proc, a file system
    // without hard links).
    if (link_error == ENOENT || link_error == EPERM || link_error == EXDEV || link_error == EACCES ||
        link_error == EOPNOTSUPP) {
        return publish_by_name(held, from, to, publish_mode::keep_existing, error);
    }
    error = link_error;
    return false;
}

bool publish_replacing(int held, const std::string& from, const std::string& to, int& error) {
    if (!holds(from, held)) {
        error = ESTALE;
        return false;
    }
    if (is_folder(to)) {
        error = EISDIR;
        return false;
    }
    // Something may come to `to`, or go, between the attempts: a few rounds.
    for (int attempt = 0; attempt < 8; ++attempt) {
        file_identity replaced;
        const bool something_there = place_of(to, replaced);
        if (something_there && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
            // `from` held something else by the time of the exchange, or a
            // folder came to `to`: both names back as they were.
            const bool published = holds(to, held);
            if (!published || is_folder(from)) {
                ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
                error = published ? EISDIR : ESTALE;
                return false;
            }
            // `from` holds what `to` held: the replaced file goes, while it
            // is the one the exchange moved there.
            file_identity moved;
            if (place_of(from, moved) && same_place(moved, replaced)) ::unlink(from.c_str());
            return true;
        }
        if (something_there && errno != ENOENT) {
            // A file system without the exchange.
            if (errno == EINVAL || errno == ENOSYS)
                return publish_by_name(held, from, to, publish_mode::replace, error);
            error = errno;
            return false;
        }
        // Nothing at `to`: the file takes the free name.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            if (holds(to, held)) return true;
            ::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE);
            error = ESTALE;
            return false;
        }
        if (errno == EEXIST) continue;  // taken meanwhile: exchanged with it next round
        if (errno == EINVAL || errno == ENOSYS) return publish_by_name(held, from, to, publish_mode::replace, error);
        error = errno == ENOENT && !holds(from, held) ? ESTALE : errno;
        return false;
    }
    error = EBUSY;
    return false;
}

}  // namespace

bool publish_held_file(int held, const std::string& from, const std::string& to, publish_mode mode, int& error) {
    error = 0;
    if (held < 0 || from.empty() || to.empty()) {
        error = EBADF;
        return false;
    }
    call_before_publish(from);
    return mode == publish_mode::keep_existing ? publish_keeping_existing(held, from, to, error)
                                               : publish_replacing(held, from, to, error);
}

}  // namespace tcrypto
