// Handles given to the kernel, by number. Requests hold a handle while they
// use it, so a release on another thread never frees it under them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace cofrix::fs {

template <typename T>
class HandleTable {
 public:
  uint64_t add(std::shared_ptr<T> handle) {
    std::lock_guard lock(mu_);
    uint64_t id = ++last_;
    handles_.emplace(id, std::move(handle));
    return id;
  }
  std::shared_ptr<T> get(uint64_t id) const {
    std::lock_guard lock(mu_);
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> take(uint64_t id) {
    std::lock_guard lock(mu_);
    auto node = handles_.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  }
  // A snapshot, so that no handle's own lock is taken under the table's.
  std::vector<std::shared_ptr<T>> all() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(handles_.size());
    for (const auto& [id, handle] : handles_) out.push_back(handle);
    return out;
  }
  template <typename Pred>
  std::shared_ptr<T> find(Pred pred) const {
    std::lock_guard lock(mu_);
    for (const auto& [id, handle] : handles_)
      if (pred(*handle)) return handle;
    return nullptr;
  }
  std::vector<std::shared_ptr<T>> takeAll() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<T>> out;
    for (auto& [id, handle] : handles_) out.push_back(std::move(handle));
    handles_.clear();
    return out;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return handles_.size();
  }

 private:
  mutable std::mutex mu_;
  uint64_t last_ = 0;
  std::map<uint64_t, std::shared_ptr<T>> handles_;
};

}  // namespace cofrix::fs
