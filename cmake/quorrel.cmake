# Helpers shared by every folder's CMakeLists.txt. The build owns the
# architecture: each folder declares its targets, their explicit source lists
# and the targets below it they depend on; configuration fails on a folder that
# is not registered, and the `layering` test checks every include against the
# including file's declared dependencies.
#
#   quorrel_library(<name> [SOURCES ...] [HEADERS ...] [DEPS ...])
#     A library of the folder. Without SOURCES it is header-only (INTERFACE).
#     Include paths are rooted at the repository top, so code includes
#     "platform/peg/grammar.h" or "src/error/span.h". A header belongs to the
#     target that lists its `.cc` in SOURCES or the header in HEADERS; other
#     headers of the folder belong to the folder's first library. A folder's
#     libraries belong to one stage (a test-support library beside them); a
#     later stage (a validation dialect that reads the lowered policy set) is a
#     subfolder with its own CMakeLists.txt.
#
#   quorrel_test(<name> SOURCES ... [DEPS ...])
#     A GoogleTest executable whose cases are registered with CTest one by one.
#
#   quorrel_check_registration()
#     Called once at the end of the top-level CMakeLists.txt: fails
#     configuration on any CMakeLists.txt under src/, platform/, binding/ or
#     bench/ that no add_subdirectory reached, and writes the manifest the layering
#     test reads.

# Build time. The C++ tests are compiled from scratch on every CI run, twice
# (the test build and the sanitizer build), on few cores; three settings,
# off by default, keep that short without changing what is built or run:
#  - QUORREL_UNITY_BUILD compiles a target's sources a few at a time as one
#    translation unit, so the headers they share are parsed, and the inline
#    functions and templates they share are compiled, once per batch. A file
#    must then not rely on the names another file of its target declares, nor
#    define a name in an anonymous namespace that another file of its target
#    defines too: the build fails on such a clash, so a clash is fixed where
#    it is found (or the target is listed in QUORREL_UNITY_EXCLUDE).
#  - QUORREL_TEST_PCH gives every GoogleTest executable one precompiled header
#    (the test framework and the standard library, cmake/test_pch.h), compiled
#    once per build by the target quorrel_test_pch and reused by all. A
#    precompiled header is used only under the flags it was made with, so
#    every test executable compiles with the same flags as that target: each
#    links fmt and compiles with -pthread.
#  - QUORREL_TEST_OPTIMIZE, when set, is the optimisation flag of the test
#    executables' own files (the code under test keeps the build type's):
#    those files are large, and the tests spend little of their time in them.
option(QUORREL_UNITY_BUILD "Compile the sources of each target in batches (faster from-scratch builds)" OFF)
option(QUORREL_TEST_PCH "Give the test executables one shared precompiled header" OFF)
set(QUORREL_TEST_OPTIMIZE "" CACHE STRING "Optimisation flag of the test executables' files (empty: the build type's)")
set(QUORREL_UNITY_BATCH 8 CACHE STRING "Sources per translation unit of a unity build")
# Never built as unity builds: targets whose files define the same helper
# names. (The benchmarks measure the evaluator as a plain build compiles it,
# one file per translation unit: they are not run from a unity build.)
set(QUORREL_UNITY_EXCLUDE
  quorrel_cedar_ext quorrel_authorizer quorrel_interpreter_test quorrel_peg_test
  CACHE STRING "Targets that are never built as unity builds")

function(_quorrel_unity name)
  if(QUORREL_UNITY_BUILD AND NOT name IN_LIST QUORREL_UNITY_EXCLUDE)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORREL_UNITY_BATCH})
  endif()
endfunction()

# The flags every test executable (and the target of their precompiled header)
# compiles with.
function(_quorrel_test_flags name)
  target_link_libraries(${name} PRIVATE fmt::fmt)
  target_compile_options(${name} PRIVATE -pthread ${QUORREL_TEST_OPTIMIZE})
endfunction()

function(_quorrel_test_pch name)
  _quorrel_test_flags(${name})
  if(NOT QUORREL_TEST_PCH)
    return()
  endif()
  if(NOT TARGET quorrel_test_pch)
    add_executable(quorrel_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
    target_link_libraries(quorrel_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    _quorrel_test_flags(quorrel_test_pch)
    target_precompile_headers(quorrel_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
  endif()
  target_precompile_headers(${name} REUSE_FROM quorrel_test_pch)
endfunction()

# Remembers a target for the layering test: its kind, folder, files and deps.
function(_quorrel_register name kind)
  cmake_parse_arguments(ARG "" "" "FILES;DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(lines "target ${name} ${kind} ${folder}")
  foreach(f IN LISTS ARG_FILES)
    if(IS_ABSOLUTE ${f})
      file(RELATIVE_PATH f ${PROJECT_SOURCE_DIR} ${f})
    else()
      set(f ${folder}/${f})
    endif()
    list(APPEND lines "file ${name} ${f}")
  endforeach()
  foreach(d IN LISTS ARG_DEPS)
    list(APPEND lines "dep ${name} ${d}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUORREL_MANIFEST ${lines})
endfunction()

function(quorrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    _quorrel_unity(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  _quorrel_register(${name} library FILES ${ARG_SOURCES} ${ARG_HEADERS} DEPS ${ARG_DEPS})
endfunction()

function(quorrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(QUORREL_FUZZ AND NOT QUORREL_SANITIZE)
    # A fuzz-only build builds the harnesses only; the test target exists
    # (folders may configure it further) but is neither built by default nor
    # run. The sanitizer build with the harnesses builds and runs both.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    _quorrel_register(${name} test FILES ${ARG_SOURCES} DEPS ${ARG_DEPS})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  _quorrel_test_pch(${name})
  _quorrel_unity(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  _quorrel_register(${name} test FILES ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# Every source folder add_subdirectory reached, below `dir`.
function(_quorrel_processed_dirs dir out)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(all ${subdirs})
  foreach(sub IN LISTS subdirs)
    _quorrel_processed_dirs(${sub} below)
    list(APPEND all ${below})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(quorrel_check_registration)
  _quorrel_processed_dirs(${PROJECT_SOURCE_DIR} processed)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/src/*CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/platform/*CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/binding/*CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/bench/*CMakeLists.txt)
  set(unregistered)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${PROJECT_SOURCE_DIR}/${list_file} DIRECTORY)
    # The binding is left out on purpose when the Python module is not built.
    if(NOT QUORREL_PYTHON AND list_file MATCHES "^binding/")
      continue()
    endif()
    # So are the benchmarks when Google Benchmark is missing.
    if(list_file MATCHES "^bench/" AND NOT ${PROJECT_SOURCE_DIR}/bench IN_LIST processed)
      continue()
    endif()
    if(NOT dir IN_LIST processed)
      list(APPEND unregistered ${list_file})
    endif()
  endforeach()
  if(unregistered)
    list(JOIN unregistered "\n  " text)
    message(FATAL_ERROR
      "these folders are not part of the build; add them to QUORREL_FOLDERS in the top-level "
      "CMakeLists.txt, or to their parent folder's CMakeLists.txt:\n  ${text}")
  endif()

  get_property(manifest GLOBAL PROPERTY QUORREL_MANIFEST)
  list(JOIN manifest "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/layering_manifest.txt "${text}\n")
endfunction()
