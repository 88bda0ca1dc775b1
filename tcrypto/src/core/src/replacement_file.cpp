#include "tcrypto/replacement_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

namespace tcrypto {

namespace {

const std::string kTemporaryMarker = ".tmp.";
// How many taken names creation steps over before it gives up: names are
// predictable, so someone may have planted entries under the next few.
constexpr int kCreateAttempts = 1000;

std::atomic<std::uint64_t> g_counter{0};
std::atomic<bool> g_sync{true};

std::string folder_of(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return target.substr(0, slash);
}

// The temporary's name for one attempt. A target name too long to carry the
// suffix within the file system's name limit is shortened in the temporary's
// name only.
std::string temporary_path_for(const std::string& target) {
    std::ostringstream suffix;
    suffix << kTemporaryMarker << ::getpid() << '.' << std::this_thread::get_id() << '.'
           << g_counter.fetch_add(1, std::memory_order_relaxed);
    const std::string tail = suffix.str();
    const std::size_t slash = target.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = target.substr(name_start);
    if (name.size() + tail.size() > NAME_MAX) name.resize(NAME_MAX - tail.size());
    return target.substr(0, name_start) + name + tail;
}

bool all_digits(const std::string& text, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

}  // namespace

// Syncs the file's data on a thread of its own whenever the writer asks,
// one sync at a time: requests that come while a sync runs are covered by
// the next one. The writer only posts a request, so it never waits for the
// disk to empty its cache.
class replacement_file::syncer {
public:
    explicit syncer(int fd) : fd_(fd), thread_([this] { run(); }) {
        ::pthread_setname_np(thread_.native_handle(), "file-sync");
    }
    ~syncer() { stop(false); }
    syncer(const syncer&) = delete;
    syncer& operator=(const syncer&) = delete;

    void request() {
        {
            std::lock_guard lock(mutex_);
            ++requested_;
        }
        wake_.notify_one();
    }

    // Ends the thread once every request is covered (`drain`) or once the
    // sync under way, if any, has returned. The errno of the first sync that
    // failed, 0 when none did: the kernel reports a failed write-back to one
    // sync only, so a later sync of the same file may well succeed.
    int stop(bool drain) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            drain_ = drain;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        return error_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || requested_ > done_; });
            if (requested_ == done_ || (stopping_ && !drain_)) return;
            const std::uint64_t covered = requested_;
            // After a failure the file is lost anyway: no further syncs.
            const bool failed = error_ != 0;
            lock.unlock();
            const int result = failed ? 0 : ::fdatasync(fd_);
            const int error = result == 0 ? 0 : errno;
            lock.lock();
            if (error != 0) error_ = error;
            done_ = covered;
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t requested_ = 0;
    std::uint64_t done_ = 0;
    bool stopping_ = false;
    bool drain_ = false;
    int error_ = 0;
    std::thread thread_;  // last: starts once the rest is ready
};

replacement_file::replacement_file() = default;

replacement_file::~replacement_file() { discard(); }

bool replacement_file::open(const std::string& target) {
    discard();
    committed_ = false;
    error_ = 0;
    failed_step_ = step::none;
    target_ = target;
    temp_path_.clear();
    written_ = 0;
    written_out_ = 0;
    sync_asked_ = 0;
    if (target.empty()) return fail(step::create, ENOENT);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const std::string candidate = temporary_path_for(target);
        if (!temp_.create(candidate, recorded_kind::temporary, fd_)) {
            if (temp_.error() == EEXIST) continue;
            return fail(step::create, temp_.error());
        }
        temp_path_ = candidate;
        // Held until the file is closed: a sweep leaves a file alone while
        // anyone holds it.
        ::flock(fd_.get(), LOCK_EX | LOCK_NB);
        return true;
    }
    return fail(step::create, EEXIST);
}

