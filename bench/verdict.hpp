#pragma once
// A goal's verdict as the benches print it: a goal judged on nothing measured says so instead of "ok".

#include <cstddef>

inline const char* verdict(std::size_t measured, bool met, const char* missed = "OVER GOAL") {
  if (measured == 0) return "NOT MEASURED (nothing timed)";
  return met ? "ok" : missed;
}
