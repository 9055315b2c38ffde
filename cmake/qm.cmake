# Build rules shared by every package.

set(QM_WARNINGS -Wall -Wextra)
if(QM_WERROR)
  list(APPEND QM_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # At -O3 g++ 12 inlines deep enough into libstdc++'s string and optional to
  # report uninitialised members and overlapping copies that cannot happen
  # (GCC bugs 105329, 105651, 107138). The -O2 builds keep both warnings.
  list(APPEND QM_WARNINGS $<$<CONFIG:Release>:-Wno-maybe-uninitialized$<SEMICOLON>-Wno-restrict>)
endif()

# In a unity build (CMAKE_UNITY_BUILD) every file is included by a generated one, and g++ takes
# a class of such a file with a member of a file-local type for a header's class that would
# break the one-definition rule.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QM_WARNINGS -Wno-subobject-linkage)
endif()

# Fault stacks need file names and lines, nothing more: line tables (-g1)
# compile in about half the time of full debug info. A RelWithDebInfo flag
# set on the command line is kept.
foreach(lang C CXX)
  if(CMAKE_${lang}_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING
        "flags of RelWithDebInfo builds" FORCE)
  endif()
endforeach()

# Tests that read file names and lines out of stacks need debug info, which
# Release builds leave out.
string(TOUPPER "${CMAKE_BUILD_TYPE}" QM_BUILD_TYPE_UPPER)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${QM_BUILD_TYPE_UPPER}} " MATCHES " -g")
  set(QM_DEBUG_INFO 1)
else()
  set(QM_DEBUG_INFO 0)
endif()

# With QM_FUZZ every object carries libFuzzer's coverage hooks, so the fuzz
# targets are built beside the tests and programs of the same build; the
# sanitizer runtimes answer the hooks in the binaries without libFuzzer.
if(QM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QM_FUZZ needs clang (libFuzzer)")
  endif()
  if(NOT QM_SANITIZE)
    set(QM_SANITIZE address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(QM_SANITIZE)
  add_compile_options(-fsanitize=${QM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QM_SANITIZE})
endif()

# lld links in a third of the time of the default linker, and a test run links a hundred
# programs per build.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QM_HAVE_LLD)
option(QM_LLD "link with lld when the compiler can" ON)
if(QM_LLD AND QM_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The tests' own files are checks and fixtures, not the code they test: they compile at the
# level that compiles fastest (about a third less time), while the libraries they test keep
# the build's flags. g++ is fastest at -Og, clang at -O0.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QM_TEST_OPT -Og)
else()
  set(QM_TEST_OPT -O0)
endif()

# The optimisation of the build type (the last -O of its flags): test files of code that is
# compiled into them (the header-only queues) take it, so the code is tested as it ships.
string(REGEX MATCHALL "-O[0-9a-z]*" qm_build_opts " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${QM_BUILD_TYPE_UPPER}} ")
if(qm_build_opts)
  list(GET qm_build_opts -1 QM_BUILD_OPT)
else()
  set(QM_BUILD_OPT -O0)
endif()

# Under clang, parsing the standard and GoogleTest headers is most of a test file's compile
# time: they are compiled once per build and every test target reuses them. Reuse needs the
# same flags everywhere, so every file compiles with -pthread (some libraries' flags carried it,
# others not). g++ gained little from it and misreports string copies in the tests with it.
option(QM_PCH "precompile the tests' common headers (clang)" ON)
set(QM_TEST_PCH OFF)
if(QM_PCH AND QM_BUILD_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QM_TEST_PCH ON)
  add_compile_options(-pthread)
  set(qm_pch_source ${PROJECT_BINARY_DIR}/qm_pch.cc)
  if(NOT EXISTS ${qm_pch_source})
    file(WRITE ${qm_pch_source} "// The precompiled headers' own file.\n")
  endif()
  add_library(qm_pch_test OBJECT ${qm_pch_source})
  target_compile_options(qm_pch_test PRIVATE ${QM_WARNINGS} ${QM_TEST_OPT})
  target_link_libraries(qm_pch_test PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(qm_pch_test PRIVATE
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <thread> <unordered_map>
    <utility> <vector> <gtest/gtest.h> <gmock/gmock.h>)
endif()

# qm_package([DEPS targets...] [TEST_DEPS targets...] [AS_BUILT_TESTS files...])
#
# Makes the package of the current directory: library qm_<path> from its *.cc
# files, test binary qm_<path>_test from its *_test.cc files, and, with QM_FUZZ,
# one libFuzzer binary per *_fuzz.cc file. AS_BUILT_TESTS names test files that
# compile at the build type's optimisation, not the tests' own.
function(qm_package)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;AS_BUILT_TESTS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(target qm_${name})

  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(srcs ${all_cc})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")
  # A package with a main.cc also makes the program named after its directory,
  # at the top of the build tree.
  set(program_main ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
  list(REMOVE_ITEM srcs ${program_main})
  set(tests ${all_cc})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  set(fuzzers ${all_cc})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")

  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${QM_WARNINGS})
    target_link_libraries(${target} PUBLIC ${P_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS} Threads::Threads)
  endif()

  if(EXISTS ${program_main})
    get_filename_component(program ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    add_executable(${program} ${program_main})
    target_compile_options(${program} PRIVATE ${QM_WARNINGS})
    target_link_libraries(${program} PRIVATE ${target})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()

  if(tests AND QM_BUILD_TESTS)
    add_executable(${target}_test ${tests})
    target_compile_options(${target}_test PRIVATE ${QM_WARNINGS} ${QM_TEST_OPT})
    target_compile_definitions(${target}_test PRIVATE QM_DEBUG_INFO=${QM_DEBUG_INFO})
    if(QM_TEST_PCH)
      target_precompile_headers(${target}_test REUSE_FROM qm_pch_test)
    endif()
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    foreach(f IN LISTS P_AS_BUILT_TESTS)
      # A flag of its own keeps the file out of unity groups; the precompiled headers were
      # made at the tests' level.
      set_source_files_properties(${f} TARGET_DIRECTORY ${target}_test PROPERTIES
        COMPILE_OPTIONS ${QM_BUILD_OPT} SKIP_PRECOMPILE_HEADERS ON)
    endforeach()
    gtest_discover_tests(${target}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name} TIMEOUT 300)
  endif()

  if(fuzzers AND QM_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${target}_${fname} ${f})
      target_compile_options(${target}_${fname} PRIVATE ${QM_WARNINGS})
      target_link_options(${target}_${fname} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${target}_${fname} PRIVATE ${target} ${P_TEST_DEPS})
      # scripts/test reads this list: binary and its seed directory.
      file(APPEND ${PROJECT_BINARY_DIR}/fuzz_targets.txt
        "${CMAKE_CURRENT_BINARY_DIR}/${target}_${fname} ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${fname}\n")
    endforeach()
  endif()
endfunction()

# qm_bench(name SOURCES... DEPS targets...): a Google Benchmark binary.
function(qm_bench bname)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${bname} ${B_SOURCES})
  target_compile_options(${bname} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${bname} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_target_properties(${bname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
