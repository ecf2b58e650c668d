#pragma once
// The oscilloscope state held by App, as far as the shell touches it: the axis titles that follow
// the language. The scope module brings channels, the plot and its messages.

#include <cstdint>
#include <string>

namespace scope {

struct Scope {
  std::string x_title;
  std::string y_title;
  bool running = false;

  /// A fresh scope with its axis titles in the current language.
  static Scope create();
  /// Re-reads the axis titles in the current language.
  void relabel_axes();
};

}  // namespace scope
