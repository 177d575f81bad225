#pragma once

// HS_CHECK(condition) and HS_CHECK_MSG(condition, text): with HS_CHECKS_ENABLED defined to 1 (the
// CMake option HTTP_SERVER_CHECKS), a false condition writes "file:line: check failed: condition"
// (and ": text") to standard error in one write and aborts. Without it the condition is parsed
// and type-checked but never evaluated, so it costs nothing and still cannot rot.
// Plain assert is no substitute: RelWithDebInfo, the build the tests run, defines NDEBUG.

namespace hs {

[[noreturn]] void check_failed(const char* file, int line, const char* condition,
                               const char* text) noexcept;

}  // namespace hs

#if defined(HS_CHECKS_ENABLED) && HS_CHECKS_ENABLED

#define HS_CHECK_MSG(condition, text)                                      \
    do {                                                                   \
        if (!static_cast<bool>(condition)) [[unlikely]] {                  \
            ::hs::check_failed(__FILE__, __LINE__, #condition, (text));    \
        }                                                                  \
    } while (false)

#else

#define HS_CHECK_MSG(condition, text) \
    static_cast<void>(sizeof(static_cast<bool>(condition)) + sizeof(text))

#endif

#define HS_CHECK(condition) HS_CHECK_MSG(condition, nullptr)
