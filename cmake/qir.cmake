# Declarative helpers: a folder's library is every *.cpp under it except
# tests (*_test.cpp), fuzz targets (*_fuzz.cpp), program entries (main.cpp)
# and the EXCLUDE list (sources another target of the folder builds); its
# tests are one GoogleTest binary registered test by test with CTest.

set(QIR_TEST_ENV "QIR_SOURCE_DIR=${CMAKE_SOURCE_DIR};QIR_BINARY_DIR=${CMAKE_BINARY_DIR}")

function(qir_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${ARG_EXCLUDE})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # Nothing built here yet: keep the name so dependants link unchanged.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests AND GTest_FOUND)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Data and peer scripts are found without the test environment too.
    target_compile_definitions(${name}_tests PRIVATE QIR_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "${QIR_TEST_ENV}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# A program from main.cpp in the current folder.
function(qir_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
