#pragma once

#include "tcrypto/bytes.h"
#include "tcrypto/data_reader_plugin.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace tcrypto {

// A plug-in library could not be loaded.
class component_load_failure : public std::exception {
public:
    explicit component_load_failure(std::string component);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& component() const noexcept { return component_; }

private:
    std::string component_;
    std::string message_;
};

// A required entry point is missing from a plug-in. symbol is the plug-in's
// path, "::" and the entry's name; component is the dynamic loader's error.
class component_sym_failure : public std::exception {
public:
    component_sym_failure(std::string symbol, std::string component);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& symbol() const noexcept { return symbol_; }
    const std::string& component() const noexcept { return component_; }

private:
    std::string symbol_;
    std::string component_;
    std::string message_;
};

class data_sample_too_large : public std::exception {
public:
    data_sample_too_large(const std::string& plugin_path, const std::string& parameter);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class data_format_too_large : public std::exception {
public:
    data_format_too_large(const std::string& plugin_path, const std::string& parameter);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Loads a data-reader plug-in (see data_reader_plugin.h) and reads a data set
// through it. The plug-in named by the caller is loaded and run: that is this
// class's job, so callers must only name plug-ins they trust. One loader is
// used by one thread at a time.
class privacy_data_reader {
public:
    static constexpr std::size_t item_buffer_size = 65536;
    static constexpr std::uint32_t max_sample_size = 4194304;
    static constexpr std::uint32_t max_format_size = 1048576;

    // Loads the plug-in (plugin_path completed against the current directory),
    // binds its entry points and opens its reader with parameter. Throws
    // std::runtime_error ("failed to load plugin", "failed to create item
    // reader") or component_sym_failure; nothing is held after a throw.
    privacy_data_reader(const std::string& plugin_path, const std::string& parameter);
    // Closes the reader, then the library.
    virtual ~privacy_data_reader();

    privacy_data_reader(const privacy_data_reader&) = delete;
    privacy_data_reader& operator=(const privacy_data_reader&) = delete;

    // dlopen with lazy binding; the handle is returned, not stored.
    void* load_library(const std::string& path);
    // The dynamic loader's last error on this thread, or "".
    std::string get_loader_error() const;
    // dlsym in the loaded library; null when absent.
    void* get_symbol_with_name(const std::string& name);
    // Closes the plug-in's reader and the library; returns dlclose's result,
    // or 0 when nothing was loaded. The reader operations throw afterwards.
    int unload_library();

    int reset_for_read();
    std::uint64_t get_item_number();
    // The plug-in's data sample; empty when the plug-in offers none. Throws
    // data_sample_too_large above max_sample_size bytes.
    internal::bytes<std::uint8_t, byte_encode_raw> get_sample_data();
    // The plug-in's format description; empty when the plug-in offers none.
    // Throws data_format_too_large above max_format_size bytes.
    std::string get_data_format();
    // The next item; empty when the plug-in reports none. Throws
    // std::runtime_error when the plug-in reports a length outside its buffer.
    internal::bytes<std::uint8_t, byte_encode_raw> read_item_data();

    const std::string& plugin_path() const noexcept { return plugin_path_; }
    const std::string& parameter() const noexcept { return parameter_; }

private:
    void require_loaded() const;
    void clear_entry_points() noexcept;

    std::string plugin_path_;
    std::string parameter_;
    void* reader_ = nullptr;
    void* library_ = nullptr;
    tcrypto_create_item_reader_fn create_item_reader_ = nullptr;
    tcrypto_reset_for_read_fn reset_for_read_ = nullptr;
    tcrypto_read_item_data_fn read_item_data_ = nullptr;
    tcrypto_close_item_reader_fn close_item_reader_ = nullptr;
    tcrypto_get_item_number_fn get_item_number_ = nullptr;
    tcrypto_get_sample_data_fn get_sample_data_ = nullptr;
    tcrypto_get_data_format_fn get_data_format_ = nullptr;
};

}  // namespace tcrypto
