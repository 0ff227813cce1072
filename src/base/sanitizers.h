#pragma once

// Which sanitizer this translation unit is built with, for the few places
// that must behave differently under one. GCC names them with its own
// macros; Clang answers through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define ZX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZX_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ZX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZX_UNDER_TSAN 1
#endif
#endif
