#pragma once
// Whether the tests run under ThreadSanitizer: its runtime cannot follow QProcess's clone() and
// fails on a fork, so tests that start other programs skip under it.

namespace testsupport {

#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif
#else
constexpr bool underThreadSanitizer = false;
#endif

} // namespace testsupport
