# qel_discover_test_batches(<target> [PROPERTIES <test properties...>])
#
# Registers the GoogleTest cases of <target> with CTest in batches: the cases
# of one suite run together in one process, at most QEL_TEST_BATCH_SIZE of
# them. Under the sanitizers a test process costs a few tenths of a second
# before its first case runs (the shadow memory, the registration of every
# global of a large program) and as much again at exit (the leak scan); one
# process per case spent more than a quarter of the whole test run on that.
# A suite is the unit because its cases share fixtures and start-up, and a
# batch still runs beside the others under `ctest -j`.
#
# The list is read from the program just before the tests run, as
# gtest_discover_tests' PRE_TEST mode does, so a new case needs no new CMake
# run. Disabled cases keep entries of their own, marked disabled.
#
# A batch's entry is named "<suite>.*" (with ":<n>" when the suite is split);
# a suite of one case keeps the case's own name. `ctest -R <suite>` selects a
# suite; a single case runs with the program and --gtest_filter.

set(QEL_TEST_BATCH_SIZE 8 CACHE STRING "GoogleTest cases of one suite per test process")
set(_qel_test_batches_script ${CMAKE_CURRENT_LIST_DIR}/QelTestBatchesWrite.cmake)

function(qel_discover_test_batches target)
  cmake_parse_arguments(B "" "" "PROPERTIES" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(ctest_file "${base}_batches.cmake")
  set(include_file "${base}_batches_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS \"$<TARGET_FILE:${target}>\")
  if(NOT EXISTS \"${ctest_file}\" OR
     \"$<TARGET_FILE:${target}>\" IS_NEWER_THAN \"${ctest_file}\")
    include(\"${_qel_test_batches_script}\")
    set(properties [==[${B_PROPERTIES}]==])
    qel_write_test_batches(
      EXECUTABLE \"$<TARGET_FILE:${target}>\"
      WORKING_DIR \"${CMAKE_CURRENT_BINARY_DIR}\"
      CTEST_FILE \"${ctest_file}\"
      BATCH_SIZE ${QEL_TEST_BATCH_SIZE}
      PROPERTIES \${properties})
  endif()
  include(\"${ctest_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
