# Shared build rules: warnings, sanitizers, component discovery and test executables.

# Test programs include GoogleTest through a precompiled header (kr_finish_tests); ccache caches
# compilations that use one only with this sloppiness, so it travels with the launcher instead of
# depending on each machine's ccache configuration.
find_program(KR_CCACHE ccache)
if(KR_CCACHE)
  set(launcher "${CMAKE_COMMAND}" -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" "${KR_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# lld links the large sanitizer-instrumented test programs several times faster than the default
# linker.
find_program(KR_LLD ld.lld)
if(KR_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra)
# The sanitizer build and the fuzz build compile every library alike, with libFuzzer's coverage
# instrumentation as well as the sanitizers, so the fuzz build finds each library object that the
# sanitizer build compiled in the compiler cache instead of compiling the tree a second time. Only
# the fuzz targets link libFuzzer (kr_add_fuzzer); elsewhere the coverage hooks are the sanitizer
# runtime's empty defaults, and the test programs' own sources go without them (kr_finish_tests).
set(KR_COVERAGE OFF)
if(KR_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KR_FUZZ needs clang (use the fuzz preset)")
endif()
if(KR_SANITIZE OR KR_FUZZ)
  set(sanitizers address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(KR_COVERAGE ON)
    set(sanitizers fuzzer-no-link,${sanitizers})
  endif()
  add_compile_options(-fsanitize=${sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KR_FUZZ)
  cmake_language(DEFER CALL kr_finish_fuzzers)
endif()

# Adds every folder below a component that holds a CMakeLists.txt, in sorted order, so that a new
# algorithm or module never has to edit a shared list. Folder CMakeLists.txt files therefore do not
# call add_subdirectory themselves; a component's root CMakeLists.txt calls kr_add_subfolders.
function(kr_add_component dir)
  set(root "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  if(NOT EXISTS "${root}")
    return()
  endif()
  if(EXISTS "${root}/CMakeLists.txt")
    add_subdirectory("${root}")
  else()
    kr_add_subfolders("${root}")
  endif()
endfunction()

function(kr_add_subfolders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS LIST_DIRECTORIES false "${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(folder "${list_file}" DIRECTORY)
    add_subdirectory("${folder}")
  endforeach()
endfunction()

# kr_add_tests(<executable> LABEL <label> SOURCES <files...> [LIBS <targets...>]
#              [OPTIMISED <gtest filter>] [MEMCHECK <gtest filter>] [EACH_CASE [<suites...>]])
# Test sources may be added to one executable from several folders; the executable is made at the
# end of configuration by kr_finish_tests(), and each GoogleTest suite becomes a CTest test with the
# label (run one case with the program's --gtest_filter).
#
# EACH_CASE makes each case of the suites it names (of every suite of the executable, when it names
# none) a CTest test of its own, Suite.Case: a suite whose cases are slow (they run the real
# programs, seconds each) would otherwise take longer with every case added to it, until its time
# limit cut it off (cmake/KrTestSuites.cmake).
#
# Every test runs in the sanitizer pass. The release pass (KR_TESTS_OPTIMISED_ONLY) builds only the
# programs of the cases whose check an optimised build without sanitizers can make and the sanitizer
# build cannot (target kr_pass_tests), and runs only those cases; nothing else is built or run
# twice. Name those cases here:
#   OPTIMISED  cases that show a fault only once the optimiser has worked on the code (they run in
#              both passes);
#   MEMCHECK   cases that observe something only under valgrind's memcheck, which cannot run a
#              sanitized program (constant time of secret-dependent code); the release pass runs
#              them there as "<executable>.UnderMemcheck".
function(kr_add_tests exe)
  cmake_parse_arguments(ARG "" "LABEL;OPTIMISED;MEMCHECK" "SOURCES;LIBS;EACH_CASE" ${ARGN})
  if(NOT KR_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "kr_add_tests(${exe}): LABEL is required")
  endif()
  set(files "")
  foreach(f IN LISTS ARG_SOURCES)
    get_filename_component(abs "${f}" ABSOLUTE)
    list(APPEND files "${abs}")
    # Where its properties are read (kr_batch_sources).
    set_property(GLOBAL PROPERTY KR_TEST_DIR_${abs} "${CMAKE_CURRENT_SOURCE_DIR}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KR_TEST_EXECUTABLES ${exe})
  set_property(GLOBAL APPEND PROPERTY KR_TEST_SOURCES_${exe} ${files})
  set_property(GLOBAL APPEND PROPERTY KR_TEST_LIBS_${exe} ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY KR_TEST_LABELS_${exe} ${ARG_LABEL})
  if(ARG_OPTIMISED)
    set_property(GLOBAL APPEND PROPERTY KR_TEST_OPTIMISED_${exe} "${ARG_OPTIMISED}")
  endif()
  if(ARG_MEMCHECK)
    set_property(GLOBAL APPEND PROPERTY KR_TEST_MEMCHECK_${exe} "${ARG_MEMCHECK}")
  endif()
  if("EACH_CASE" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    set(ARG_EACH_CASE "*")
  endif()
  if(ARG_EACH_CASE)
    set_property(GLOBAL APPEND PROPERTY KR_TEST_EACH_CASE_${exe} ${ARG_EACH_CASE})
  endif()
endfunction()

option(KR_TESTS_OPTIMISED_ONLY
  "Build and run only the test cases named OPTIMISED or MEMCHECK (the release pass)" OFF)

# The test programs' own sources are the harness, not what is under test, so the sanitizer build
# compiles them without optimisation (cheaper, and instrumented at every access) and the release
# build only lightly; the libraries they test keep the preset's optimisation. The sanitizer build
# uses clang with line tables only, which is all its reports need to name file and line: it
# compiles the test programs about three times faster than gcc, whose precompiled header is read
# whole into every compilation.
set(KR_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test programs' own sources")

# Test programs are compiled in batches of a few sources each (one translation unit per batch), so
# that the project headers they share are parsed once per batch rather than once per source. A
# batch includes its sources by paths relative to the build folder, so that it is the same text in
# every clone and the compiler cache finds it. Sources in one batch share one translation unit: a
# name in an anonymous namespace or a static function must not be defined in two sources of one
# program, nor a macro left defined at a source's end. A source that does not keep to that sets
# SKIP_UNITY_BUILD_INCLUSION in the folder of its kr_add_tests call and is compiled alone, as is a
# source with COMPILE_DEFINITIONS, COMPILE_OPTIONS or INCLUDE_DIRECTORIES of its own (set for the
# top folder, where the programs are made).
# KR_UNITY_BATCH 0 or 1 compiles every source alone.
set(KR_UNITY_BATCH 8 CACHE STRING "Sources of one test program compiled together (0 or 1: one by one)")

# Every test program parses GoogleTest and GoogleMock once, through one precompiled header made by
# a stub program with the same compile options (a header precompiled for a library would carry
# -fPIC where the programs use -fPIE and be refused).
function(kr_finish_tests)
  get_property(exes GLOBAL PROPERTY KR_TEST_EXECUTABLES)
  if(NOT exes)
    return()
  endif()
  list(REMOVE_DUPLICATES exes)
  if(KR_TESTS_OPTIMISED_ONLY)
    find_program(KR_VALGRIND valgrind)
  endif()
  set(pch_stub "${CMAKE_BINARY_DIR}/kr_test_pch.cpp")
  if(NOT EXISTS "${pch_stub}")
    file(WRITE "${pch_stub}" "int main() { return 0; }\n")
  endif()
  add_executable(kr_test_pch EXCLUDE_FROM_ALL "${pch_stub}")
  target_link_libraries(kr_test_pch PRIVATE GTest::gmock GTest::gtest)
  set(test_options ${KR_TEST_COMPILE_OPTIONS})
  if(KR_COVERAGE)
    list(APPEND test_options -fno-sanitize=fuzzer-no-link)
  endif()
  target_compile_options(kr_test_pch PRIVATE ${test_options})
  target_precompile_headers(kr_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # With clang the header is made free of the clone's folder (kr-portable-pch.sh, from gmock.h,
  # which includes gtest.h) and the programs name only the header file, which the compiler cache
  # rewrites relative to the clone; the generated file that includes it would put the clone's
  # folder back into every program source's cache key.
  set(portable_pch OFF)
  find_file(KR_GMOCK_HEADER gmock/gmock.h)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND KR_GMOCK_HEADER)
    set(portable_pch ON)
    set_target_properties(kr_test_pch PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kr-portable-pch.sh;${KR_GMOCK_HEADER}")
    set(pch_file "${CMAKE_BINARY_DIR}/CMakeFiles/kr_test_pch.dir/cmake_pch.hxx.pch")
  endif()

  # The programs a pass builds: the release pass only those it runs; the others stay targets
  # (components tie their helpers to them) that are built when named.
  set(built "")
  foreach(exe IN LISTS exes)
    if(KR_TESTS_OPTIMISED_ONLY)
      get_property(optimised GLOBAL PROPERTY KR_TEST_OPTIMISED_${exe})
      get_property(memcheck GLOBAL PROPERTY KR_TEST_MEMCHECK_${exe})
      if(NOT optimised AND NOT memcheck)
        continue()
      endif()
    endif()
    list(APPEND built ${exe})
  endforeach()

  # A source named by several programs (a shared fixture) is compiled once, with the libraries of
  # the first program that names it, and its object linked into each.
  set(shared "")
  set(seen "")
  foreach(exe IN LISTS built)
    get_property(sources GLOBAL PROPERTY KR_TEST_SOURCES_${exe})
    list(REMOVE_DUPLICATES sources)
    foreach(src IN LISTS sources)
      if(src IN_LIST seen)
        list(APPEND shared "${src}")
      else()
        list(APPEND seen "${src}")
        set(first_${src} ${exe})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES shared)
  foreach(src IN LISTS shared)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    string(MAKE_C_IDENTIFIER "kr_shared_${rel}" obj)
    set(obj_${src} ${obj})
    add_library(${obj} OBJECT EXCLUDE_FROM_ALL "${src}")
    # Compiled as the programs' own sources are (position-independent executable code, which the
    # precompiled header must match), not as a library's.
    set_target_properties(${obj} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${obj} PRIVATE -fPIE)
    get_property(libs GLOBAL PROPERTY KR_TEST_LIBS_${first_${src}})
    target_link_libraries(${obj} PRIVATE ${libs} GTest::gmock GTest::gtest)
    kr_test_compile_options(${obj})
  endforeach()

  foreach(exe IN LISTS exes)
    get_property(sources GLOBAL PROPERTY KR_TEST_SOURCES_${exe})
    list(REMOVE_DUPLICATES sources)
    get_property(libs GLOBAL PROPERTY KR_TEST_LIBS_${exe})
    get_property(labels GLOBAL PROPERTY KR_TEST_LABELS_${exe})
    list(REMOVE_DUPLICATES labels)
    set(exclude EXCLUDE_FROM_ALL)
    if(exe IN_LIST built)
      set(exclude "")
    endif()
    set(own "")
    set(objects "")
    foreach(src IN LISTS sources)
      if(src IN_LIST shared)
        list(APPEND objects "$<TARGET_OBJECTS:${obj_${src}}>")
      else()
        list(APPEND own "${src}")
      endif()
    endforeach()
    set(kr_batches "")
    kr_batch_sources(${exe} own "${CMAKE_SOURCE_DIR}")
    kr_batch_options("")
    add_executable(${exe} ${exclude} ${own} ${objects})
    target_link_libraries(${exe} PRIVATE ${libs} GTest::gmock GTest::gtest_main)
    kr_test_compile_options(${exe})
    if(KR_TESTS_OPTIMISED_ONLY)
      kr_add_optimised_tests(${exe} "${labels}")
    else()
      get_property(each_case GLOBAL PROPERTY KR_TEST_EACH_CASE_${exe})
      kr_discover_suites(${exe} "${labels}" "${each_case}")
    endif()
  endforeach()
  # What the release pass builds (scripts/test.sh names this target rather than building the tree).
  add_custom_target(kr_pass_tests)
  if(built)
    add_dependencies(kr_pass_tests ${built})
  endif()
endfunction()

# The test programs' compile options and their precompiled header (kr_finish_tests's scope).
macro(kr_test_compile_options target)
  target_compile_options(${target} PRIVATE ${test_options})
  if(portable_pch)
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -include-pch -Xclang ${pch_file}")
    get_target_property(target_sources ${target} SOURCES)
    list(FILTER target_sources EXCLUDE REGEX "^\\$<")
    set_source_files_properties(${target_sources} PROPERTIES OBJECT_DEPENDS "${pch_file}")
    add_dependencies(${target} kr_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM kr_test_pch)
  endif()
endmacro()

# Replaces the list in <var> by batch sources of at most KR_UNITY_BATCH of its sources each (in the
# order given, so a folder's sources together), plus the sources that are compiled alone. <prop_dir>
# is the folder whose source properties the target's compilation sees.
function(kr_batch_sources name var prop_dir)
  set(alone "")
  set(joined "")
  foreach(src IN LISTS ${var})
    set(single OFF)
    if(NOT src MATCHES "^/.*\\.(cpp|cc|cxx)$" OR KR_UNITY_BATCH LESS 2)
      set(single ON)
    else()
      # The target's folder, the folder of the kr_add_tests call that named it, and the nearest
      # folder with a CMakeLists.txt above the source itself.
      set(dirs "${prop_dir}")
      get_property(src_dir GLOBAL PROPERTY KR_TEST_DIR_${src})
      if(src_dir)
        list(APPEND dirs "${src_dir}")
      endif()
      get_filename_component(up "${src}" DIRECTORY)
      while(NOT EXISTS "${up}/CMakeLists.txt" AND up MATCHES "^${CMAKE_SOURCE_DIR}/")
        get_filename_component(up "${up}" DIRECTORY)
      endwhile()
      if(EXISTS "${up}/CMakeLists.txt" AND NOT up IN_LIST dirs)
        list(APPEND dirs "${up}")
      endif()
      foreach(d IN LISTS dirs)
        foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS
                     INCLUDE_DIRECTORIES HEADER_FILE_ONLY GENERATED)
          get_source_file_property(value "${src}" DIRECTORY "${d}" ${prop})
          if(value)
            set(single ON)
          endif()
        endforeach()
      endforeach()
    endif()
    if(single)
      list(APPEND alone "${src}")
    else()
      list(APPEND joined "${src}")
    endif()
  endforeach()
  list(LENGTH joined count)
  if(count LESS 2)
    return()
  endif()
  set(dir "${CMAKE_BINARY_DIR}/kr_unity/${name}")
  set(batches "")
  set(text "")
  set(in_batch 0)
  set(index 0)
  foreach(src IN LISTS joined)
    file(RELATIVE_PATH rel "${dir}" "${src}")
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL KR_UNITY_BATCH)
      kr_write_batch()
    endif()
  endforeach()
  if(in_batch GREATER 0)
    kr_write_batch()
  endif()
  # Batches of an earlier configuration with more sources would otherwise stay behind.
  file(GLOB stale "${dir}/*.cpp")
  list(REMOVE_ITEM stale ${batches})
  if(stale)
    file(REMOVE ${stale})
  endif()
  set(${var} ${batches} ${alone} PARENT_SCOPE)
  set(kr_batches ${batches} PARENT_SCOPE)
endfunction()

# gcc takes a type defined in an included source for one of a header and warns when a type of the
# source's anonymous namespace is a field of it, which in a batch is only where the source put it.
function(kr_batch_options target_option)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND kr_batches)
    set_source_files_properties(${kr_batches} ${target_option} PROPERTIES
      COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()

macro(kr_write_batch)
  set(batch "${dir}/batch_${index}.cpp")
  # Written only when it changes, so that configuring again recompiles nothing.
  file(CONFIGURE OUTPUT "${batch}" CONTENT "// Sources of ${name} compiled together (cmake/KrBuild.cmake).\n${text}" @ONLY)
  list(APPEND batches "${batch}")
  math(EXPR index "${index} + 1")
  set(text "")
  set(in_batch 0)
endmacro()

# Compiles the sources of every library and program of the tree in batches (kr_batch_sources), as
# the test programs are; called at the end of the top folder, once every target has its sources. A
# source that defines a name in its anonymous namespace (or a static one) that another source of
# its target defines too sets SKIP_UNITY_BUILD_INCLUSION in its own folder's CMakeLists.txt; a
# target whose sources all do so sets its property KR_SOURCES_ALONE.
function(kr_batch_targets)
  if(KR_UNITY_BATCH LESS 2)
    return()
  endif()
  kr_collect_targets(targets "${CMAKE_SOURCE_DIR}")
  get_property(tests GLOBAL PROPERTY KR_TEST_EXECUTABLES)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target IN_LIST tests)
      continue()
    endif()
    get_target_property(alone ${target} KR_SOURCES_ALONE)
    if(alone)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    set(absolute "")
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "^(/|\\$<)")
        set(src "${target_dir}/${src}")
      endif()
      list(APPEND absolute "${src}")
    endforeach()
    set(batched ${absolute})
    set(kr_batches "")
    kr_batch_sources(${target} batched "${target_dir}")
    if(NOT batched STREQUAL absolute)
      set_property(TARGET ${target} PROPERTY SOURCES ${batched})
      kr_batch_options("TARGET_DIRECTORY;${target}")
    endif()
  endforeach()
endfunction()

function(kr_collect_targets var dir)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kr_collect_targets(more "${sub}")
    list(APPEND found ${more})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# One CTest test per GoogleTest suite of the program (per case of its EACH_CASE suites), listed when
# CTest starts and again whenever the program is newer than the list (cmake/KrTestSuites.cmake).
function(kr_discover_suites exe labels each_case)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KrTestSuites.cmake")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${exe}>]==])
  if(NOT EXISTS [==[${base}.cmake]==] OR
     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${exe}>]==] OR
     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${script}]==] OR
     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${base}_include.cmake]==])
    include([==[${script}]==])
    kr_write_suite_tests([==[$<TARGET_FILE:${exe}>]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==]
                         [==[${labels}]==] [==[${each_case}]==] [==[${base}.cmake]==])
  endif()
  include([==[${base}.cmake]==])
