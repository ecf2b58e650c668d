/*
 * Pairs sit in a vector that gives the order, while a hash index maps each key to its vector place
 * for lookups. Insertion, erasure and clearing update both, so that items_[index_[k]].first == k
 * holds for each key k.
 */
#pragma once
// An insertion-ordered map: iteration follows first insertion, replacing a value keeps its place.

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plot {

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;

  /// Inserts or replaces; a replaced value keeps its position.
  void insert_or_assign(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      items_[it->second].second = std::move(value);
      return;
    }
    // The size before the append is the new pair's place.
    index_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
  }
  /// Removes the key; false when it was absent.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t at = it->second;
    index_.erase(it);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    // Later pairs have moved down one: erasing place 1 of 4 renumbers old places 2 and 3 as 1 and
    // 2, so the cost is linear.
    for (std::size_t i = at; i < items_.size(); ++i) index_[items_[i].first] = i;
    return true;
  }
  // The pointer goes into the vector; a later insertion or erasure can invalidate it.
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const K& key) const { return index_.contains(key); }
  void clear() {
    items_.clear();
    index_.clear();
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  // Callers may change values here but not keys, which index_ would not follow.
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  const std::vector<value_type>& items() const { return items_; }

  // Order counts: the same pairs inserted in another order compare unequal.
  bool operator==(const OrderedMap& o) const { return items_ == o.items_; }

 private:
  std::vector<value_type> items_;
  std::unordered_map<K, std::size_t, Hash> index_;
};

}  // namespace plot
