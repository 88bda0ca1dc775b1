#pragma once

// Sealed files: a plaintext file encrypted for one secp256k1 public key.
//
// Layout (no header, no trailer), one record per plaintext chunk of at most
// 65536 bytes, in order:
//     uint64 little-endian L = chunk length + 92
//     L bytes: ECC ciphertext of the chunk with prefix 2
// An empty plaintext gives an empty sealed file.

#include <cstdint>
#include <functional>
#include <string>

#include "tcrypto/crypto_pack_interface.h"

namespace tcrypto {

inline constexpr std::uint64_t kSealChunkSize = 65536;
inline constexpr std::uint64_t kSealLengthFieldSize = 8;
inline constexpr std::uint64_t kSealRecordOverhead = 92;
// The largest record body a writer can produce; anything longer is malformed.
inline constexpr std::uint64_t kSealMaxRecordBody = kSealChunkSize + kSealRecordOverhead;
// The 8-byte ASCII word whose Keccak-256 starts the data-hash chain.
inline constexpr char kSealHashSeed[] = "CDRCSEAL";
static_assert(sizeof(kSealHashSeed) - 1 == 8);

// What a sealed-file function could not do to a file, carried by the
// exceptions it throws for a file that cannot be opened, read, written or
// put in place: the file (for the output, the target path, never its
// temporary) and the system's error number (0 when the system gave none).
// The exception keeps the type and text documented below; find this part of
// it with dynamic_cast.
class file_failure {
public:
    file_failure(std::string path, int error_number);
    virtual ~file_failure();
    const std::string& path() const noexcept { return path_; }
    int error_number() const noexcept { return error_number_; }

private:
    std::string path_;
    int error_number_;
};

struct seal_file_progress {
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    double fraction = 0.0;
};

struct seal_file_options {
    std::function<void(const seal_file_progress&)> progress;
    std::function<bool(const seal_file_progress&)> should_stop;
};

struct unseal_file_options {
    std::function<void(const seal_file_progress&)> progress;
    std::function<bool(const seal_file_progress&)> should_stop;
};

// Seals in_path for the 64-byte public key into out_path (written to a
// temporary file beside it, owner-only, synced and renamed over it at the
// end; see tcrypto::replacement_file). Returns false when the sealed file is
// complete, true when should_stop cancelled it (out_path untouched).
// data_hash receives the Keccak-256 chain over the plaintext. Throws
// std::invalid_argument when a file cannot be opened and std::runtime_error
// for other failures, provider failures included; a failure of a file carries
// a file_failure. The input is opened once, without waiting, and must be a
// regular file: a pipe, a device or a folder is refused at once as an input
// that cannot be opened (error number EINVAL, EISDIR for a folder), for
// unsealing too.
bool seal_file(crypto_pack_interface* p, const crypto_pack_interface::bytes& pkey, const std::string& in_path,
               const std::string& out_path, crypto_pack_interface::bytes& data_hash, const seal_file_options& options);
bool seal_file(crypto_pack_interface* p, const crypto_pack_interface::bytes& pkey, const std::string& in_path,
               const std::string& out_path, crypto_pack_interface::bytes& data_hash);

// Restores the plaintext with the 32-byte private key, written as sealing
// writes its output. Returns 0 when complete, 1 when cancelled, -1 for a
// malformed sealed file or an output that cannot be opened; other failures
// throw as sealing's do. After -1, errno tells why the output could not be
// opened, and is 0 for a malformed sealed file.
int unseal_file(crypto_pack_interface* p, const crypto_pack_interface::bytes& skey, const std::string& in_path,
                const std::string& out_path, crypto_pack_interface::bytes& data_hash,
                const unseal_file_options& options);
int unseal_file(crypto_pack_interface* p, const crypto_pack_interface::bytes& skey, const std::string& in_path,
                const std::string& out_path, crypto_pack_interface::bytes& data_hash);

}  // namespace tcrypto
