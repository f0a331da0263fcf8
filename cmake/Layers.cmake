# The core is built in layers, lowest first. A layer is an object library made of
# every .cpp below its folders; it may use the layers before it, never those after.
# Test executables link only the layers up to their own, so a subsystem's tests do
# not wait for the layers above it. `oxmira_core` is the one static library made of
# all layers, linked into the Python module.
#
# Each entry: layer name, then folders under src/. Folders not named anywhere land
# in the last layer, `upper`.

set(OXMIRA_LAYERS
  "foundation:errors,utils,version,device/common,logging,tracing,telemetry"
  "runtime:threading,utils/kj,io/interface"
  "device:device,discovery,io/protocol/device"
  "compiler:vxAWG"
  "timeline:timeline"
  "nodes:nodes,api/common"
  "upper:")

# Third-party headers each layer precompiles, added to those of the layers below it. Only headers that
# most of a layer's files read belong here: loading a precompiled header costs time in proportion to its
# size, so a header few files use is cheaper parsed where it is included.
set(OXMIRA_PCH_foundation
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <utility> <vector> <fmt/format.h> <boost/exception/exception.hpp> <boost/system/error_code.hpp>)
set(OXMIRA_PCH_runtime "")
set(OXMIRA_PCH_device "")
set(OXMIRA_PCH_compiler "")
set(OXMIRA_PCH_timeline "")
set(OXMIRA_PCH_nodes "")
set(OXMIRA_PCH_upper "")

# Folders whose code runs seldom and briefly: compiling sequencer programs and timelines, finding devices,
# saving and loading settings, synchronising devices. A build that wants a cheap first run (the demo's)
# compiles them at OXMIRA_COLD_OPTIMIZE; the rest (decoders, polling, node data, streamed-data processing,
# file writers, the Python bindings) keeps the library's level.
set(OXMIRA_COLD_FOLDERS
  vxAWG timeline discovery modules/device-settings modules/multi-device-sync)

set(OXMIRA_LAYER_NAMES "")
set(_claimed_dirs "")
foreach(entry IN LISTS OXMIRA_LAYERS)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 layer)
  list(LENGTH parts n)
  set(dirs "")
  if(n GREATER 1)
    list(GET parts 1 dirlist)
    string(REPLACE "," ";" dirs "${dirlist}")
  endif()
  list(APPEND OXMIRA_LAYER_NAMES ${layer})
  set(OXMIRA_LAYER_DIRS_${layer} ${dirs})
  list(APPEND _claimed_dirs ${dirs})
endforeach()

