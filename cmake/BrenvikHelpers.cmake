# Project-wide helpers: component libraries, the assembled core library, tests.

set(CG_WARNINGS -Wall -Wextra)

# Precompiled headers: the heaviest headers most files include (the JSON library alone takes
# about 4 s of a file's 7), compiled once per target instead of once per file. CI turns them
# on; a developer's build leaves them off, so a missing include still shows there.
option(BRENVIK_PRECOMPILED_HEADERS "Precompile the heaviest shared headers once per target" OFF)
set(CG_PCH_CORE <string> <vector> <map> <memory> <functional> <optional> <mutex> <chrono> <nlohmann/json.hpp>)
set(CG_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
set(CG_PCH_QT_CORE <QObject> <QString> <QStringList> <QPointer> <QVariant> <QDateTime> <QTimer>
    <QAbstractItemModel>)
set(CG_PCH_QT_WIDGETS <QWidget> <QLabel> <QPushButton> <QToolButton> <QBoxLayout> <QApplication>
    <QPainter> <QMenu> <QMessageBox>)

# cg_precompile_headers(<target> <set> ...): the sets CORE, TEST, QT_CORE, QT_WIDGETS above.
function(cg_precompile_headers target)
  if(NOT BRENVIK_PRECOMPILED_HEADERS)
    return()
  endif()
  set(headers)
  foreach(set IN LISTS ARGN)
    list(APPEND headers ${CG_PCH_${set}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# Unity builds: a target's files compiled in batches, so the headers they share are parsed and
# their inline code generated once per batch (the app's libraries and tests build in about a
# quarter of the time). CI turns them on for the libraries and the app's tests, whose files'
# own names do not clash (the core's test files reuse helper names from file to file).
option(BRENVIK_UNITY_BUILD "Compile the targets that allow it in batches of files" OFF)
function(cg_unity_build target)
  if(BRENVIK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# Adds a component folder when it exists, so the tree can grow one folder at a time.
function(cg_add_component dir)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# cg_add_library(<target> SOURCES ... [DEPS ...] [INCLUDE_DIR dir] [NOT_IN_CORE])
# A static, position-independent library. Core components are gathered into CorvaneGuardCore.
function(cg_add_library target)
  cmake_parse_arguments(ARG "NOT_IN_CORE" "INCLUDE_DIR" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  if(ARG_INCLUDE_DIR)
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE_DIR})
  else()
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/CorvaneGuardCore)
  endif()
  target_compile_options(${target} PRIVATE ${CG_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  cg_precompile_headers(${target} CORE)
  cg_unity_build(${target})
  if(NOT ARG_NOT_IN_CORE)
    set_property(GLOBAL APPEND PROPERTY CG_CORE_COMPONENTS ${target})
  endif()
endfunction()

# The shared core library: every core component, whole, in one .so.
function(cg_assemble_core_library)
  get_property(components GLOBAL PROPERTY CG_CORE_COMPONENTS)
  file(WRITE ${CMAKE_BINARY_DIR}/cg_core_empty.cpp "// The core library is assembled from its components.\n")
  add_library(CorvaneGuardCore SHARED ${CMAKE_BINARY_DIR}/cg_core_empty.cpp)
  set_target_properties(CorvaneGuardCore PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1)
  set(archives)
  foreach(component IN LISTS components)
    list(APPEND archives $<TARGET_FILE:${component}>)
  endforeach()
  # Whole archives, so symbols no other component references still reach the .so; the plain
  # link afterwards carries include paths and third-party libraries to users.
  target_link_libraries(CorvaneGuardCore PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive)
  target_link_libraries(CorvaneGuardCore PUBLIC ${components})
  if(components)
    add_dependencies(CorvaneGuardCore ${components})
  endif()
endfunction()

# cg_add_executable(<target> SOURCES ... [DEPS ...])
function(cg_add_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${CG_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()

# cg_add_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [SERIAL] [MAIN <library>])
# A GoogleTest binary; its cases are discovered by CTest when the tests run. SERIAL cases run
# with no other test beside them (real processes and network namespaces, timing-sensitive).
# MAIN names the library that provides main() (default cg_test_support; the app's tests need a
# Qt application object).
function(cg_add_test target)
  if(NOT BRENVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "MAIN" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN cg_test_support)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${CG_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} ${ARG_MAIN} GTest::gmock GTest::gtest)
  cg_precompile_headers(${target} CORE TEST)
  # The target stays defined (its folder may still set its properties), unbuilt and unlisted.
  if(NOT BRENVIK_BUILD_CORE_TESTS AND CMAKE_CURRENT_SOURCE_DIR MATCHES "/CorvaneGuardCore(/|$)")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # Only properties with a value: an empty label would shift the list.
  set(properties)
  if(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${properties})
endfunction()

# cg_add_benchmark(<target> SOURCES ... [DEPS ...])
# With BRENVIK_BENCH_COMPILE_ONLY it is an object library: compiled, never linked or run.
# No precompiled header: a benchmark is one file, which would pay for it alone.
function(cg_add_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(BRENVIK_BENCH_COMPILE_ONLY)
    add_library(${target} OBJECT ${ARG_SOURCES})
  else()
    add_executable(${target} ${ARG_SOURCES})
  endif()
  target_compile_options(${target} PRIVATE ${CG_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# cg_add_fuzzer(<target> SOURCES ... [DEPS ...])
# A libFuzzer target, built only in the fuzz preset (clang). Binaries land in <build>/fuzz/.
function(cg_add_fuzzer target)
  if(NOT BRENVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY CG_FUZZERS ${target})
endfunction()

# The target "fuzzers" builds every fuzzer and only what they need.
function(cg_add_fuzzers_target)
  get_property(fuzzers GLOBAL PROPERTY CG_FUZZERS)
  if(BRENVIK_FUZZ)
    add_custom_target(fuzzers)
    if(fuzzers)
      add_dependencies(fuzzers ${fuzzers})
    endif()
  endif()
endfunction()
