# Fails when a file under SRC sends to a node without the studio's one door: no SDO request, frame
# or NMT command leaves by the link but from drive/drive_door.cpp (which logs each in the node's
# channel), the graph engine's stream thread and the link's own implementation.
#   cmake -DSRC=<dir> -P one_door.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT SRC)
  message(FATAL_ERROR "one_door.cmake: SRC is not set")
endif()
set(_allowed drive/drive_door.cpp graph_engine/engine.cpp serial_bus_link.hpp serial/serial_link.cpp
    serial/serial_link.hpp bus_link.hpp)
file(GLOB_RECURSE _files "${SRC}/*.cpp" "${SRC}/*.hpp")
set(_bad "")
foreach(_f IN LISTS _files)
  file(RELATIVE_PATH _rel "${SRC}" "${_f}")
  if(_rel IN_LIST _allowed)
    continue()
  endif()
  file(STRINGS "${_f}" _lines REGEX "[.>](sdo_write|sdo_read|send_can|send_can_batch|send_nmt)\\(")
  foreach(_l IN LISTS _lines)
    string(STRIP "${_l}" _l)
    string(APPEND _bad "\n  ${_rel}: ${_l}")
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "Sends to a node outside drive/drive_door.cpp (use App::send_sdo_write, send_sdo_read, "
                      "send_rpdo_frame, send_nmt_frame or send_lss_frame):${_bad}")
endif()
