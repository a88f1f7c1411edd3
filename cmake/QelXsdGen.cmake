# The schema code generator, for every module that binds an XML vocabulary.
# qel_xsd_generate(<target> SCHEMA <file> [NAME <base>] [IMPORT_DIRS <dirs...>] [UNITS <n>] [PUBLIC])
# Runs the schema code generator at build time and adds the generated
# <base>.h/.cpp (in the build tree) to <target>. UNITS spreads the
# definitions over n source files (<base>.cpp, <base>_1.cpp, ...) so that a
# large vocabulary compiles in parallel. PUBLIC makes the generated
# header reachable from the modules that link <target> (a vocabulary whose
# types other modules use or import).
set(QEL_XSDGEN ${PROJECT_SOURCE_DIR}/Tools/XsdGen/xsdgen.py)
file(GLOB QEL_XSDGEN_STAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Tools/XsdGen/schemagen/*.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The interpreter itself, when Python3_EXECUTABLE is a version manager's shim
# (pyenv's is a shell script that costs seconds of a loaded machine at each
# start): QEL_PYTHON runs it, and is Python3_EXECUTABLE for the folders below;
# QEL_PYTHON_DIR goes first in the tests' PATH.
if(NOT QEL_PYTHON)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
                  OUTPUT_VARIABLE _qel_python OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _qel_python_status)
  if(_qel_python_status EQUAL 0 AND EXISTS "${_qel_python}")
    set(QEL_PYTHON ${_qel_python})
  else()
    set(QEL_PYTHON ${Python3_EXECUTABLE})
  endif()
endif()
get_filename_component(QEL_PYTHON_DIR ${QEL_PYTHON} DIRECTORY)
set(Python3_EXECUTABLE ${QEL_PYTHON})
function(qel_xsd_generate target)
  cmake_parse_arguments(G "PUBLIC" "SCHEMA;NAME;UNITS" "IMPORT_DIRS" ${ARGN})
  if(NOT G_UNITS)
    set(G_UNITS 1)
  endif()
  set(scope PRIVATE)
  if(G_PUBLIC)
    set(scope PUBLIC)
  endif()
  get_filename_component(schema ${G_SCHEMA} ABSOLUTE)
  if(NOT G_NAME)
    get_filename_component(G_NAME ${schema} NAME_WE)
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(outputs ${out_dir}/${G_NAME}.h ${out_dir}/${G_NAME}.cpp)
  if(G_UNITS GREATER 1)
    math(EXPR last "${G_UNITS} - 1")
    foreach(unit RANGE 1 ${last})
      list(APPEND outputs ${out_dir}/${G_NAME}_${unit}.cpp)
    endforeach()
  endif()
  # One rule per generated file, however many targets use it.
  get_property(done GLOBAL PROPERTY QEL_XSD_GENERATED)
  if(${out_dir}/${G_NAME} IN_LIST done)
    target_sources(${target} PRIVATE ${outputs})
    target_include_directories(${target} ${scope} ${out_dir})
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QEL_XSD_GENERATED ${out_dir}/${G_NAME})
  # An imported schema changes what is generated: depend on every schema
  # beside this one and in the import folders.
  get_filename_component(schema_dir ${schema} DIRECTORY)
  file(GLOB schema_deps ${schema_dir}/*.xsdgen)
  set(imports)
  foreach(dir ${G_IMPORT_DIRS})
    list(APPEND imports --import-dir ${dir})
    file(GLOB more ${dir}/*.xsdgen)
    list(APPEND schema_deps ${more})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${QEL_PYTHON} ${QEL_XSDGEN} ${schema} --out-dir ${out_dir} --name ${G_NAME} --units ${G_UNITS} ${imports}
    DEPENDS ${schema} ${schema_deps} ${QEL_XSDGEN} ${QEL_XSDGEN_STAGES}
    COMMENT "Generating ${G_NAME} from its schema"
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} ${scope} ${out_dir})
endfunction()
