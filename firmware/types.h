// Types every module shares.
#pragma once
#include <stdint.h>

// The system's boolean: a 32-bit word, 0 false, any other value true (C++'s bool is one byte).
typedef uint32_t bool_t;
