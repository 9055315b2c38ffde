# The libraries the tree links, each found here so that a missing one stops
# the configure with the Debian package to install, not the link much later.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# qm_require_pkgconfig(<PREFIX> <module> <Debian package>): PkgConfig::<PREFIX>.
macro(qm_require_pkgconfig prefix module debian)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "${module} not found: install the Debian package ${debian}")
  endif()
endmacro()

# qm_require_cmake_package(<package> <Debian package>): find_package(<package>).
macro(qm_require_cmake_package package debian)
  find_package(${package} QUIET)
  if(NOT ${package}_FOUND)
    message(FATAL_ERROR "${package} not found: install the Debian package ${debian}")
  endif()
endmacro()

# qm_require_library(<target> NAMES <names...> DEBIAN <package> [HINTS <dirs...>]
#                    [HEADER <file>]): the imported library qm::<target>, and for a
# HEADER the directory holding it in QM_<TARGET>_INCLUDE_DIR.
function(qm_require_library target)
  cmake_parse_arguments(L "" "DEBIAN;HEADER" "NAMES;HINTS" ${ARGN})
  string(TOUPPER "${target}" up)
  find_library(QM_${up}_LIBRARY NAMES ${L_NAMES} HINTS ${L_HINTS})
  if(NOT QM_${up}_LIBRARY)
    message(FATAL_ERROR "library ${L_NAMES} not found: install the Debian package ${L_DEBIAN}")
  endif()
  if(L_HEADER)
    find_path(QM_${up}_INCLUDE_DIR ${L_HEADER} HINTS ${L_HINTS})
    if(NOT QM_${up}_INCLUDE_DIR)
      message(FATAL_ERROR "header ${L_HEADER} not found: install the Debian package ${L_DEBIAN}")
    endif()
  endif()
  add_library(qm::${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(qm::${target} PROPERTIES IMPORTED_LOCATION ${QM_${up}_LIBRARY})
endfunction()

qm_require_pkgconfig(PCAP libpcap libpcap-dev)
qm_require_pkgconfig(CURL libcurl libcurl4-openssl-dev)
qm_require_pkgconfig(RE2 re2 libre2-dev)
qm_require_cmake_package(OpenSSL libssl-dev)
qm_require_cmake_package(ZLIB zlib1g-dev)
qm_require_cmake_package(nlohmann_json nlohmann-json3-dev)
find_path(QM_BOOST_STACKTRACE_INCLUDE_DIR boost/stacktrace/stacktrace.hpp)
if(NOT QM_BOOST_STACKTRACE_INCLUDE_DIR)
  message(FATAL_ERROR "boost/stacktrace not found: install the Debian package libboost-stacktrace-dev")
endif()

# libbacktrace comes with gcc, in its private directories (clang does not
# search them: runtime adds the header's directory for the one file using it).
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE qm_gcc_include
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
get_filename_component(qm_gcc_lib "${qm_gcc_include}" DIRECTORY)
get_filename_component(qm_gcc_major "${qm_gcc_lib}" NAME)
if(NOT qm_gcc_major MATCHES "^[0-9]+$")
  set(qm_gcc_major "<gcc version>")
endif()
qm_require_library(backtrace NAMES backtrace HINTS ${qm_gcc_lib} ${qm_gcc_include}
                   HEADER backtrace.h DEBIAN libgcc-${qm_gcc_major}-dev)
qm_require_library(cap NAMES cap DEBIAN libcap-dev)
qm_require_library(profiler NAMES profiler DEBIAN libgoogle-perftools-dev)
qm_require_library(tcmalloc NAMES tcmalloc DEBIAN libgoogle-perftools-dev)

if(QM_BUILD_TESTS)
  qm_require_cmake_package(GTest "libgtest-dev and libgmock-dev")
  if(NOT TARGET GTest::gmock)
    message(FATAL_ERROR "GMock not found: install the Debian package libgmock-dev")
  endif()
endif()
if(QM_BUILD_BENCH)
  qm_require_cmake_package(benchmark libbenchmark-dev)
endif()
