/*
 * The signal verifier: the one function that vexmor exports.  C and C++
 * callers alike include this header; an outside program that finds
 * check_flag by name (dlsym, GetProcAddress) takes its type from here.
 */
#ifndef VEXMOR_CHECK_FLAG_H
#define VEXMOR_CHECK_FLAG_H

#if defined(_WIN32)
#define VEXMOR_EXPORT __declspec(dllexport)
#else
#define VEXMOR_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#include <cstddef>

/* The signal is exactly this many bytes; no terminator belongs to it. */
inline constexpr std::size_t flag_length = 26;

extern "C" {
#else
enum { flag_length = 26 };
#endif

/*
 * Returns 0 when candidate, a NUL-terminated string, is the signal, and 1 for
 * anything else, a null pointer included.  Keeps no state; any thread may
 * call.
 */
VEXMOR_EXPORT int check_flag(const char *candidate);

/* The type of check_flag, for a pointer found by name. */
typedef int check_flag_function(const char *candidate);

#ifdef __cplusplus
}
#endif

#endif