# The longest claimed folder that is a prefix of `rel` names the layer of a file.
function(oxmira_layer_of rel out)
  set(best_len 0)
  set(best "upper")
  foreach(layer IN LISTS OXMIRA_LAYER_NAMES)
    foreach(dir IN LISTS OXMIRA_LAYER_DIRS_${layer})
      string(LENGTH "${dir}" len)
      if(rel STREQUAL dir OR rel MATCHES "^${dir}/")
        if(len GREATER best_len)
          set(best_len ${len})
          set(best ${layer})
        endif()
      endif()
    endforeach()
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _core_sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.capnp ${CMAKE_SOURCE_DIR}/src/*.l ${CMAKE_SOURCE_DIR}/src/*.y)
list(FILTER _core_sources EXCLUDE REGEX "^api/python/")
foreach(layer IN LISTS OXMIRA_LAYER_NAMES)
  set(_src_${layer} "")
endforeach()
foreach(rel IN LISTS _core_sources)
  get_filename_component(dir "${rel}" DIRECTORY)
  oxmira_layer_of("${dir}" layer)
  list(APPEND _src_${layer} ${CMAKE_SOURCE_DIR}/src/${rel})
endforeach()

# Scanners (.l, flex) and grammars (.y, bison) are generated as C++ into the build tree, included as
# "<folder>/<name>.h", and compiled each on its own: generated code stays out of unity batches. The tools run
# in the source root with paths relative to it, so that the file names they write into #line directives and
# include guards read alike in every checkout (a compiler cache then serves one checkout from another's).
function(oxmira_generate_scanners_and_grammars target)
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${source})
    get_filename_component(dir ${rel} DIRECTORY)
    get_filename_component(name ${rel} NAME_WE)
    set(out ${CMAKE_BINARY_DIR}/generated/${dir})
    file(MAKE_DIRECTORY ${out})
    file(RELATIVE_PATH out_rel ${CMAKE_SOURCE_DIR} ${out})
    if(source MATCHES "\\.y$")
      set(command ${BISON_EXECUTABLE} -Wall --defines=${out_rel}/${name}.h -o ${out_rel}/${name}.cpp src/${rel})
    else()
      set(command ${FLEX_EXECUTABLE} -o${out_rel}/${name}.cpp --header-file=${out_rel}/${name}.h src/${rel})
    endif()
    add_custom_command(OUTPUT ${out}/${name}.cpp ${out}/${name}.h
      COMMAND ${command}
      DEPENDS ${source}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "Generating ${dir}/${name}.cpp from ${rel}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out}/${name}.cpp)
    set_source_files_properties(${out}/${name}.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Text for a C++ string literal: backslashes and double quotes escaped.
function(oxmira_string_literal_text value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The source root and the build folder reach the code through this one generated file (utils/build_folders.h),
# never through a definition on every compile line: objects compiled in two checkouts then differ only here,
# and a compiler cache serves the second checkout from the first. Written only when its text changes.
oxmira_string_literal_text("${CMAKE_SOURCE_DIR}/" OXMIRA_SOURCE_ROOT_TEXT)
oxmira_string_literal_text("${CMAKE_BINARY_DIR}" OXMIRA_BUILD_FOLDER_TEXT)
set(_build_folders_source ${CMAKE_BINARY_DIR}/generated/utils/build_folders.cpp)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_folders.cpp.in ${_build_folders_source} @ONLY)

# A layer's placeholder source compiles to nothing; with the precompiled header it would load that header
# (some 85 MB) for nothing, about 4 CPU-seconds each.
set_source_files_properties(${CMAKE_SOURCE_DIR}/cmake/empty.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

set(_below "")
set(_pch "")
set(_pch_owner "")
set(_cold_pch_owner "")
set(_cold_pch "")
set(OXMIRA_LAYER_TARGETS "")
foreach(layer IN LISTS OXMIRA_LAYER_NAMES)
  set(cpp ${_src_${layer}})
  set(capnp ${cpp})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  list(FILTER capnp INCLUDE REGEX "\\.capnp$")
  set(target oxmira_layer_${layer})
  set(cold_cpp "")
  if(OXMIRA_COLD_OPTIMIZE)
    foreach(source IN LISTS cpp)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${source})
      foreach(dir IN LISTS OXMIRA_COLD_FOLDERS)
        if(rel MATCHES "^${dir}/")
          list(APPEND cold_cpp ${source})
          break()
        endif()
      endforeach()
    endforeach()
    if(cold_cpp)
      list(REMOVE_ITEM cpp ${cold_cpp})
    endif()
  endif()
  add_library(${target} OBJECT ${cpp} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  if(capnp)
    # Generated schema code goes to the build tree, included as "<folder>/<name>.capnp.h".
    set(CAPNPC_SRC_PREFIX ${CMAKE_SOURCE_DIR}/src)
    set(CAPNPC_OUTPUT_DIR ${CMAKE_BINARY_DIR}/generated)
    file(MAKE_DIRECTORY ${CAPNPC_OUTPUT_DIR})
    capnp_generate_cpp(capnp_srcs capnp_hdrs ${capnp})
    target_sources(${target} PRIVATE ${capnp_srcs})
  endif()
  set(generated_parsers ${_src_${layer}})
  list(FILTER generated_parsers INCLUDE REGEX "\\.(l|y)$")
  oxmira_generate_scanners_and_grammars(${target} ${generated_parsers})
  if(layer STREQUAL "foundation")
    target_sources(${target} PRIVATE ${_build_folders_source})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC oxmira_deps oxmira_options ${_below})
  # A layer that adds no header of its own reuses the precompiled header of the layer below it: the
  # same file built again would cost as much as the first.
  if(OXMIRA_PCH_${layer} OR NOT _pch_owner)
    list(APPEND _pch ${OXMIRA_PCH_${layer}})
    set(_pch_owner ${layer})
    oxmira_precompile(${target} ${_pch})
  else()
    oxmira_precompile(${target} REUSE_FROM oxmira_layer_${_pch_owner})
  endif()
  set(OXMIRA_PCH_UP_TO_${layer} ${_pch})
  set(OXMIRA_PCH_OWNER_${layer} ${_pch_owner})
  list(APPEND _below ${target})
  list(APPEND OXMIRA_LAYER_TARGETS ${target})
  # The layer's seldom-run folders, at their own optimisation level: an object library of their own, whose
  # folders keep their unity batches. It waits for the layer's generated headers.
  if(cold_cpp)
    add_library(${target}_cold OBJECT ${cold_cpp})
    target_include_directories(${target}_cold PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target}_cold PUBLIC ${target})
    target_compile_options(${target}_cold PRIVATE
      $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${OXMIRA_COLD_OPTIMIZE}>)
    # A precompiled header is valid only for the optimisation level it was made with: the first such library
    # makes one, the others reuse it while the layers add no header to the list.
    if(_cold_pch_owner AND _cold_pch STREQUAL _pch)
      oxmira_precompile(${target}_cold REUSE_FROM ${_cold_pch_owner})
    else()
      oxmira_precompile(${target}_cold ${_pch})
      set(_cold_pch_owner ${target}_cold)
      set(_cold_pch "${_pch}")
    endif()
    list(APPEND _below ${target}_cold)
    list(APPEND OXMIRA_LAYER_TARGETS ${target}_cold)
  endif()
  set(OXMIRA_LAYERS_UP_TO_${layer} ${_below})
endforeach()

# A sanitizer's checks make the code several times larger (AddressSanitizer with UndefinedBehaviorSanitizer: some
# 0.9 GB for the whole core, most of it UBSan's record of each check and its relocation): a program that takes
# the layers' objects into itself holds that once per program, and the tests are some eighty programs. With
# OXMIRA_SHARED_LAYERS (on by default in a sanitizer build) each layer is also one shared library,
# liboxmira_<layer>.so, made of its objects (and of its seldom-run folders') and linked with the layer below it;
# every program and module links those, so the core is on disk once. A layer that used a layer above it would
# fail its own link (-Wl,--no-undefined), as a test of that layer fails to link in an ordinary build.
#
# The compiler layer's headers hold internals of hidden visibility (the compile arena's inline allocation paths
# and their state: direct calls and loads within one program), which a shared library does not hand on: its own
# programs (its tests and benchmarks) link it as objects, and the layers below it as shared libraries. A program
# of a layer above it whose own code reaches those internals says so with OBJECTS_FROM compiler (below).
set(OXMIRA_HIDDEN_INTERNALS_LAYERS compiler)
if(OXMIRA_SANITIZE STREQUAL "")
  set(_shared_layers_default OFF)
else()
  set(_shared_layers_default ON)
endif()
option(OXMIRA_SHARED_LAYERS "Programs and modules link the layers as shared libraries (default: in sanitizer builds)"
       ${_shared_layers_default})
if(OXMIRA_SHARED_LAYERS)
  set(_below_shared "")
  foreach(layer IN LISTS OXMIRA_LAYER_NAMES)
    set(OXMIRA_SHARED_LAYER_BELOW_${layer} ${_below_shared})
    set(shared oxmira_${layer})
    add_library(${shared} SHARED)
    target_link_libraries(${shared} PRIVATE oxmira_layer_${layer})
    if(TARGET oxmira_layer_${layer}_cold)
      target_link_libraries(${shared} PRIVATE oxmira_layer_${layer}_cold)
    endif()
    target_link_libraries(${shared} PUBLIC oxmira_deps oxmira_options ${_below_shared})
    target_link_options(${shared} PRIVATE -Wl,--no-undefined)
    set(OXMIRA_SHARED_LAYER_${layer} ${shared})
    set(_below_shared ${shared})
  endforeach()
  add_library(oxmira_core INTERFACE)
  target_link_libraries(oxmira_core INTERFACE ${OXMIRA_SHARED_LAYER_upper})
  target_include_directories(oxmira_core INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
else()
  add_library(oxmira_core STATIC)
  foreach(target IN LISTS OXMIRA_LAYER_TARGETS)
    target_sources(oxmira_core PRIVATE $<TARGET_OBJECTS:${target}>)
  endforeach()
  target_include_directories(oxmira_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(oxmira_core PUBLIC oxmira_deps oxmira_options)
endif()

# Links `target` with every layer up to `layer`: their object files, or their shared libraries. With shared
# layers, `OBJECTS_FROM <lower layer>` links that layer and those above it up to `layer` as objects (a program
# that reaches internals of hidden visibility), as does a program of a layer in OXMIRA_HIDDEN_INTERNALS_LAYERS.
function(oxmira_link_layers target layer)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "OBJECTS_FROM" "")
  set(objects ${OXMIRA_LAYERS_UP_TO_${layer}})
  if(OXMIRA_SHARED_LAYERS)
    if(NOT arg_OBJECTS_FROM AND layer IN_LIST OXMIRA_HIDDEN_INTERNALS_LAYERS)
      set(arg_OBJECTS_FROM ${layer})
    endif()
    if(arg_OBJECTS_FROM)
      set(below ${OXMIRA_SHARED_LAYER_BELOW_${arg_OBJECTS_FROM}})
      if(below)
        target_link_libraries(${target} PRIVATE ${below})
        string(REGEX REPLACE "^oxmira_" "" below_layer "${below}")
        list(REMOVE_ITEM objects ${OXMIRA_LAYERS_UP_TO_${below_layer}})
      endif()
    else()
      target_link_libraries(${target} PRIVATE ${OXMIRA_SHARED_LAYER_${layer}})
      set(objects "")
    endif()
  endif()
  foreach(l IN LISTS objects)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${l}>)
  endforeach()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PRIVATE oxmira_deps oxmira_options)
endfunction()
