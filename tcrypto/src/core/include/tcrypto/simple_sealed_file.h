#pragma once

#include "tcrypto/blockfile.h"
#include "tcrypto/bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tcrypto {
namespace internal {

// A block file of items that are already sealed by the caller. The file is
// opened by the constructor, for reading (trailer and index loaded, at the
// first item) or for writing (created or truncated), and closed by the
// destructor; a file opened for reading is closed without writing.
class sealed_file_base {
public:
    // Throws what the engine's open throws (file_open_failure, invalid_blockfile).
    sealed_file_base(const std::string& path, bool read);
    virtual ~sealed_file_base();

    sealed_file_base(const sealed_file_base&) = delete;
    sealed_file_base& operator=(const sealed_file_base&) = delete;

    // Appends one item; returns 0. Throws std::runtime_error when the item
    // could not be written.
    virtual int write_item(const bytes<std::uint8_t, byte_encode_raw>& item);
    virtual void reset_read() = 0;
    // See blockfile_interface::next_item for the results 0 to 3.
    virtual int next_item(char* buffer, std::size_t capacity, std::size_t& length) = 0;

protected:
    blockfile_v2 engine_;
};

}  // namespace internal

class simple_sealed_file : public internal::sealed_file_base {
public:
    simple_sealed_file(const std::string& path, bool read) : sealed_file_base(path, read) {}

    void reset_read() override;
    int next_item(char* buffer, std::size_t capacity, std::size_t& length) override;
};

}  // namespace tcrypto
