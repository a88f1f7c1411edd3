# qel_module(<target> LABEL <label> [DEPS <libs...>] [TEST_DEPS <libs...>]
#            [BENCH_DEPS <libs...>] [SOURCES <files...>] [EXTRA_SOURCES <files...>]
#            [LINK_AS <target>] [OBJECT] [XVFB] [SERIAL])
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
#
# XVFB: the tests draw through GLX on Xvfb and take their servers from the
# run's pool (qel_test_run_properties).
#
# SERIAL: the tests run with no other test beside them (as for
# qel_test_program).
function(qel_module target)
  cmake_parse_arguments(M "OBJECT;XVFB;SERIAL" "LABEL;LINK_AS" "DEPS;TEST_DEPS;BENCH_DEPS;SOURCES;EXTRA_SOURCES" ${ARGN})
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
    qel_test_units(test_units ${target}_tests ${test_sources})
    add_executable(${target}_tests ${test_units})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                               ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
    target_link_libraries(${target}_tests PRIVATE ${self} ${M_TEST_DEPS} qel_foundation
                          qel_test_watchdog GTest::gtest GTest::gmock GTest::gtest_main)
    qel_test_paths(${target}_tests)
    qel_test_run_properties(run ${M_XVFB})
    if(M_SERIAL)
      list(APPEND run RUN_SERIAL TRUE)
    endif()
    qel_discover_test_batches(${target}_tests
      PROPERTIES LABELS ${M_LABEL} TIMEOUT 300 ${run})
  endif()

  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Benchmarks/*.cpp)
  if(QEL_BENCHMARKS AND bench_sources)
    add_executable(${target}_bench ${bench_sources})
    target_include_directories(${target}_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target}_bench PRIVATE ${self} ${M_BENCH_DEPS} qel_foundation
                          benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# qel_test_units(<variable> <target> <sources...>)
# The test sources of a program compiled QEL_TEST_UNIT_SIZE at a time: each
# unit is one generated file that includes its members by their path from
# the repository root. The standard library and GoogleTest headers, most of
# a test file's compile time, are then parsed once a unit instead of once a
# file. The generated files name no absolute path, so a clone in another
# folder takes them from the compiler cache; they are rewritten only when
# their list changes. A unit of one is the source itself.
# What one member declares is seen by the members after it, so a unit holds
# only files that open the same namespaces with `using namespace`, a file
# that defines a macro is compiled alone, and so is every file listed in
# cmake/QelTestsAlone.txt: those that define a file-scope function or type
# of the same name as another test file of the program (scripts/
# check-layers.py finds such pairs among the units of a configured tree).
set(QEL_TEST_UNIT_SIZE 6 CACHE STRING "Test sources compiled together as one unit (1: each alone)")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/QelTestsAlone.txt QEL_TESTS_ALONE REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/QelTestsAlone.txt)
function(qel_test_units variable target)
  set(units "")
  set(keys "")
  foreach(source ${ARGN})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
    file(STRINGS ${source} defines REGEX "^#[ \t]*define[ \t]")
    if(QEL_TEST_UNIT_SIZE LESS_EQUAL 1 OR defines OR rel IN_LIST QEL_TESTS_ALONE)
      list(APPEND units ${source})
      continue()
    endif()
    file(STRINGS ${source} usings REGEX "^using namespace [A-Za-z0-9_:]+[ \t]*;")
    list(SORT usings)
    string(JOIN " " key ${usings})
    string(MAKE_C_IDENTIFIER "k${key}" key)
    list(APPEND keys ${key})
    list(APPEND group_${key} ${source})
  endforeach()
  list(REMOVE_DUPLICATES keys)
  list(SORT keys)
  set(index 0)
  foreach(key ${keys})
    set(sources ${group_${key}})
    list(SORT sources)
    list(LENGTH sources count)
    math(EXPR last "${count} - 1")
    set(members "")
    set(text "")
    foreach(i RANGE ${last})
      list(GET sources ${i} source)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
      list(APPEND members ${source})
      string(APPEND text "#include \"${rel}\"\n")
      math(EXPR position "(${i} + 1) % ${QEL_TEST_UNIT_SIZE}")
      if(position EQUAL 0 OR i EQUAL last)
        list(LENGTH members size)
        if(size EQUAL 1)
          list(APPEND units ${members})
        else()
          set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_unit${index}.cpp)
          file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
          list(APPEND units ${unit})
          math(EXPR index "${index} + 1")
        endif()
        set(members "")
        set(text "")
      endif()
    endforeach()
  endforeach()
  # Units of an earlier configuration that this one no longer makes.
  file(GLOB stale ${CMAKE_CURRENT_BINARY_DIR}/${target}_unit*.cpp)
  foreach(file ${stale})
    if(NOT file IN_LIST units)
      file(REMOVE ${file})
    endif()
  endforeach()
  set(${variable} ${units} PARENT_SCOPE)
endfunction()

# qel_test_program(<target> SOURCES <files...> [DEPS <libs...>] [LABEL <label>]
#                  [SERIAL] [XVFB])
# A further GoogleTest executable of the current folder, for tests that need
# a process of their own (they replace a process-wide function, say).
# SERIAL: its tests run with no other test beside them (real-time runs whose
# deadlines a loaded machine would miss).
# XVFB: as for qel_module.
function(qel_test_program target)
  cmake_parse_arguments(P "SERIAL;XVFB" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT QEL_TESTS)
    return()
  endif()
  add_executable(${target} ${P_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
  target_link_libraries(${target} PRIVATE ${P_DEPS} qel_foundation qel_test_watchdog GTest::gtest
                        GTest::gtest_main)
  qel_test_paths(${target})
  set(serial FALSE)
  if(P_SERIAL)
    set(serial TRUE)
  endif()
  qel_test_run_properties(run ${P_XVFB})
  qel_discover_test_batches(${target}
    PROPERTIES LABELS ${P_LABEL} TIMEOUT 120 RUN_SERIAL ${serial} ${run})
endfunction()

# qel_test_run_properties(<variable> <xvfb>)
# The run-time properties of a program's tests. python3 is found first in the
# folder of the interpreter itself (QEL_PYTHON_DIR): a version manager's shim
# in its place costs seconds of a loaded machine at each start, and the tests
# start it hundreds of times. When <xvfb> is on, the tests draw on Xvfb: the
# servers are started once for the CTest run (the qel_xvfb fixture of the top
# CMakeLists), not once per case, and the tests find them through
# $QEL_TEST_XVFB_POOL (Platform/Gl/Tests/QelGlTestSupport.h).
function(qel_test_run_properties variable xvfb)
  set(properties "")
  if(QEL_PYTHON_DIR)
    list(APPEND properties ENVIRONMENT_MODIFICATION PATH=path_list_prepend:${QEL_PYTHON_DIR})
  endif()
  if(xvfb)
    list(APPEND properties FIXTURES_REQUIRED qel_xvfb
         ENVIRONMENT QEL_TEST_XVFB_POOL=${PROJECT_BINARY_DIR}/xvfb-pool)
  endif()
  set(${variable} ${properties} PARENT_SCOPE)
endfunction()

# qel_test_paths(<target>)
# Gives a test or fuzz program QEL_TEST_SOURCE_DIR (the folder's Tests) and
# QEL_TEST_BINARY_DIR (the folder in the build tree) without an absolute path
# in its compile lines: they are resolved at run time from the roots that
# one generated source per build tree holds (Tests/Support/QelTestPaths.h), so
# that a clone in another folder takes the test objects from the compiler
# cache.
function(qel_test_paths target)
  file(RELATIVE_PATH source_rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
  file(RELATIVE_PATH binary_rel ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  target_compile_definitions(${target} PRIVATE QEL_TEST_SOURCE_REL="${source_rel}"
                             QEL_TEST_BINARY_REL="${binary_rel}")
  # Found through the repository root on the include path, so the option
  # holds no absolute path either.
  target_compile_options(${target} PRIVATE "SHELL:-include Tests/Support/QelTestPaths.h")
  target_link_libraries(${target} PRIVATE qel_test_paths)
endfunction()

# qel_test_program_path(<target> <macro> <program target>)
# <macro> names, at run time, the program another target of this tree builds.
function(qel_test_program_path target macro program)
  add_dependencies(${target} ${program})
  target_compile_definitions(${target} PRIVATE
    "${macro}=QelTestTreePath(QEL_TEST_TREE_BINARY,\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${PROJECT_BINARY_DIR}>\")")
endfunction()

# qel_test_tree_path(<target> <macro> <absolute path in the source or build tree>)
# <macro> names that file or folder at run time.
function(qel_test_tree_path target macro path)
  cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_binary)
  if(in_binary)
    file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${path})
    set(tree QEL_TEST_TREE_BINARY)
  else()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    set(tree QEL_TEST_TREE_SOURCE)
  endif()
  target_compile_definitions(${target} PRIVATE "${macro}=QelTestTreePath(${tree},\"${rel}\")")
endfunction()

# qel_fuzz_program(<target>)
# A fuzz target's program. In the clang build (QEL_FUZZ) it is the libFuzzer
# program that scripts/fuzz.sh runs; in the test build the same entry point
# is linked with the replay driver and run by CTest once on every file of
# every Corpus folder of the module (kept crash cases included), so the
# sanitizer build replays each corpus without a second build of the tree.
function(qel_fuzz_program target)
  qel_test_paths(${target})
  if(QEL_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  target_link_libraries(${target} PRIVATE qel_fuzz_replay)
  # The driver calls the optional set-up entry; targets without one get the
  # empty one.
  get_target_property(sources ${target} SOURCES)
  set(has_init FALSE)
  foreach(source ${sources})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(EXISTS ${source})
      file(STRINGS ${source} init REGEX "LLVMFuzzerInitialize")
      if(init)
        set(has_init TRUE)
      endif()
    endif()
  endforeach()
  if(NOT has_init)
    target_link_libraries(${target} PRIVATE qel_fuzz_replay_noinit)
  endif()
  add_test(NAME ${target}.Corpus COMMAND ${target} --corpus-under ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${target}.Corpus PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# Libraries whose loops carry the test run (codec kernels and pixel work) are
# optimised in the sanitizer build: at -O0 under the sanitizers each encoded
# or decoded picture costs several times what it does at -O1, and the checks
# stay the same.
function(qel_optimize_under_sanitizers target)
  if(QEL_SANITIZE)
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()
