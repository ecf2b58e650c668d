# Helpers shared by every library and program.

# gold (part of binutils) links a test program in about a third of the CPU time of ld.bfd.
include(CheckLinkerFlag)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  check_linker_flag(CXX -fuse-ld=gold ORV_HAS_GOLD)
  if(ORV_HAS_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# orv_library(NAME [QT]): a static library from include/ and every src/**/*.cpp|*.c.
function(orv_library name)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  orv_unity(${name})
endfunction()

# Precompiled headers for the heavy headers that seldom change (-DORV_PCH=ON). Off by default: ccache
# caches no unit built with one unless its sloppiness allows it (pch_defines,time_macros), and not
# every unit has been built with them yet.
option(ORV_PCH "Precompiled headers for Asio and the standard library in the studio's libraries" OFF)

# orv_precompile(TARGET HEADER...): HEADER... precompiled for TARGET's own units when ORV_PCH is on.
function(orv_precompile target)
  if(ORV_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Unity builds (-DORV_UNITY=ON) for the studio's libraries and the test programs that ask for one: a
# studio unit spends most of its time instantiating what app.hpp (and GoogleTest) hold, once per
# unit, and eight files in one unit pay it once. On by default for a build without a compiler launcher (a fresh clone, CI), where
# every unit is compiled; off with one (ccache), where a changed file should recompile alone.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(_orv_unity_default OFF)
else()
  set(_orv_unity_default ON)
endif()
option(ORV_UNITY "Unity builds for the studio's libraries and the test programs that ask for one" ${_orv_unity_default})

# orv_unity(TARGET...): eight files per unit when ORV_UNITY is on. The unit #includes its files, so g++
# takes them for headers and warns of a class built on a type of the file's anonymous namespace,
# which only a header shared between units would make a fault.
function(orv_unity)
  if(ORV_UNITY)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")  # clang has no such warning
      foreach(_t IN LISTS ARGN)
        target_compile_options(${_t} PRIVATE -Wno-subobject-linkage)
      endforeach()
    endif()
  endif()
endfunction()

# The test programs' own units at a lower level than the libraries they test: most of their compile
# time goes into optimising GoogleTest's and the fixtures' templates, code that runs a few times.
set(ORV_TEST_OPTIMIZE "-Og" CACHE STRING "Optimisation of the test programs' own units in optimised builds")

# orv_unity_apart(FILE...): FILE... (of this folder) compiled alone in a unity build: a file-scope name
# that another file of its unit defines too, or a header that clashes with another file's.
function(orv_unity_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# orv_tests(TARGET [DIR dir] [LIBS ...] [ENV ...] [LABELS ...] [SERIAL stem ...] [ONE_PROGRAM]
#           [ALONE stem ...] [OWN_X stem ...] [UNITY [APART stem ...]]): the tests in dir/*_test.cpp (default tests/), linked with TARGET,
# GoogleTest and LIBS; ctest learns each case. Without ONE_PROGRAM each file is a program of its
# own, TARGET-stem. With it the files make one program, linked once: TARGET-tests, or
# TARGET-<dir name>-tests for a DIR of another name; the files named in SERIAL make a second one
# (…-serial-tests) and those in OWN_X a third (…-own-x-tests). The files named in ALONE keep a
# program of their own: one that sets a process-wide state (a test environment), or that other rules
# name. The cases of the files named in SERIAL run alone (they need the keyboard focus of the shared
# X server); each case of those named in OWN_X runs on an Xvfb of its own (scripts/own-x.sh), beside
# the others. With UNITY and ORV_UNITY those programs are unity builds; the files named in APART (a
# file-wide `using` that would reach the files after it in the unit) are compiled on their own.
function(orv_tests target)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ONE_PROGRAM;UNITY" "DIR" "LIBS;ENV;LABELS;SERIAL;ALONE;OWN_X;APART" ${ARGN})
  set(_base ${target})
  if(ARG_DIR)
    get_filename_component(_dir_name ${ARG_DIR} NAME)
    if(NOT _dir_name STREQUAL "tests")
      set(_base ${target}-${_dir_name})
    endif()
  else()
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  set(_props "")
  if(ARG_ENV)
    list(APPEND _props ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_LABELS)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  set(_serial_props ${_props} RUN_SERIAL TRUE)
  file(GLOB _tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  set(_together "")
  set(_serial "")
  set(_own_x "")
  foreach(_t IN LISTS _tests)
    get_filename_component(_stem ${_t} NAME_WE)
    if(ARG_ONE_PROGRAM AND NOT _stem IN_LIST ARG_ALONE)
      if(_stem IN_LIST ARG_SERIAL)
        list(APPEND _serial ${_t})
      elseif(_stem IN_LIST ARG_OWN_X)
        list(APPEND _own_x ${_t})
      else()
        list(APPEND _together ${_t})
      endif()
      continue()
    endif()
    set(_own ${_props})
    if(_stem IN_LIST ARG_SERIAL)
      set(_own ${_serial_props})
    endif()
    set(_is_own_x OFF)
    if(_stem IN_LIST ARG_OWN_X)
      set(_is_own_x ON)
    endif()
    _orv_test_program(${target}-${_stem} ${target} "${_t}" "${ARG_LIBS}" "${_own}" ${_is_own_x})
  endforeach()
  foreach(_kind together serial own_x)
    if(NOT _${_kind})
      continue()
    endif()
    if(_kind STREQUAL "together")
      set(_exe ${_base}-tests)
      _orv_test_program(${_exe} ${target} "${_together}" "${ARG_LIBS}" "${_props}" OFF)
    elseif(_kind STREQUAL "serial")
      set(_exe ${_base}-serial-tests)
      _orv_test_program(${_exe} ${target} "${_serial}" "${ARG_LIBS}" "${_serial_props}" OFF)
    else()
      set(_exe ${_base}-own-x-tests)
      _orv_test_program(${_exe} ${target} "${_own_x}" "${ARG_LIBS}" "${_props}" ON)
    endif()
    if(ARG_UNITY AND ORV_UNITY)
      orv_unity(${_exe})
      foreach(_stem IN LISTS ARG_APART)
        set_source_files_properties(${ARG_DIR}/${_stem}.cpp TARGET_DIRECTORY ${_exe}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
  endforeach()
endfunction()

function(_orv_test_program exe target sources libs props own_x)
  add_executable(${exe} ${sources})
  if(own_x)
    # The launcher gtest_discover_tests puts before the program, for the listing and every case;
    # it reads the property when called, so it is set first.
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/own-x.sh)
  endif()
  target_link_libraries(${exe} PRIVATE ${target} ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ORV_TEST_OPTIMIZE)
    target_compile_options(${exe} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${ORV_TEST_OPTIMIZE}>)
  endif()
  target_compile_definitions(${exe} PRIVATE ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