else()
  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# The release pass's entries of one program: its OPTIMISED cases as they are, its MEMCHECK cases
# under memcheck.
function(kr_add_optimised_tests exe labels)
  get_property(optimised GLOBAL PROPERTY KR_TEST_OPTIMISED_${exe})
  get_property(memcheck GLOBAL PROPERTY KR_TEST_MEMCHECK_${exe})
  if(optimised)
    list(JOIN optimised ":" filter)
    add_test(NAME ${exe}.Optimised COMMAND ${exe} --gtest_filter=${filter})
    set_tests_properties(${exe}.Optimised PROPERTIES LABELS "${labels}")
  endif()
  if(memcheck)
    if(NOT KR_VALGRIND)
      message(WARNING "valgrind not found: the memcheck cases of ${exe} do not run")
      return()
    endif()
    list(JOIN memcheck ":" filter)
    add_test(NAME ${exe}.UnderMemcheck COMMAND ${KR_VALGRIND} -q $<TARGET_FILE:${exe}>
             --gtest_filter=${filter})
    set_tests_properties(${exe}.UnderMemcheck PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# kr_add_benchmark(<executable> SOURCES <files...> [LIBS <targets...>])
function(kr_add_benchmark exe)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KR_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  # The sanitizer build compiles the benchmarks only to keep them building (scripts/bench.sh
  # measures the release build's), so their own sources go as cheaply as the test programs'.
  if(KR_SANITIZE)
    target_compile_options(${exe} PRIVATE ${KR_TEST_COMPILE_OPTIONS})
    if(KR_COVERAGE)
      target_compile_options(${exe} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
  endif()
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  set_property(GLOBAL APPEND PROPERTY KR_BENCHMARKS ${exe})
endfunction()

# Fuzz targets. Every parser of outside input gets one, beside its tests:
#   <component>/fuzz/<name>.cpp          one LLVMFuzzerTestOneInput (optionally LLVMFuzzerInitialize)
#   <component>/fuzz/CMakeLists.txt      if(KR_FUZZ) kr_add_fuzzer(<name> SOURCES <name>.cpp LIBS ...
#                                        SEEDS seeds/<name>) endif()
#   <component>/fuzz/seeds/<name>/       a few small inputs taken from the tests' fixtures (a target
#                                        whose seeds need key material may write them itself when
#                                        KR_FUZZ_WRITE_SEEDS names a folder, run once with -runs=0)
# Names are unique across the tree (prefix them with the component: der_element, inet_url, ...).
# A target checks what matters for its parser (decode-encode-decode stability, no success on
# garbage, no decryption of altered input) and calls __builtin_trap() when that fails, not only
# that nothing crashes. The fuzz preset (clang, -fsanitize=fuzzer,address,undefined) builds them
# into build/fuzz/fuzz/; scripts/fuzz.sh [seconds] builds and runs them all, CI runs each briefly.
#
# kr_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] [SEEDS <dirs or files...>])
function(kr_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT KR_FUZZ)
    return()
  endif()
  set(exe "fuzz_${name}")
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS})
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${exe} PROPERTIES
    OUTPUT_NAME "${name}"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  set_property(GLOBAL APPEND PROPERTY KR_FUZZERS ${name})
  # scripts/fuzz.sh reads the seed places of each target from <name>.seeds, one path a line.
  set(seeds "")
  foreach(s IN LISTS ARG_SEEDS)
    get_filename_component(abs "${s}" ABSOLUTE)
    if(NOT EXISTS "${abs}")
      message(FATAL_ERROR "kr_add_fuzzer(${name}): no seeds at ${abs}")
    endif()
    string(APPEND seeds "${abs}\n")
  endforeach()
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz/${name}.seeds" "${seeds}")
endfunction()

# Lists the configured targets in fuzz/targets.txt, so that a renamed target leaves nothing stale,
# and gathers them under kr_fuzzers, which builds them and only what they link.
function(kr_finish_fuzzers)
  get_property(names GLOBAL PROPERTY KR_FUZZERS)
  set(exes "")
  foreach(name IN LISTS names)
    list(APPEND exes "fuzz_${name}")
  endforeach()
  add_custom_target(kr_fuzzers)
  if(exes)
    add_dependencies(kr_fuzzers ${exes})
  endif()
  list(SORT names)
  list(JOIN names "\n" text)
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz/targets.txt" "${text}\n")
endfunction()
