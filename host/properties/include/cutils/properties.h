// Host stand-in of the platform's system-property reader (libcutils contract),
// plus test hooks that the Android library does not have.
#pragma once

#include <stddef.h>

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of `key` (at most PROPERTY_VALUE_MAX - 1 characters plus the
// terminator) into `value` and returns its length. When the property is absent
// or empty, copies `default_value` instead (truncated the same way) and returns
// its length, or writes an empty string and returns 0 when there is no default.
// `value` must hold PROPERTY_VALUE_MAX bytes.
int property_get(const char* key, char* value, const char* default_value);

// ---- host test hooks (never present on a device) ----

// Sets a property. Refuses (returns -1, with a WARN line on the log) a null or empty
// key, a key of PROPERTY_KEY_MAX characters or more, a null value, and a value
// of PROPERTY_VALUE_MAX characters or more, as the device's property service
// does. An empty value removes the property.
int forTest_property_set(const char* key, const char* value);

// Removes a property; returns 0 whether or not it existed.
int forTest_property_unset(const char* key);

// Drops every property, including those seeded from the file. The next read
// does not seed again.
void forTest_property_reset(void);

// Loads a build.prop-style file ("key=value" lines, '#' comments, blank lines)
// on top of what is set. Returns the number of properties loaded, or -1 when the
// file cannot be read; malformed or oversized lines are reported and skipped.
int forTest_property_load_file(const char* path);

#ifdef __cplusplus
}
#endif

// Environment variable naming the build.prop-style file that seeds the store on
// first use.
#define TULO_HOST_PROPERTY_FILE_ENV "TULO_PROPERTY_FILE"
