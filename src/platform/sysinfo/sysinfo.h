// System information service: device-wide key/value facts such as the R&D
// mode flag. This stand-in answers "/device/rd-mode" from the flag file
// /etc/kivo/rd-mode (under the root prefix).
#pragma once

#include <cstddef>

extern "C" {

struct system_config;

// Opens the service. Returns 0 and a handle on success.
int sysinfo_init(struct system_config** config);

// Reads the value of key. On success returns 0 with a buffer allocated with
// malloc (the caller frees it) and its length; non-zero when the key has no
// value.
int sysinfo_get_value(struct system_config* config, const char* key, unsigned char** value,
                      unsigned long* length);

// Closes the service.
void sysinfo_finish(struct system_config* config);
}
