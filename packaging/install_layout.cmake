# Lays out an installation, for `cmake --install` and cpack (packaging/CMakeLists.txt sets the ORV_*
# lists). A prefix whose last folders are usr or usr/local (/usr, /usr/local, or the usr of a DESTDIR
# or a package's staging folder) gets the system's folders; any other prefix a portable folder, the
# layout the self-update replaces in place: the programs with res/ beside them.
#
#   system:   bin/orv-studio, orv-maintain-cli, orv-sim     portable:  orv-studio, orv-maintain-cli, orv-sim
#             share/orv-studio/res/ (CiA402.eds, fonts/)               res/ (CiA402.eds, fonts/)
#             lib/orv-studio/libvcan-preload.so                        lib/libvcan-preload.so
#             share/applications/orv-studio.desktop, the icon, share/man/man1/*.1
set(_prefix "${CMAKE_INSTALL_PREFIX}")
set(_layout "${ORV_INSTALL_LAYOUT}")
if(NOT _layout MATCHES "^(portable|system)$")
  if(_prefix MATCHES "(^|/)usr(/local)?/*$")
    set(_layout system)
  else()
    set(_layout portable)
  endif()
endif()
if(_layout STREQUAL "system")
  set(_bin "${_prefix}/bin")
  set(_res "${_prefix}/share/orv-studio/res")
  set(_lib "${_prefix}/lib/orv-studio")
else()
  set(_bin "${_prefix}")
  set(_res "${_prefix}/res")
  set(_lib "${_prefix}/lib")
endif()
message(STATUS "ORV Studio: ${_layout} layout under ${_prefix}")

file(INSTALL DESTINATION "${_bin}" TYPE EXECUTABLE FILES ${ORV_PROGRAMS})
file(INSTALL DESTINATION "${_lib}" TYPE SHARED_LIBRARY FILES ${ORV_LIBRARIES})
file(INSTALL DESTINATION "${_res}" TYPE FILE FILES ${ORV_RESOURCES})
if(ORV_ICON_FONTS)
  file(INSTALL DESTINATION "${_res}/fonts" TYPE FILE FILES ${ORV_ICON_FONTS})
endif()
if(CMAKE_INSTALL_DO_STRIP AND CMAKE_STRIP)
  foreach(_p IN LISTS ORV_PROGRAMS)
    get_filename_component(_name "${_p}" NAME)
    execute_process(COMMAND "${CMAKE_STRIP}" "$ENV{DESTDIR}${_bin}/${_name}")
  endforeach()
endif()
if(_layout STREQUAL "system")
  file(INSTALL DESTINATION "${_prefix}/share/applications" TYPE FILE FILES "${ORV_DESKTOP_ENTRY}")
  file(INSTALL DESTINATION "${_prefix}/share/icons/hicolor/256x256/apps" TYPE FILE FILES "${ORV_ICON}")
  if(ORV_MAN_PAGES)
    file(INSTALL DESTINATION "${_prefix}/share/man/man1" TYPE FILE FILES ${ORV_MAN_PAGES})
  endif()
endif()
