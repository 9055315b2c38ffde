// <expected>, for every compiler the build supports. libstdc++ 12 offers
// std::expected only to compilers that report C++20's final concepts, which
// clang 16 implements without reporting them; the report is raised here for
// this one include only.
#pragma once

#if defined(__clang__) && defined(__GLIBCXX__) && __cpp_concepts < 202002L
#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
#define __cpp_concepts 202002L
#include <expected>
#pragma pop_macro("__cpp_concepts")
#else
#include <expected>
#endif
