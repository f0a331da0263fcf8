# What keeps a clean build cheap enough for a 2-core CI machine as the tree grows. Nothing here names a
# folder: a new folder under src/, tests/ or bench/ gets every rule without edits.
#
# - Debug information is line tables only (-g1: backtraces and sanitizer reports keep file and line);
#   -DOXMIRA_FULL_DEBUG=ON gives full -g for a debugger session, -DOXMIRA_NO_DEBUG_INFO=ON none (-g0: the
#   demo's build, whose first run is waited for; 7 to 15 % less CPU). Optimisation is unchanged, but for
#   the seldom-run folders that cmake/Layers.cmake lists, which OXMIRA_COLD_OPTIMIZE (empty by default; -O1
#   in the demo's build) compiles at a level of their own, in an object library per layer.
# - Unity builds: the .cpp files of one folder are compiled together in batches of at most
#   OXMIRA_UNITY_BATCH, so the headers and the inline and template code they share are compiled once per
#   batch. Batches never mix folders (file-local names need only be unique within their folder), but for
#   one case of whole-folder batches (size 0, the demo's build): sibling folders of a single file each share
#   one batch.
#   Test programs take batches of at most OXMIRA_TEST_UNITY_BATCH: test code costs little
#   beyond the headers and templates it shares, so a test folder's files are cheapest compiled together.
#   Off for the whole tree with -DOXMIRA_UNITY=OFF (tools that want one entry per .cpp in
#   compile_commands.json), for some targets or folders with -DOXMIRA_NO_UNITY="name;folder", or in CMake
#   with `set_target_properties(<target> PROPERTIES OXMIRA_UNITY OFF)`.
# - Precompiled headers: each layer precompiles the third-party headers most of its files use (the lists
#   are in cmake/Layers.cmake); the tests of a layer share one precompiled header with GoogleTest added.
#   The benchmarks, a few small files per folder, have none. -DOXMIRA_PCH=OFF turns them off.
# - Test code (the test executables' own files, tests/support, the Python test kit, the corpus replay) is
#   compiled at -Og (OXMIRA_TEST_OPTIMIZE), about a tenth less than -O1 over the test programs, and far less
#   than -O2; -O0 saves less (it emits every inline and template function it meets) and turns off the
#   warnings that need the optimiser's flow analysis. The layers it links stay at -O2, so what the tests
#   time is the library as shipped. Only in optimised configurations.
# - Links use lld when it is installed (OXMIRA_LINKER; gold, then the default linker otherwise), on one
#   thread: a test executable links in a third of the CPU time the default linker takes.
# - Linked programs and modules keep their debug sections zlib-compressed (OXMIRA_COMPRESS_DEBUG): a test
#   program takes 40 MB of disk instead of 100 MB for about a second more of one link; a whole build with
#   its tests and benchmarks fits in a third of the disk. Debuggers and symbolizers read them as they are.

option(OXMIRA_FULL_DEBUG "Full debug information (-g) instead of line tables (-g1)" OFF)
option(OXMIRA_NO_DEBUG_INFO "No debug information (-g0) instead of line tables (-g1)" OFF)
option(OXMIRA_UNITY "Compile the .cpp files of each folder together, in batches" ON)
set(OXMIRA_UNITY_BATCH 8 CACHE STRING "Most .cpp files of one folder compiled as one unity batch (0: the whole folder)")
set(OXMIRA_TEST_UNITY_BATCH 16 CACHE STRING "Most .cpp files of one test folder compiled as one unity batch")
set(OXMIRA_NO_UNITY ""
  CACHE STRING
  "Targets, and folders under src/, tests/ or bench/ (with their subfolders), compiled file by file")
# The one exclusion older caches still hold as their default was made unneeded; a build folder configured
# before then is unity-built in full without being reconfigured from scratch.
if(OXMIRA_NO_UNITY STREQUAL "test_modules_common")
  set_property(CACHE OXMIRA_NO_UNITY PROPERTY VALUE "")
