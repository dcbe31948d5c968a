# Helpers shared by every folder's CMakeLists.txt.
#
#   quorrel_library(<name> [SOURCES ...] [DEPS ...])
#     One library per folder. Without SOURCES it is header-only (INTERFACE).
#     Include paths are rooted at the repository top, so code includes
#     "platform/peg/grammar.h" or "src/error/span.h".
#
#   quorrel_test(<name> SOURCES ... [DEPS ...])
#     A GoogleTest executable whose cases are registered with CTest one by one.

function(quorrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(quorrel_test name)
  # A fuzz build builds the harnesses only.
  if(QUORREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
