/*
 * Holds the version text that the command line prints for --version.
 */
#pragma once
namespace zs {
inline constexpr const char* kVersion = "0.1.0";
}