endif()
option(OXMIRA_PCH "Precompiled third-party headers for the layers, the tests and the benchmarks" ON)
# A build folder that still holds an earlier default (-O1, before the default was noted) takes the new one;
# a value set by hand is kept.
set(_test_optimize_default "-Og")
if(DEFINED CACHE{OXMIRA_TEST_OPTIMIZE})
  set(_earlier_default "-O1")
  if(DEFINED CACHE{OXMIRA_TEST_OPTIMIZE_DEFAULT})
    set(_earlier_default "${OXMIRA_TEST_OPTIMIZE_DEFAULT}")
  endif()
  if(OXMIRA_TEST_OPTIMIZE STREQUAL _earlier_default)
    set_property(CACHE OXMIRA_TEST_OPTIMIZE PROPERTY VALUE "${_test_optimize_default}")
  endif()
endif()
set(OXMIRA_TEST_OPTIMIZE "${_test_optimize_default}" CACHE STRING
  "Optimisation of test code in optimised configurations (empty: as the library)")
set(OXMIRA_TEST_OPTIMIZE_DEFAULT "${_test_optimize_default}" CACHE INTERNAL "")
set(OXMIRA_COLD_OPTIMIZE "" CACHE STRING
  "Optimisation of the seldom-run folders (OXMIRA_COLD_FOLDERS) in optimised configurations (empty: as the library)")
if(NOT DEFINED CACHE{OXMIRA_LINKER})
  set(_linker "")
  foreach(candidate lld gold)
    find_program(_ld_${candidate} ld.${candidate})
    if(_ld_${candidate} AND _linker STREQUAL "")
      set(_linker ${candidate})
    endif()
  endforeach()
  set(OXMIRA_LINKER "${_linker}" CACHE STRING "Linker for -fuse-ld= (lld, gold, bfd; empty: the compiler's default)")
endif()

if(OXMIRA_LINKER)
  target_link_options(oxmira_options INTERFACE -fuse-ld=${OXMIRA_LINKER})
  if(OXMIRA_LINKER STREQUAL "lld")
    # Threads shorten one link's wall time but add CPU time; the build already links several at once.
    target_link_options(oxmira_options INTERFACE -Wl,--threads=1)
  endif()
endif()

option(OXMIRA_COMPRESS_DEBUG "Compress the debug sections of linked programs and modules (zlib)" ON)
if(OXMIRA_COMPRESS_DEBUG)
  target_link_options(oxmira_options INTERFACE -Wl,--compress-debug-sections=zlib)
endif()

if(OXMIRA_NO_DEBUG_INFO)
  set(_debug_level -g0)
elseif(NOT OXMIRA_FULL_DEBUG)
  set(_debug_level -g1)
