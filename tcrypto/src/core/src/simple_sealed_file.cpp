/*
 * Ties one engine to a path for the object's lifetime: the constructor's flag opens it for reading
 * or writing, the item calls hand its result codes on unchanged, and the destructor closes it.
 */
#include "tcrypto/simple_sealed_file.h"

namespace tcrypto {
namespace internal {

sealed_file_base::sealed_file_base(const std::string& path, bool read) {
    if (read) {
        engine_.open_for_read(path.c_str());
    } else {
        engine_.open_for_write(path.c_str());
    }
}

sealed_file_base::~sealed_file_base() {
    try {
        // An exception that left this destructor would end the program.
        engine_.close();
    } catch (...) {
        // A destructor cannot report the failure; the file is closed regardless.
    }
}

int sealed_file_base::write_item(const bytes<std::uint8_t, byte_encode_raw>& item) {
    return engine_.write_item(reinterpret_cast<const char*>(item.data()), item.size());
}

}  // namespace internal

void simple_sealed_file::reset_read() { engine_.reset_read(); }

int simple_sealed_file::next_item(char* buffer, std::size_t capacity, std::size_t& length) {
    return engine_.next_item(buffer, capacity, length);
}

}  // namespace tcrypto
