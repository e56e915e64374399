// Memory and string routines in place of a run-time library. They differ from the standard
// ones: memcpy and memset return nothing; bytes compare unsigned; comparisons return 0, 1 or
// 0xFFFFFFFF; strncmp does not stop at a terminator; strchr and strrchr never match the
// terminator. On the host they live in a namespace of their own (see hw_backend.h), so that
// they link beside the C library; firmware code calls them by their plain names on both.
#pragma once
#include <stdint.h>
#include "hw/io.h"

ZOR_UTIL_BEGIN
// Copies len bytes upward from the lowest address; dest must not overlap above source.
void memcpy(void* dest, const void* source, uint32_t len);
// Stores the low 8 bits of val into len bytes.
void memset(void* dest, uint8_t val, uint32_t len);
// Bytes in front of the first zero byte.
uint32_t strlen(const char* str);
// Compares n byte pairs, not stopping at a terminator: 0 equal, 1 a after b, 0xFFFFFFFF before.
uint32_t strncmp(const char* a, const char* b, uint32_t n);
// Compares up to and including the shorter string's terminator; a proper prefix sorts first.
uint32_t strcmp(const char* a, const char* b);
// First / last byte equal to c in front of the terminator, or null.
char* strchr(const char* s, char c);
char* strrchr(const char* s, char c);
ZOR_UTIL_END
