// Whether this program is built with AddressSanitizer, whose runtime brings
// constructors of its own into every object and makes system calls of its
// own: the loader and the sandbox relax what they must in such a build.
#ifndef MACROHOST_SANITIZED_H
#define MACROHOST_SANITIZED_H

namespace macrohost {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

} // namespace macrohost

#endif
