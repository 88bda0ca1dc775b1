/*
 * Loads a plug-in library and reads items through the C entry points it exports. The constructor
 * opens the library, resolves the entries and creates the plug-in's reader, so a constructed
 * object is ready to use. The reading methods first check that library and reader are present,
 * then hand the reader to an entry. Sample data and data format take two calls, one for the length
 * and one for the bytes, with a size limit checked between them. The destructor and a failing
 * constructor share one unloading path.
 */
#include "tcrypto/privacy_data_reader.h"

#include "tcrypto/path_utils.h"

#include <glog/logging.h>
#include <boost/format.hpp>

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tcrypto {

// The message is built from component_ because the parameter has been moved from; component_ must
// therefore be declared before message_ in the class.
component_load_failure::component_load_failure(std::string component)
    : component_(std::move(component)), message_((boost::format("failed to load component %1%") % component_).str()) {}

component_sym_failure::component_sym_failure(std::string symbol, std::string component)
    : symbol_(std::move(symbol)),
      component_(std::move(component)),
      message_((boost::format("failed to load sym %1% component %2%") % symbol_ % component_).str()) {}

data_sample_too_large::data_sample_too_large(const std::string& plugin_path, const std::string& parameter)
    : message_("Data sample too large: " + plugin_path + ", with " + parameter + ".") {}

data_format_too_large::data_format_too_large(const std::string& plugin_path, const std::string& parameter)
    : message_("Data format too large: " + plugin_path + ", with " + parameter + ".") {}

namespace {

// dlsym hands out object pointers; the entry points are functions.
template <typename Fn>
Fn as_entry(void* symbol) {
    // Copying the bits avoids a cast between object and function pointers, and the assertion
    // guarantees equal sizes. A null symbol comes out as a null entry, which the optional look-ups
    // depend on.
    Fn fn;
    static_assert(sizeof fn == sizeof symbol);
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

}  // namespace

// A relative path is completed against the current directory. The result contains a slash, so
// dlopen opens that very file instead of searching the library path.
privacy_data_reader::privacy_data_reader(const std::string& plugin_path, const std::string& parameter)
    : plugin_path_(complete_path(plugin_path, current_directory())), parameter_(parameter) {
    library_ = load_library(plugin_path_);
    if (library_ == nullptr) {
        LOG(ERROR) << "failed to open " << plugin_path_ << " with error: " << get_loader_error();
        throw std::runtime_error("failed to load plugin");
    }
    try {
        auto required = [this](const char* name) {
            void* symbol = get_symbol_with_name(name);
            if (symbol == nullptr) {
                throw component_sym_failure(plugin_path_ + "::" + name, get_loader_error());
            }
            return symbol;
        };
        create_item_reader_ = as_entry<tcrypto_create_item_reader_fn>(required("create_item_reader"));
        reset_for_read_ = as_entry<tcrypto_reset_for_read_fn>(required("reset_for_read"));
        read_item_data_ = as_entry<tcrypto_read_item_data_fn>(required("read_item_data"));
        close_item_reader_ = as_entry<tcrypto_close_item_reader_fn>(required("close_item_reader"));
        get_item_number_ = as_entry<tcrypto_get_item_number_fn>(required("get_item_number"));
        // These two entries are optional: a missing one stays null, and its getter then returns an
        // empty value instead of failing.
        get_sample_data_ = as_entry<tcrypto_get_sample_data_fn>(get_symbol_with_name("get_sample_data"));
        get_data_format_ = as_entry<tcrypto_get_data_format_fn>(get_symbol_with_name("get_data_format"));

        reader_ = create_item_reader_(parameter_.data(), parameter_.size());
        if (reader_ == nullptr) {
            throw std::runtime_error("failed to create item reader");
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the library has
        // to be released here.
        unload_library();
        throw;
    }
}

privacy_data_reader::~privacy_data_reader() { unload_library(); }

void privacy_data_reader::clear_entry_points() noexcept {
    create_item_reader_ = nullptr;
    reset_for_read_ = nullptr;
    read_item_data_ = nullptr;
    close_item_reader_ = nullptr;
    get_item_number_ = nullptr;
    get_sample_data_ = nullptr;
    get_data_format_ = nullptr;
}

void* privacy_data_reader::load_library(const std::string& path) { return dlopen(path.c_str(), RTLD_LAZY); }

std::string privacy_data_reader::get_loader_error() const {
    // dlerror clears the message as it returns it, so a second call in a row gives an empty
    // string.
    const char* error = dlerror();
    return error != nullptr ? std::string(error) : std::string();
}

void* privacy_data_reader::get_symbol_with_name(const std::string& name) {
    if (library_ == nullptr) {
        return nullptr;
    }
    dlerror();  // forget an earlier error so that the next one is this look-up's
    return dlsym(library_, name.c_str());
}

// Returns dlclose's result, or 0 when nothing is loaded. Resetting library_ makes a repeated call
// harmless.
int privacy_data_reader::unload_library() {
    if (library_ == nullptr) {
        return 0;
    }
    // The reader is the plug-in's object and its close entry lives in the
    // library, so it is closed while the library is still there; no entry
    // point may be called once the library is gone.
    if (reader_ != nullptr && close_item_reader_ != nullptr) {
        close_item_reader_(reader_);
    }
    reader_ = nullptr;
    clear_entry_points();
    const int result = dlclose(library_);
    library_ = nullptr;
    return result;
}

void privacy_data_reader::require_loaded() const {
    if (library_ == nullptr || reader_ == nullptr) {
        throw std::runtime_error("plugin not loaded");
    }
}

int privacy_data_reader::reset_for_read() {
    require_loaded();
    return reset_for_read_(reader_);
}

std::uint64_t privacy_data_reader::get_item_number() {
    require_loaded();
    return get_item_number_(reader_);
}

internal::bytes<std::uint8_t, byte_encode_raw> privacy_data_reader::get_sample_data() {
    require_loaded();
    if (get_sample_data_ == nullptr) {
        return {};
    }
    std::uint32_t length = 0;
    // With a null buffer the plug-in only reports the length. The limit is tested before anything
    // is allocated, and a length equal to max_sample_size still passes.
    get_sample_data_(reader_, nullptr, &length);
    if (length > max_sample_size) {
        throw data_sample_too_large(plugin_path_, parameter_);
    }
    internal::bytes<std::uint8_t, byte_encode_raw> sample(length);
    if (length == 0) {
        return sample;
    }
    std::memset(sample.data(), 0, length);
    // The capacity goes in through a separate variable, so the sample keeps the size from the
    // first call whatever the plug-in writes back.
    std::uint32_t filled = length;
    get_sample_data_(reader_, reinterpret_cast<char*>(sample.data()), &filled);
    return sample;
}

std::string privacy_data_reader::get_data_format() {
    require_loaded();
    if (get_data_format_ == nullptr) {
        return {};
    }
    std::uint32_t length = 0;
    get_data_format_(reader_, nullptr, &length);
    if (length > max_format_size) {
        throw data_format_too_large(plugin_path_, parameter_);
    }
    std::string format(length, '\0');
    if (length == 0) {
        return format;
    }
    std::uint32_t filled = length;
    get_data_format_(reader_, format.data(), &filled);
    return format;
}

internal::bytes<std::uint8_t, byte_encode_raw> privacy_data_reader::read_item_data() {
    require_loaded();
    std::vector<char> buffer(item_buffer_size, '\0');
    // Carries the buffer's capacity in and the item's length out. A non-zero result gives an empty
    // value, and so does an item of length 0.
    int length = static_cast<int>(item_buffer_size);
    if (read_item_data_(reader_, buffer.data(), &length) != 0) {
        return {};
    }
    // The length comes from the plug-in, so it is checked before bytes are taken from the buffer;
    // a completely filled buffer is accepted.
    if (length < 0 || static_cast<std::size_t>(length) > item_buffer_size) {
        throw std::runtime_error("item length out of range: " + std::to_string(length));
    }
    return internal::bytes<std::uint8_t, byte_encode_raw>(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                                          static_cast<std::size_t>(length));
}

}  // namespace tcrypto
