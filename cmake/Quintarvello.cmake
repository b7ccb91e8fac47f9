# Build helpers shared by every folder.

set(QV_WARNINGS -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wno-unused-parameter -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
# CI builds (make with CI=true) turn every warning of our code into an error.
option(QV_WERROR "Treat warnings in our code as errors" OFF)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()

if(QV_SANITIZE STREQUAL "address")
  set(QV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(QV_SANITIZE STREQUAL "thread")
  set(QV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
else()
  set(QV_SAN_FLAGS)
endif()
# libFuzzer targets (tests/fuzz): clang only; every library gets the fuzzer's coverage instrumentation.
option(QV_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(QV_FUZZ)
  list(APPEND QV_SAN_FLAGS -fsanitize=fuzzer-no-link)
endif()
add_compile_options(${QV_SAN_FLAGS})
add_link_options(${QV_SAN_FLAGS})

if(QV_PLATFORM STREQUAL "host")
  add_compile_definitions(QV_PLATFORM_HOST=1)
else()
  add_compile_definitions(QV_PLATFORM_TARGET=1)
endif()

function(qv_add_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Kernel variants for AVX2 with FMA live in files named *_avx2.cpp: built with those instructions on x86-64 (the
# kernel is chosen at run time when the processor has them), empty on other processors. They fuse a multiply-add
# only where the kernel asks for it, so that the rest computes what the plain form computes.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QV_AVX2_FLAGS -mavx2 -mfma -ffp-contract=off)
endif()
function(qv_avx2_sources)
  foreach(src ${ARGN})
    if(src MATCHES "_avx2\\.cpp$" AND QV_AVX2_FLAGS)
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${QV_AVX2_FLAGS}")
    endif()
  endforeach()
endfunction()

# qv_folder_library(<target> SOURCES_DIR <dir> [DEPS ...])
# One static library per source folder; the sources are the folder's own *.cpp files.
function(qv_folder_library target)
  cmake_parse_arguments(ARG "" "SOURCES_DIR" "DEPS;EXTRA_SOURCES;INCLUDE_DIRS;EXCLUDE" ${ARGN})
  if(NOT ARG_SOURCES_DIR)
    set(ARG_SOURCES_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_SOURCES_DIR}/*.cpp ${ARG_SOURCES_DIR}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  list(APPEND srcs ${ARG_EXTRA_SOURCES})
  # Our own headers are included by their folder ("zuro/Node.h"); a stand-in under platform/ is included by its
  # own name, as the real library would be.
  string(FIND "${ARG_SOURCES_DIR}" "${PROJECT_SOURCE_DIR}/platform" _under_platform)
  if(_under_platform EQUAL 0)
    set(_inc ${ARG_SOURCES_DIR})
  else()
    set(_inc ${PROJECT_SOURCE_DIR})
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_ALL_LIBRARIES ${target})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${_inc} ${ARG_INCLUDE_DIRS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_options(${target} PRIVATE ${QV_WARNINGS})
    qv_avx2_sources(${srcs})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${_inc} ${ARG_INCLUDE_DIRS})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The test programs that are built by default and registered with CTest, by their qv_test_folder name; empty
# means all. The others stay defined (and buildable by name) but are neither built by default nor run: the
# cross builds for the unit's CPU pick the numerical and porting tests this way.
set(QV_TEST_FOLDERS "" CACHE STRING "Test programs to build and run (qv_test_folder names, space or ; separated)")

# Each test program is also run whole, all its tests in one process, in an order of its own each run. CTest runs
# every test alone, which hides a test that holds only after, or only without, another (a global, a counter, a thread
# left behind); a new order each run finds, over the runs, what one fixed order would and more, at the cost of one
# run. Not in the sanitizer builds (the normal build's run is the guard) nor on the unit's CPU.
option(QV_WHOLE_RUNS "Also run each test program whole, shuffled (<program>.WholeShuffled)" ON)

# qv_test_folder(<name> DEPS ...): every *_test.cpp of the current folder in one test program.
function(qv_test_folder name)
  # SERIAL: the folder's tests run alone (they drive a real process through wall-clock gestures, which other tests
  # running beside them on a busy machine would stretch).
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} qv_testsupport GTest::gtest GTest::gmock)
  target_compile_options(test_${name} PRIVATE ${QV_WARNINGS})
  string(REPLACE " " ";" _chosen "${QV_TEST_FOLDERS}")
  if(_chosen AND NOT name IN_LIST _chosen)
    set_target_properties(test_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(_serial)
  if(ARG_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(test_${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" LABELS ${name} ${_serial})
  if(QV_WHOLE_RUNS AND QV_SANITIZE STREQUAL "none" AND NOT CMAKE_CROSSCOMPILING)
    # The shuffled order's seed is the run's first line ("Randomizing tests' orders with a seed of N");
    # GTEST_RANDOM_SEED=N runs that order again. Started first (COST): the longest runs, so that they end with the
    # others.
    add_test(NAME test_${name}.WholeShuffled COMMAND test_${name} --gtest_shuffle
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(test_${name}.WholeShuffled PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                         LABELS "${name};whole" COST 1000 TIMEOUT 1800 ${_serial})
  endif()
endfunction()
