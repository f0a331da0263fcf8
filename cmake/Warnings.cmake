# Warnings, the source-root prefix map and the sanitizer switch, applied to
# every target of the project through `oxmira_options`.

option(OXMIRA_WERROR "Treat compiler warnings as errors (CI turns it on; users' builds keep it off)" OFF)

add_library(oxmira_options INTERFACE)
target_compile_options(oxmira_options INTERFACE
  -Wall -Wextra
  # Source locations in error reports show paths relative to the source root.
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# A compiler cache that shares compiles between checkouts (CCACHE_BASEDIR) hands the compiler the sources'
# names relative to the build folder: the same root seen from there is mapped away as well.
file(RELATIVE_PATH _root_from_build "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
string(REGEX REPLACE "/+$" "" _root_from_build "${_root_from_build}")
if(_root_from_build)
  target_compile_options(oxmira_options INTERFACE -fmacro-prefix-map=${_root_from_build}/=)
endif()
if(OXMIRA_WERROR)
  target_compile_options(oxmira_options INTERFACE -Werror)
endif()

# Clang 14 cannot emit the function-type check's prologue for the parts of a split coroutine ("Cannot
# represent a difference across sections"): with clang that one check of UBSan is left out.
set(_oxmira_no_function_check $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)

if(OXMIRA_SANITIZE STREQUAL "address")
  target_compile_options(oxmira_options INTERFACE -fsanitize=address,undefined ${_oxmira_no_function_check}
                                                  -fno-omit-frame-pointer)
  target_link_options(oxmira_options INTERFACE -fsanitize=address,undefined)
elseif(OXMIRA_SANITIZE STREQUAL "thread")
  # GCC warns of every std::atomic_thread_fence under TSan, which does not model fences; Boost.Asio's executors
  # use them in headers we compile, and our own code uses none: the warning would fail every -Werror build.
  target_compile_options(oxmira_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                                                  $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(oxmira_options INTERFACE -fsanitize=thread)
elseif(NOT OXMIRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OXMIRA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzzing: coverage instrumentation for every target and ASan+UBSan; the fuzz binaries add libFuzzer's
# main (tests/fuzz).
if(OXMIRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OXMIRA_FUZZ needs clang (CXX=clang++-14)")
  endif()
  if(NOT OXMIRA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "OXMIRA_FUZZ brings its own sanitizers: leave OXMIRA_SANITIZE empty")
  endif()
  # The standard library's container internals stay uninstrumented for coverage (see the list's own words).
  target_compile_options(oxmira_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                  -fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/tests/fuzz/coverage_ignorelist.txt
                                                  ${_oxmira_no_function_check}
                                                  -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(oxmira_options INTERFACE -fsanitize=address,undefined)
endif()
