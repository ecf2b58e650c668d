#pragma once
// A vector borrowed for one scope from its thread's spares. The bus delivers on the sending thread
// and a callback may send in turn, so each nesting level takes a vector of its own; once grown,
// they cost no allocation per frame.

#include <utility>
#include <vector>

namespace sim {

template <class T>
class Scratch {
 public:
  Scratch() {
    auto& spares = pool();
    if (!spares.empty()) {
      v_ = std::move(spares.back());
      spares.pop_back();
    }
  }
  ~Scratch() {
    v_.clear();  // nothing borrowed outlives the scope (callbacks held by the bus, say)
    pool().push_back(std::move(v_));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::vector<T>& operator*() { return v_; }
  std::vector<T>* operator->() { return &v_; }

 private:
  static std::vector<std::vector<T>>& pool() {
    thread_local std::vector<std::vector<T>> spares;
    return spares;
  }
  std::vector<T> v_;
};

}  // namespace sim
