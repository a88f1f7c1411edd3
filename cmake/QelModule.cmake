# qel_module(<target> LABEL <label> [DEPS <libs...>] [TEST_DEPS <libs...>]
#            [BENCH_DEPS <libs...>] [SOURCES <files...>] [EXTRA_SOURCES <files...>]
#            [LINK_AS <target>] [OBJECT])
#
# One library per folder. Its sources are every *.cpp/*.c directly in the
# folder (or exactly SOURCES when given), plus EXTRA_SOURCES. The repository
# root is the one public include root: other modules include this one's
# headers by their path from the root. The folder itself is a private include
# directory, so the module's own files (and its tests) include its headers by
# bare name and nobody else can.
#
# Every *.cpp in Tests/ is part of one GoogleTest executable <target>_tests,
# every *.cpp in Benchmarks/ part of <target>_bench (built only with
# QEL_BENCHMARKS=ON, never run by ctest). Tests and benchmarks are programs:
# they link the foundation umbrella (the runtime unit and the security module,
# whose load-time constructor registers the process random source).
#
# OBJECT makes an object library: programs that link it take every object,
# referenced or not (the stand-ins, which the libraries below them call).
#
# LINK_AS names the link unit that programs use in place of the library
# itself (the runtime unit groups the Os and Utils libraries).
function(qel_module target)
  cmake_parse_arguments(M "OBJECT" "LABEL;LINK_AS" "DEPS;TEST_DEPS;BENCH_DEPS;SOURCES;EXTRA_SOURCES" ${ARGN})
  if(M_SOURCES)
    list(TRANSFORM M_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set(sources ${M_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  set(kind STATIC)
  if(M_OBJECT)
    set(kind OBJECT)
  endif()
  if(sources OR M_EXTRA_SOURCES)
    add_library(${target} ${kind} ${sources} ${M_EXTRA_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    # A folder holding only headers so far still gives its dependants a target.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QEL_MODULE_FOLDERS "${folder}=${target}")

  set(self ${target})
  if(M_LINK_AS)
    set(self ${M_LINK_AS})
  endif()

  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Tests/*.cpp)
  if(QEL_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                               ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
    target_link_libraries(${target}_tests PRIVATE ${self} ${M_TEST_DEPS} qel_foundation
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
      QEL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/Tests"
      QEL_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    # NO_PRETTY_VALUES: a case is named by its suite's name generator, never
    # by the printed bytes of its parameter.
    gtest_discover_tests(${target}_tests NO_PRETTY_VALUES
      PROPERTIES LABELS ${M_LABEL} TIMEOUT 300
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST)
  endif()

  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Benchmarks/*.cpp)
  if(QEL_BENCHMARKS AND bench_sources)
    add_executable(${target}_bench ${bench_sources})
    target_include_directories(${target}_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target}_bench PRIVATE ${self} ${M_BENCH_DEPS} qel_foundation
                          benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# qel_test_program(<target> SOURCES <files...> [DEPS <libs...>] [LABEL <label>]
#                  [SERIAL])
# A further GoogleTest executable of the current folder, for tests that need
# a process of their own (they replace a process-wide function, say).
# SERIAL: its tests run with no other test beside them (real-time runs whose
# deadlines a loaded machine would miss).
function(qel_test_program target)
  cmake_parse_arguments(P "SERIAL" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT QEL_TESTS)
    return()
  endif()
  add_executable(${target} ${P_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
  target_link_libraries(${target} PRIVATE ${P_DEPS} qel_foundation GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    QEL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/Tests"
    QEL_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  set(serial FALSE)
  if(P_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${target} NO_PRETTY_VALUES
    PROPERTIES LABELS ${P_LABEL} TIMEOUT 120 RUN_SERIAL ${serial}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST)
endfunction()