bool replacement_file::write_all(const void* data, std::size_t size) {
    if (!fd_) return fail(step::write, EBADF);
    const char* bytes = static_cast<const char*>(data);
    written_ += size;
    while (size > 0) {
        const ssize_t n = ::write(fd_.get(), bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(step::write, errno);
        }
        // A regular file that takes nothing is out of room.
        if (n == 0) return fail(step::write, ENOSPC);
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    if (written_ - written_out_ >= kWriteOutWindow) start_write_out();
    return true;
}

void replacement_file::start_write_out() {
    if (!fd_ || written_ - written_out_ < kLeastWriteOut || !g_sync.load(std::memory_order_relaxed)) return;
    // Only a hint: a file system that cannot start write-out early leaves it
    // all to the commit's sync.
    ::sync_file_range(fd_.get(), static_cast<off_t>(written_out_), static_cast<off_t>(written_ - written_out_),
                      SYNC_FILE_RANGE_WRITE);
    written_out_ = written_;
    if (written_out_ - sync_asked_ >= kSyncAheadWindow) sync_ahead();
}

void replacement_file::sync_ahead() {
    sync_asked_ = written_out_;
    if (!syncer_) {
        try {
            syncer_ = std::make_unique<syncer>(fd_.get());
        } catch (const std::system_error&) {
            // No thread to spare: the commit's sync does it all.
            return;
        }
    }
    syncer_->request();
}

bool replacement_file::commit() {
    if (!fd_) return fail(step::close, EBADF);
    const bool sync = g_sync.load(std::memory_order_relaxed);
    if (syncer_) {
        const int error = syncer_->stop(true);
        syncer_.reset();
        if (error != 0) return fail(step::sync, error);
    }
    if (sync && ::fsync(fd_.get()) != 0) return fail(step::sync, errno);
    if (!fd_.close()) return fail(step::close, errno);
    // The very file written takes the target's name, or nothing does.
    if (!temp_.publish(target_, publish_mode::replace)) return fail(step::rename, temp_.error());
    committed_ = true;
    if (!sync) return true;
    // The rename itself is durable once the folder is. A folder that cannot
    // be opened for reading, or a file system without folder syncs, leaves
    // the entry to the file system's own schedule.
    unique_fd folder(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno == EACCES || errno == EPERM ? true : fail(step::sync_folder, errno);
    if (::fsync(folder.get()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
        return fail(step::sync_folder, errno);
    }
    return true;
}

void replacement_file::discard() {
    syncer_.reset();
    fd_.close();
    if (!committed_ && !temp_path_.empty()) {
        // Only while the name still holds the very file written.
        temp_.remove();
        temp_path_.clear();
    }
}

bool replacement_file::fail(step s, int error) {
    error_ = error;
    failed_step_ = s;
    discard();
    return false;
}

bool is_temporary_name(const std::string& name, long* writer_pid) {
    // <name>.tmp.<pid>.<thread id>.<counter>, with a name of at least one byte.
    const std::size_t counter_dot = name.rfind('.');
    if (counter_dot == std::string::npos || counter_dot == 0) return false;
    const std::size_t thread_dot = name.rfind('.', counter_dot - 1);
    if (thread_dot == std::string::npos || thread_dot == 0) return false;
    const std::size_t pid_dot = name.rfind('.', thread_dot - 1);
    if (pid_dot == std::string::npos || pid_dot < kTemporaryMarker.size()) return false;
    const std::size_t marker = pid_dot + 1 - kTemporaryMarker.size();
    if (marker == 0 || name.compare(marker, kTemporaryMarker.size(), kTemporaryMarker) != 0) return false;
    if (!all_digits(name, pid_dot + 1, thread_dot) || !all_digits(name, thread_dot + 1, counter_dot) ||
        !all_digits(name, counter_dot + 1, name.size())) {
        return false;
    }
    const std::string pid_text = name.substr(pid_dot + 1, thread_dot - pid_dot - 1);
    if (pid_text.size() > 9) return false;  // beyond any process id
    const long pid = std::stol(pid_text);
    if (pid <= 0) return false;
    if (writer_pid) *writer_pid = pid;
    return true;
}

namespace internal {

void set_sync_on_commit(bool sync) { g_sync.store(sync, std::memory_order_relaxed); }

}  // namespace internal

}  // namespace tcrypto