endif()
if(_debug_level)
  foreach(lang C CXX)
    foreach(config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1${_debug_level}\\2"
        CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

if(OXMIRA_PCH)
  # A precompiled header that the compiler refuses (flags differ) would silently cost its full price.
  target_compile_options(oxmira_options INTERFACE -Winvalid-pch)
endif()

# Gives the test code of `target` OXMIRA_TEST_OPTIMIZE (`scope`: PRIVATE, or INTERFACE for an options
# target); it follows the configuration's own -O2 on the command line and so wins.
function(oxmira_test_optimize target scope)
  if(OXMIRA_TEST_OPTIMIZE)
    target_compile_options(${target} ${scope}
      $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${OXMIRA_TEST_OPTIMIZE}>)
  endif()
endfunction()

# True in `out` when `folder` (relative to the source root, such as "src/utils/kj/src") or `target` is
# listed in OXMIRA_NO_UNITY. Folders are listed without their src/, tests/ or bench/ prefix and cover
# their subfolders.
function(_oxmira_unity_excluded target folder out)
  set(excluded FALSE)
  string(REGEX REPLACE "^(src|tests|bench)/" "" rel "${folder}")
  foreach(entry IN LISTS OXMIRA_NO_UNITY)
    if(entry STREQUAL target OR rel STREQUAL entry OR rel MATCHES "^${entry}/")
      set(excluded TRUE)
    endif()
  endforeach()
  set(${out} ${excluded} PARENT_SCOPE)
endfunction()

# Puts the .cpp files of `target` into unity batches: the files of one folder, in name order, spread
# evenly over as few batches of at most OXMIRA_UNITY_BATCH files (or the target's OXMIRA_UNITY_BATCH
# property) as hold them; a size of 0 makes the whole folder one batch, and puts the sibling folders that hold
# a single file each into one batch of their own. Generated files (in the build folder, or marked
# SKIP_UNITY_BUILD_INCLUSION) and other folders with a single file are compiled on their own.
#
# The batches are files of our own (CMake's name each file by its absolute path): each includes its files by
# their path below the source root, found through `-iquote <source root>`, so that a batch reads the same in
# every checkout and a compiler cache told the checkout's root (CCACHE_BASEDIR) serves one checkout from
# another's compiles.
function(oxmira_unity target)
  get_target_property(wanted ${target} OXMIRA_UNITY)
  if(NOT OXMIRA_UNITY OR (NOT wanted STREQUAL "wanted-NOTFOUND" AND NOT wanted))
    return()
  endif()
  get_target_property(batch_size ${target} OXMIRA_UNITY_BATCH)
  if(NOT batch_size)
    set(batch_size ${OXMIRA_UNITY_BATCH})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(folders "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${target_dir}" NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE in_tree)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE generated)
    get_source_file_property(skip "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT in_tree OR generated OR skip)
      continue()
    endif()
    cmake_path(GET path PARENT_PATH dir)
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${dir}")
    _oxmira_unity_excluded(${target} "${folder}" excluded)
    if(excluded)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND folders ${key})
    list(APPEND files_${key} "${path}")
    cmake_path(GET folder PARENT_PATH parent_${key})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(batches_of_target "")
  # With whole-folder batches, sibling folders of one file each (small leaves of one parent) share a batch.
  if(batch_size EQUAL 0)
    set(parents "")
    foreach(key IN LISTS folders)
      list(REMOVE_DUPLICATES files_${key})
      list(LENGTH files_${key} count)
      if(count EQUAL 1)
        string(MAKE_C_IDENTIFIER "${parent_${key}}" parent)
        list(APPEND parents ${parent})
        list(APPEND singles_${parent} ${files_${key}})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES parents)
    foreach(parent IN LISTS parents)
      list(LENGTH singles_${parent} count)
      if(count GREATER 1)
        list(APPEND batches_of_target ${parent}_leaves)
        set(members_${parent}_leaves ${singles_${parent}})
      endif()
    endforeach()
  endif()
  foreach(key IN LISTS folders)
    list(REMOVE_DUPLICATES files_${key})
    list(SORT files_${key})
    list(LENGTH files_${key} count)
    if(count LESS 2)
      continue()
    endif()
    if(batch_size GREATER 0)
      math(EXPR batches "(${count} + ${batch_size} - 1) / ${batch_size}")
    else()
      set(batches 1)
    endif()
    set(index 0)
    foreach(file IN LISTS files_${key})
      math(EXPR batch "${index} * ${batches} / ${count}")
      list(APPEND batches_of_target ${key}_${batch})
      list(APPEND members_${key}_${batch} "${file}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES batches_of_target)
  if(NOT batches_of_target)
    return()
  endif()
  get_target_property(binary_dir ${target} BINARY_DIR)
  foreach(batch IN LISTS batches_of_target)
    set(text "/* Generated by the build: the files of one unity batch of ${target}. */\n")
    foreach(file IN LISTS members_${batch})
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${file}")
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(out "${binary_dir}/unity/${target}/${batch}.cpp")
    # Written only when its text changes, so that configuring again recompiles nothing.
    file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
    target_sources(${target} PRIVATE "${out}")
    set_source_files_properties(${members_${batch}} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  target_compile_options(${target} PRIVATE -iquote "${CMAKE_SOURCE_DIR}")
endfunction()

# Gives `target` a precompiled header of `headers` (in <angle> form), or, with REUSE_FROM <other>,
# the one `other` builds (its flags must match: same options and definitions that the headers read).
function(oxmira_precompile target)
  if(NOT OXMIRA_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "REUSE_FROM" "")
  if(arg_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${arg_REUSE_FROM})
  elseif(arg_UNPARSED_ARGUMENTS)
    target_precompile_headers(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS})
  endif()
endfunction()

# Unity batches are given at the end of configuration to every target of the project, wherever it was
# made (layers, tests, benchmarks, programs of their own under tests/), so that a target's OXMIRA_UNITY
# property can be set anywhere before then.
function(_oxmira_unity_everywhere dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      oxmira_unity(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _oxmira_unity_everywhere("${subdir}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _oxmira_unity_everywhere ${CMAKE_SOURCE_DIR})
