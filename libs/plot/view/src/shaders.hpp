#pragma once
// The plot's GLSL 330 programs, compiled into the library as text.

namespace plot::shaders {

struct Source {
  const char* name;  ///< debug label
  const char* vertex;
  const char* fragment;
};

extern const Source kLine, kLineBuffer, kMarkers, kFill, kSelection, kComposite, kGrid, kPickMarkers;

}  // namespace plot::shaders
