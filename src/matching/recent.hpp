// The last few results of a pure function of text, for one thread. The scan
// reads the files of a folder one after the other, and their paths repeat
// the same folder names: those are read once per run of neighbours.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velta {

template <class Value, std::size_t N>
class RecentResults {
  public:
    // The value kept for `key`, or null.
    const Value* find(std::string_view key) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (values_[i] && keys_[i] == key)
                return &*values_[i];
        }
        return nullptr;
    }
    // Keeps `value` for `key` in place of the oldest entry.
    void put(std::string_view key, Value value) {
        keys_[next_].assign(key);
        values_[next_] = std::move(value);
        next_ = (next_ + 1) % N;
    }

  private:
    std::array<std::string, N> keys_;
    std::array<std::optional<Value>, N> values_;
    std::size_t next_ = 0;
};

// fn(), or the value this thread kept for `key` from an earlier call; `cache`
// is a thread_local RecentResults of that one function.
template <class Value, std::size_t N, class Fn>
Value recent_or(RecentResults<Value, N>& cache, std::string_view key, Fn&& fn) {
    if (const Value* kept = cache.find(key))
        return *kept;
    Value value = fn();
    cache.put(key, value);
    return value;
}

}  // namespace velta
