/* A data-reader plug-in for the loader's tests. Its behaviour comes from the
 * parameter, a comma-separated list of key=value settings:
 *   items=N     number of items (default 3)
 *   size=N      every item N bytes (default: item i has i % 200 + 1 bytes)
 *   count=N     what get_item_number reports (default: items)
 *   reset=N     what reset_for_read returns (default 0)
 *   sample=N    sample length (default 16)
 *   format=N    format length, all 'f' (default: the text "test-format")
 *   oversize=1  read_item_data reports a length one above the buffer
 *   fail=1      create_item_reader returns null
 *   closelog=P  close_item_reader appends "closed\n" to the file P
 * Byte j of item i is (i * 31 + j) & 0xff; byte j of the sample (j * 7 + 1) & 0xff.
 * Built with TEST_PLUGIN_NO_OPTIONAL it lacks the optional entry points, with
 * TEST_PLUGIN_NO_ITEM_NUMBER it lacks get_item_number. */
#include "tcrypto/data_reader_plugin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

struct reader {
    unsigned long long items;
    long long size;
    unsigned long long count;
    int reset;
    unsigned long long sample;
    long long format;
    int oversize;
    char closelog[512];
    unsigned long long next;
};

static void apply_setting(struct reader* r, const char* key, const char* value) {
    if (strcmp(key, "items") == 0) {
        r->items = strtoull(value, NULL, 10);
        r->count = r->items;
    } else if (strcmp(key, "size") == 0) {
        r->size = strtoll(value, NULL, 10);
    } else if (strcmp(key, "count") == 0) {
        r->count = strtoull(value, NULL, 10);
    } else if (strcmp(key, "reset") == 0) {
        r->reset = atoi(value);
    } else if (strcmp(key, "sample") == 0) {
        r->sample = strtoull(value, NULL, 10);
    } else if (strcmp(key, "format") == 0) {
        r->format = strtoll(value, NULL, 10);
    } else if (strcmp(key, "oversize") == 0) {
        r->oversize = atoi(value);
    } else if (strcmp(key, "closelog") == 0) {
        snprintf(r->closelog, sizeof r->closelog, "%s", value);
    }
}

EXPORT void* create_item_reader(const char* parameter, size_t length) {
    char* text = malloc(length + 1);
    struct reader* r = calloc(1, sizeof *r);
    char* setting;
    char* rest;
    int fail = 0;
    if (text == NULL || r == NULL) {
        free(text);
        free(r);
        return NULL;
    }
    memcpy(text, parameter, length);
    text[length] = '\0';
    r->items = 3;
    r->count = 3;
    r->size = -1;
    r->sample = 16;
    r->format = -1;
    for (setting = strtok_r(text, ",", &rest); setting != NULL; setting = strtok_r(NULL, ",", &rest)) {
        char* eq = strchr(setting, '=');
        if (eq == NULL) continue;
        *eq = '\0';
        if (strcmp(setting, "fail") == 0) {
            fail = 1;
        } else {
            apply_setting(r, setting, eq + 1);
        }
    }
    free(text);
    if (fail) {
        free(r);
        return NULL;
    }
    return r;
}

EXPORT int reset_for_read(void* handle) {
    struct reader* r = handle;
    r->next = 0;
    return r->reset;
}

EXPORT int read_item_data(void* handle, char* buffer, int* length) {
    struct reader* r = handle;
    unsigned long long i = r->next;
    long long size;
    long long j;
    if (i >= r->items) return 1;
    size = r->size >= 0 ? r->size : (long long)(i % 200 + 1);
    if (size > *length) return -1;
    for (j = 0; j < size; ++j) buffer[j] = (char)((i * 31 + (unsigned long long)j) & 0xff);
    *length = r->oversize ? *length + 1 : (int)size;
    r->next = i + 1;
    return 0;
}

EXPORT void close_item_reader(void* handle) {
    struct reader* r = handle;
    if (r->closelog[0] != '\0') {
        FILE* log = fopen(r->closelog, "a");
        if (log != NULL) {
            fputs("closed\n", log);
            fclose(log);
        }
    }
    free(r);
}

#ifndef TEST_PLUGIN_NO_ITEM_NUMBER
EXPORT uint64_t get_item_number(void* handle) { return ((struct reader*)handle)->count; }
#endif

#ifndef TEST_PLUGIN_NO_OPTIONAL
EXPORT void get_sample_data(void* handle, char* buffer, uint32_t* length) {
    struct reader* r = handle;
    uint32_t j;
    if (buffer == NULL) {
        *length = (uint32_t)r->sample;
        return;
    }
    for (j = 0; j < *length; ++j) buffer[j] = (char)((j * 7 + 1) & 0xff);
}

EXPORT void get_data_format(void* handle, char* buffer, uint32_t* length) {
    static const char text[] = "test-format";
    struct reader* r = handle;
    uint32_t size = r->format >= 0 ? (uint32_t)r->format : (uint32_t)(sizeof text - 1);
    if (buffer == NULL) {
        *length = size;
        return;
    }
    if (r->format >= 0) {
        memset(buffer, 'f', *length < size ? *length : size);
    } else {
        memcpy(buffer, text, *length < size ? *length : size);
    }
}
#endif
