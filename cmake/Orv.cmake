# Helpers shared by every library and program.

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
endfunction()

# orv_tests(TARGET [LIBS ...] [ENV ...] [LABELS ...] [SERIAL stem ...] [OWN_X stem ...]): one test
# program per tests/*_test.cpp, linked with TARGET, GoogleTest and LIBS; ctest learns each case. The
# programs named in SERIAL run alone (they need the keyboard focus of the shared X server); each case
# of those named in OWN_X runs on an Xvfb of its own (scripts/own-x.sh), beside the others.
function(orv_tests target)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS;ENV;LABELS;SERIAL;OWN_X" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(_t IN LISTS _tests)
    get_filename_component(_stem ${_t} NAME_WE)
    set(_exe ${target}-${_stem})
    add_executable(${_exe} ${_t})
    target_link_libraries(${_exe} PRIVATE ${target} ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${_exe} PRIVATE ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               ORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(_props "")
    if(ARG_ENV)
      list(APPEND _props ENVIRONMENT "${ARG_ENV}")
    endif()
    if(ARG_LABELS)
      list(APPEND _props LABELS "${ARG_LABELS}")
    endif()
    if(_stem IN_LIST ARG_SERIAL)
      list(APPEND _props RUN_SERIAL TRUE)
    endif()
    if(_stem IN_LIST ARG_OWN_X)
      # The launcher gtest_discover_tests puts before the program, for the listing and every case.
      set_target_properties(${_exe} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/own-x.sh)
    endif()
    gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endforeach()
endfunction()
