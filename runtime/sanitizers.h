// Which sanitizers this translation unit is built with, as g++ and clang
// each announce them: QM_ASAN and QM_TSAN are 1 when present.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QM_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QM_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(QM_ASAN)
#define QM_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(QM_TSAN)
#define QM_TSAN 1
#endif
#endif
