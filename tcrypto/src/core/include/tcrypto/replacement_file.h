#pragma once

#include "tcrypto/file_record.h"
#include "tcrypto/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Output files that appear whole or not at all: every job of the program that
// writes a file (copying, sealing, unsealing) writes it through this class.
namespace tcrypto {

// A file written under a temporary name beside its target and moved over the
// target only once every byte is on disk.
//
// The temporary is "<target>.tmp.<pid>.<thread id>.<counter>" in the target's
// folder (so the final rename never crosses file systems): the writer's
// process id, the writing thread's id and a process-wide counter, all in
// decimal. It is created exclusively, never through a symbolic link, readable
// and writable by the owner only, recorded in the process's record of files
// in flight (see file_record.h) before its name appears, and locked for as
// long as it is written.
// While the file is written, each further window of written bytes is handed
// to the disk (its write-out started, not waited for), so that the disk works
// while the writer goes on; and each further stretch of what was handed over
// (kSyncAheadWindow) has the file's data synced on a thread of the file's
// own, so that the disk's own cache is emptied as the file grows instead of
// all at once by the commit's sync, and the writer never waits for it. The
// commit's sync is left with the last stretch. Commit syncs the file, puts it
// at the target's name (a link standing at the target is replaced, never
// written through) and syncs the folder; only the very file written is ever
// put there: when the temporary's name no longer holds it (another process
// put something there), the commit fails and the target stays as it was
// (tcrypto::publish_held_file). A temporary that is not committed
// is removed when the object goes (only while its name still holds the very
// file written); one left behind by a writer that was killed is removed by
// the program's next start, through the record (remove_recorded_leftovers).
// Nothing else in the folder is ever touched.
class replacement_file {
public:
    // How many written bytes are handed to the disk at a time while writing.
    static constexpr std::uint64_t kWriteOutWindow = 8u << 20;
    static constexpr std::uint64_t kLeastWriteOut = 1u << 20;
    // How many bytes handed to the disk are synced at a time while writing.
    static constexpr std::uint64_t kSyncAheadWindow = 32u << 20;

    // The call that failed, for the caller's report.
    enum class step { none, create, write, sync, close, rename, sync_folder };

    replacement_file();
    ~replacement_file();
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;

    // Creates this writer's temporary. False when it cannot be created
    // (error() tells why).
    bool open(const std::string& target);

    // Writes every byte; false (error() set) when the file system refuses.
    bool write_all(const void* data, std::size_t size);

    // Hands every byte written so far to the disk (starts its write-out, does
    // not wait for it), so that commit() has less left to wait for: for a
    // writer that has other work before it commits. Fewer than
    // kLeastWriteOut bytes are left to the commit's sync.
    void start_write_out();

    // Waits for the syncs asked for while writing, then syncs and closes the
    // temporary, puts it at the target's name and syncs the folder. False when
    // any of these fails (a sync asked for while writing included); the
    // temporary is removed unless it is at the target's name already (the
    // target then holds every byte, but the folder entry may not be durable
    // yet). A temporary whose name holds another file by then fails with
    // step rename and ESTALE, and what holds its name stays.
    bool commit();

    // Closes and removes the temporary unless it was committed (waiting for a
    // sync under way, not for those only asked for).
    void discard();

    // The open temporary (for fchmod and the like); -1 when none is open.
    int fd() const { return fd_.get(); }
    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_path_; }

    // The errno of the failed call and which call it was.
    int error() const { return error_; }
    step failed_step() const { return failed_step_; }

private:
    class syncer;

    bool fail(step s, int error);
    // Has the data synced beside the writer once a further stretch was handed to the disk.
    void sync_ahead();

    // Bytes written through write_all, how far their write-out was started,
    // and how far of that the last sync beside the writer was asked for.
    std::uint64_t written_ = 0;
    std::uint64_t written_out_ = 0;
    std::uint64_t sync_asked_ = 0;

    unique_fd fd_;
    // Made at the first stretch; null before, and when its thread could not
    // start. Ends before the file is closed.
    std::unique_ptr<syncer> syncer_;
    recorded_file temp_;
    std::string target_;
    std::string temp_path_;
    bool committed_ = false;
    int error_ = 0;
    step failed_step_ = step::none;
};

// Whether `name` (a file name, no folder) has the form of a temporary of
// replacement_file; gives the writer's process id when it has. The form is
// no proof that a file is a temporary: a user's "notes.tmp.2024.01.31" has
// it too. The sweep of the record uses it only to refuse recorded entries
// that could not be a temporary of their writer.
bool is_temporary_name(const std::string& name, long* writer_pid = nullptr);

namespace internal {
// Benchmarks only: writes and commits without starting write-out early and
// without the two syncs, to measure what durable writing costs.
void set_sync_on_commit(bool sync);
}  // namespace internal

}  // namespace tcrypto
