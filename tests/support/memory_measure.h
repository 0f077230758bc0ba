// Whether a resident size says something about the code under test. The tests and
// the server binary they start are built with the same flags; under a sanitizer the
// resident size holds its shadow memory and quarantine, which grow with every thread,
// socket and allocation, so bounds on memory hold only in a build without one.
#pragma once

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryIsMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryIsMeasured = false;
#else
inline constexpr bool kMemoryIsMeasured = true;
#endif
#else
inline constexpr bool kMemoryIsMeasured = true;
#endif

}  // namespace test_support
