// A list that remembers which of its items may have changed since the marks were last
// cleared, so the profile saver rewrites only the stored segments of a long chat history that
// hold a changed message, instead of the whole history.
//
// Two kinds of mark: single items reached for writing (the non-const `operator[]`, `at`,
// `front` and `back`), and a point from which every item counts as changed (`from()`),
// moved down by anything that adds, removes or reorders items: appending marks only the new
// item's place, inserting marks from that place on, and anything that hands out the
// whole list for writing (non-const iteration, `raw`, `clear`, assignment) marks all of it. A
// list made by copying or moving counts as wholly marked too: the saver can't know that it
// holds what it last wrote. Reads through a const list never mark.
//
// As with `MarkedMap`, a mark is a promise in one direction only: an unmarked item has not been
// reached for writing since the marks were cleared. A reference taken before the marks were
// cleared and written through afterwards is not seen: take it anew after a save.
//
// Threads: plain data, like the client that holds it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

namespace corvane::client {

template <class T>
class MarkedList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;
  using reference = T&;
  using const_reference = const T&;

  MarkedList() = default;
  MarkedList(std::initializer_list<T> init) : items_(init) {}
  MarkedList(std::vector<T> items) : items_(std::move(items)) {}  // NOLINT: a list is its items
  template <class It>
  MarkedList(It first, It last) : items_(first, last) {}
  MarkedList(const MarkedList& other) : items_(other.items_) {}
  MarkedList(MarkedList&& other) noexcept : items_(std::move(other.items_)) { other.mark_all(); }
  MarkedList& operator=(const MarkedList& other) {
    items_ = other.items_;
    mark_all();
    return *this;
  }
  MarkedList& operator=(MarkedList&& other) noexcept {
    items_ = std::move(other.items_);
    mark_all();
    other.mark_all();
    return *this;
  }
  MarkedList& operator=(std::initializer_list<T> init) {
    items_ = init;
    mark_all();
    return *this;
  }

  // ---- Reading: never marks.
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator cbegin() const { return items_.cbegin(); }
  const_iterator cend() const { return items_.cend(); }
  auto rbegin() const { return items_.rbegin(); }
  auto rend() const { return items_.rend(); }
  const T& operator[](size_type i) const { return items_[i]; }
  const T& at(size_type i) const { return items_.at(i); }
  const T& front() const { return items_.front(); }
  const T& back() const { return items_.back(); }
  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<T>& view() const { return items_; }
  operator const std::vector<T>&() const { return items_; }  // NOLINT: read as a vector
  bool operator==(const MarkedList& other) const { return items_ == other.items_; }

  // ---- Writing: marks what it reaches.
  T& operator[](size_type i) {
    mark(i);
    return items_[i];
  }
  T& at(size_type i) {
    T& item = items_.at(i);
    mark(i);
    return item;
  }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[items_.size() - 1]; }
  void push_back(const T& item) {
    lower(items_.size());
    items_.push_back(item);
  }
  void push_back(T&& item) {
    lower(items_.size());
    items_.push_back(std::move(item));
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    lower(items_.size());
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator insert(const_iterator at, Args&&... args) {
    lower(static_cast<size_type>(at - items_.cbegin()));
    return items_.insert(at, std::forward<Args>(args)...);
  }
  // Everything from `i` on moves, so it all counts as changed.
  void erase(size_type i) {
    lower(i);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void clear() {
    mark_all();
    items_.clear();
  }
  // `end()` hands out nothing to write through; iteration starts at `begin()`, which marks
  // the whole list.
  iterator begin() {
    mark_all();
    return items_.begin();
  }
  iterator end() { return items_.end(); }
  std::vector<T>& raw() {
    mark_all();
    return items_;
  }

  // ---- The marks. A new list counts as wholly marked: nothing of it has been written yet.
  // Every item at or past `from()` may have changed, and so may every item in `touched()`.
  size_type from() const { return from_; }
  const std::set<size_type>& touched() const { return touched_; }
  bool any_marked() const { return from_ < items_.size() || !touched_.empty(); }
  void clear_marks() {
    from_ = items_.size();
    touched_.clear();
  }
  void mark_all() {
    from_ = 0;
    touched_.clear();
  }

 private:
  void mark(size_type i) {
    if (i < from_) touched_.insert(i);
  }
  void lower(size_type i) {
    if (i >= from_) return;
    from_ = i;
    touched_.erase(touched_.lower_bound(i), touched_.end());
  }

  std::vector<T> items_;
  size_type from_ = 0;
  std::set<size_type> touched_;
};

}  // namespace corvane::client
