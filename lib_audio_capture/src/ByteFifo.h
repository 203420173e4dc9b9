// A growable byte FIFO. Not locked: its owner guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace soundtap {

class ByteFifo {
public:
    size_t available() const { return data_.size() - head_; }

    void write(const void* bytes, size_t count) {
        if (count == 0) return;
        // Move the unread bytes to the front once the consumed part dominates, so the buffer
        // does not grow without bound while the reader keeps up.
        if (head_ > 0 && head_ >= data_.size() / 2) {
            data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(head_));
            head_ = 0;
        }
        const auto* p = static_cast<const uint8_t*>(bytes);
        data_.insert(data_.end(), p, p + count);
    }

    // Copies up to count bytes from the front into out and removes them; returns how many.
    size_t read(void* out, size_t count) {
        size_t n = std::min(count, available());
        if (n) std::memcpy(out, data_.data() + head_, n);
        head_ += n;
        if (head_ == data_.size()) clear();
        return n;
    }

    void clear() {
        data_.clear();
        head_ = 0;
    }

private:
    std::vector<uint8_t> data_;
    size_t head_ = 0;
};

}  // namespace soundtap
