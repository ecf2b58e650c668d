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

# Precompiled headers for the heavy headers that seldom change. ccache caches no unit built with one
# unless its sloppiness allows it (pch_defines,time_macros), so with ccache as the launcher they are
# off unless asked for: a fresh build gains from them, a cached one would lose its hits.
set(_orv_pch_default ON)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(_orv_pch_default OFF)
endif()
option(ORV_PCH "Precompiled headers for Asio, Qt and the standard library in the studio's targets" ${_orv_pch_default})

# orv_precompile(TARGET HEADER...): HEADER... precompiled for TARGET's own units when ORV_PCH is on.
function(orv_precompile target)
  if(ORV_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# orv_tests(TARGET [LIBS ...] [ENV ...] [LABELS ...] [SERIAL stem ...]): one test program per
# tests/*_test.cpp, linked with TARGET, GoogleTest and LIBS; ctest learns each case. The programs
# named in SERIAL run alone (they need the keyboard focus of the shared X server).
function(orv_tests target)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS;ENV;LABELS;SERIAL" ${ARGN})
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
    gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endforeach()
endfunction()
