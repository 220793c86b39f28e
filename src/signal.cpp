#include "signal.hpp"

#include <openssl/rand.h>
#include <velta_base/hex.hpp>

#include <array>
#include <functional>
#include <random>
#include <utility>

namespace velta {

namespace {

std::string make_epoch() {
    std::array<unsigned char, 4> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The epoch only tells server runs apart; it is no secret.
        std::random_device device;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(device() & 0xffU);
    }
    return hex_encode(bytes);
}

}  // namespace

ChangeSignal::ChangeSignal() : epoch_(make_epoch()) {}

ChangeSignal::~ChangeSignal() = default;

void ChangeSignal::bump() {
    // The counter moves on before the wake takes the list's lock, and a wait
    // reads it under that lock before listing itself: no wait sleeps through
    // the bump.
    counter_.fetch_add(1);
    waiters_.wake_all();
}

void ChangeSignal::bump_closing() {
    closing_.store(true);
    bump();
}

bool ChangeSignal::closing() const {
    return closing_.load();
}

std::string ChangeSignal::token() const {
    return token_at(counter_.load());
}

std::string ChangeSignal::token_at(std::uint64_t counter) const {
    return epoch_ + "." + std::to_string(counter);
}

std::size_t ChangeSignal::waiters() const {
    return waiters_.size();
}

Task<std::string> ChangeSignal::wait(std::string_view seen, std::chrono::milliseconds timeout) {
    return wait_for_change(std::string(seen), timeout);
}

Task<std::string> ChangeSignal::wait_for_change(std::string seen,
                                                std::chrono::milliseconds timeout) {
    const std::uint64_t seen_counter = counter_.load();
    if (timeout <= std::chrono::milliseconds::zero() || closing_.load() ||
        token_at(seen_counter) != seen) {
        co_return token();
    }
    std::function<bool()> moved_on = [this, seen_counter] {
        return counter_.load() != seen_counter || closing_.load();
    };
    co_await waiters_.wait(std::move(moved_on), timeout);
    co_return token();
}

}  // namespace velta
