# qel_module(<target> LABEL <label> [DEPS <libs...>] [TEST_DEPS <libs...>]
#            [BENCH_DEPS <libs...>] [EXTRA_SOURCES <files...>])
#
# One library per folder: every *.cpp/*.c directly in the folder is part of
# the library, every *.cpp in Tests/ is part of one GoogleTest executable
# named <target>_tests, and every *.cpp in Benchmarks/ is part of
# <target>_bench (built only with QEL_BENCHMARKS=ON, never run by ctest).
function(qel_module target)
  cmake_parse_arguments(M "" "LABEL" "DEPS;TEST_DEPS;BENCH_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources OR M_EXTRA_SOURCES)
    add_library(${target} STATIC ${sources} ${M_EXTRA_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    # A folder whose code has not landed yet still gives its dependants a target.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Tests/*.cpp)
  if(QEL_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
      QEL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/Tests"
      QEL_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    gtest_discover_tests(${target}_tests
      PROPERTIES LABELS ${M_LABEL} TIMEOUT 300
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST)
  endif()

  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Benchmarks/*.cpp)
  if(QEL_BENCHMARKS AND bench_sources)
    add_executable(${target}_bench ${bench_sources})
    target_link_libraries(${target}_bench PRIVATE ${target} ${M_BENCH_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
