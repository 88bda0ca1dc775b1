/* Entry points of a data-reader plug-in: a shared library that opens a data
 * set described by a parameter string and hands out its items one at a time.
 * tcrypto::privacy_data_reader binds these names with dlsym; the last two are
 * optional. Usable from C and C++. */
#ifndef TCRYPTO_DATA_READER_PLUGIN_H
#define TCRYPTO_DATA_READER_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the data set; the parameter is not NUL-terminated. Null on failure. */
typedef void* (*tcrypto_create_item_reader_fn)(const char* parameter, size_t parameter_length);
/* Back to the first item; the result is handed to the caller unchanged. */
typedef int (*tcrypto_reset_for_read_fn)(void* reader);
/* On entry *length is the buffer's size (65536); a plug-in returning 0 has
 * copied one item of *length bytes (at most the buffer's size) into buffer.
 * Any other result means no item. */
typedef int (*tcrypto_read_item_data_fn)(void* reader, char* buffer, int* length);
typedef void (*tcrypto_close_item_reader_fn)(void* reader);
typedef uint64_t (*tcrypto_get_item_number_fn)(void* reader);
/* With a null buffer only *length is set; otherwise *length bytes are copied. */
typedef void (*tcrypto_get_sample_data_fn)(void* reader, char* buffer, uint32_t* length);
typedef void (*tcrypto_get_data_format_fn)(void* reader, char* buffer, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif /* TCRYPTO_DATA_READER_PLUGIN_H */
