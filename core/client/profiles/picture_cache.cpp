/*
 * Keeps a map of pictures, a queue of the same keys by insertion age and a running byte total in
 * step.
 */
#include "core/client/profiles/picture_cache.h"

#include <algorithm>

namespace corvane::client::profiles {

const Bytes* PictureCache::find(const Bytes& sha256) const {
  const auto it = pictures_.find(sha256);
  return it == pictures_.end() ? nullptr : &it->second;
}

void PictureCache::put(const Bytes& sha256, Bytes picture) {
  if (picture.size() > max_memory_picture_bytes) return;
  // Taking the old entry out first keeps its bytes from counting twice and makes the key the
  // newest again.
  if (auto it = pictures_.find(sha256); it != pictures_.end()) {
    bytes_ -= it->second.size();
    pictures_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), sha256));
  }
  // The +1 counts the newcomer: with 64 held, one is dropped first.
  while (!order_.empty() && (pictures_.size() + 1 > max_memory_pictures ||
                             bytes_ + picture.size() > max_memory_picture_bytes))
    drop_oldest();
  bytes_ += picture.size();
  pictures_.emplace(sha256, std::move(picture));
  order_.push_back(sha256);
}

void PictureCache::drop_oldest() {
  const auto it = pictures_.find(order_.front());
  bytes_ -= it->second.size();
  pictures_.erase(it);
  order_.pop_front();
}

}  // namespace corvane::client::profiles
