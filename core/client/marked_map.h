// A sorted map that remembers which of its entries may have changed since the marks were
// last cleared, so the profile saver can tell what it must write again without looking at the
// contents.
//
// Every way to reach an entry for writing marks it: `operator[]`, the non-const `at` and
// `find` (the key asked for), inserting and erasing (the key), and anything that hands out
// mutable access to the whole map (non-const iteration, `lower_bound`, assignment, `clear`,
// `swap`, `raw`) marks everything. Reads through a const map never mark. A mark is therefore
// a promise only in one direction: an unmarked entry has not been reached for writing since
// the marks were cleared; a marked one may well be unchanged.
//
// A copy counts as wholly marked; a map moved from another keeps that one's marks.
//
// A reference or pointer taken into the map stays valid as in `std::map`, but a change made
// through one taken before the marks were cleared is not seen: take it anew after a save.
//
// Threads: plain data, like the client that holds it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

namespace corvane::client {

template <class K, class V>
class MarkedMap {
 public:
  using Map = std::map<K, V>;
  using key_type = K;
  using mapped_type = V;
  using value_type = typename Map::value_type;
  using size_type = typename Map::size_type;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;
  using reference = value_type&;
  using const_reference = const value_type&;

  MarkedMap() = default;
  MarkedMap(std::initializer_list<value_type> init) : map_(init) {}
  MarkedMap(const MarkedMap& other) : map_(other.map_) {}
  // A map moved into a new place (a client moved, with the saver's memory beside it) keeps
  // its marks; the one left behind counts as wholly marked.
  MarkedMap(MarkedMap&& other) noexcept
      : map_(std::move(other.map_)), all_(other.all_), marked_(std::move(other.marked_)) {
    other.mark_all();
  }
  MarkedMap& operator=(const MarkedMap& other) {
    map_ = other.map_;
    mark_all();
    return *this;
  }
  MarkedMap& operator=(MarkedMap&& other) noexcept {
    map_ = std::move(other.map_);
    mark_all();
    return *this;
  }

  // ---- Reading: never marks.
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator cbegin() const { return map_.cbegin(); }
  const_iterator cend() const { return map_.cend(); }
  const_iterator find(const K& key) const { return map_.find(key); }
  const_iterator lower_bound(const K& key) const { return map_.lower_bound(key); }
  const V& at(const K& key) const { return map_.at(key); }
  size_type count(const K& key) const { return map_.count(key); }
  bool contains(const K& key) const { return map_.contains(key); }
  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const Map& view() const { return map_; }
  bool operator==(const MarkedMap& other) const { return map_ == other.map_; }

  // ---- Writing: marks what it reaches.
  V& operator[](const K& key) {
    mark(key);
    return map_[key];
  }
  V& at(const K& key) {
    V& value = map_.at(key);
    mark(key);
    return value;
  }
  iterator find(const K& key) {
    mark(key);
    return map_.find(key);
  }
  // `end()` hands out nothing to write through, so it is left unmarked; iteration starts at
  // `begin()`, which marks the whole map.
  iterator end() { return map_.end(); }
  iterator begin() {
    mark_all();
    return map_.begin();
  }
  iterator lower_bound(const K& key) {
    mark_all();
    return map_.lower_bound(key);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    mark(key);
    return map_.try_emplace(key, std::forward<Args>(args)...);
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    mark(key);
    return map_.insert_or_assign(key, std::forward<M>(value));
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(const K& key, Args&&... args) {
    mark(key);
    return map_.emplace(key, std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(const value_type& entry) {
    mark(entry.first);
    return map_.insert(entry);
  }
  size_type erase(const K& key) {
    mark(key);
    return map_.erase(key);
  }
  iterator erase(iterator it) {
    mark(it->first);
    return map_.erase(it);
  }
  iterator erase(const_iterator it) {
    mark(it->first);
    return map_.erase(it);
  }
  void clear() {
    mark_all();
    map_.clear();
  }
  void swap(MarkedMap& other) {
    map_.swap(other.map_);
    mark_all();
    other.mark_all();
  }
  Map& raw() {
    mark_all();
    return map_;
  }

  // ---- The marks. A new map counts as wholly marked: nothing of it has been written yet.
  bool all_marked() const { return all_; }
  const std::set<K>& marked() const { return marked_; }
  bool any_marked() const { return all_ || !marked_.empty(); }
  void clear_marks() {
    all_ = false;
    marked_.clear();
  }
  void mark_all() {
    all_ = true;
    marked_.clear();
  }

 private:
  void mark(const K& key) {
    if (!all_) marked_.insert(key);
  }

  Map map_;
  bool all_ = true;
  std::set<K> marked_;
};

}  // namespace corvane::client
