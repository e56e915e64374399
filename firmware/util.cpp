/*
 * Plain byte-by-byte loops without alignment demands; strcmp alone builds on others here, bounding
 * strncmp with two strlen calls.
 */
#include "util.h"

ZOR_UTIL_BEGIN

void memcpy(void* dest, const void* source, uint32_t len) {
  uint8_t* d = static_cast<uint8_t*>(dest);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  for (uint32_t i = 0; i < len; ++i) {
    d[i] = s[i];
  }
}

void memset(void* dest, uint8_t val, uint32_t len) {
  uint8_t* d = static_cast<uint8_t*>(dest);
  for (uint32_t i = 0; i < len; ++i) {
    d[i] = val;
  }
}

uint32_t strlen(const char* str) {
  uint32_t n = 0;
  while (str[n] != 0) {
    ++n;
  }
  return n;
}

uint32_t strncmp(const char* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // Plain char may be signed; the casts make 0x80 sort after 0x7F either way.
    const uint8_t x = static_cast<uint8_t>(a[i]);
    const uint8_t y = static_cast<uint8_t>(b[i]);
    if (x != y) {
      return x < y ? 0xFFFFFFFFu : 1u;
    }
  }
  return 0;
}

uint32_t strcmp(const char* a, const char* b) {
  const uint32_t la = strlen(a);
  const uint32_t lb = strlen(b);
  // The extra byte takes in the shorter terminator: "ab" against "abc" compares three pairs, meets
  // 0 against 'c' and returns 0xFFFFFFFF.
  return strncmp(a, b, (la < lb ? la : lb) + 1);
}

char* strchr(const char* s, char c) {
  for (; *s != 0; ++s) {
    if (static_cast<uint8_t>(*s) == static_cast<uint8_t>(c)) {
      return const_cast<char*>(s);
    }
  }
  return nullptr;
}

char* strrchr(const char* s, char c) {
  const char* found = nullptr;
  for (; *s != 0; ++s) {
    if (static_cast<uint8_t>(*s) == static_cast<uint8_t>(c)) {
      // Later matches overwrite earlier ones, so the walk must reach the terminator.
      found = s;
    }
  }
  return const_cast<char*>(found);
}

ZOR_UTIL_END
