#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <string_view>

// A copy of `text` in a heap block of exactly its size, so that AddressSanitizer reports any read
// past its end.
struct ExactBuffer {
    explicit ExactBuffer(std::string_view text)
        : bytes(new char[text.size() == 0 ? 1 : text.size()]), size(text.size()) {
        std::memcpy(bytes.get(), text.data(), text.size());
    }

    std::string_view view() const { return {bytes.get(), size}; }
    std::span<char> span() { return {bytes.get(), size}; }

    std::unique_ptr<char[]> bytes;
    std::size_t size;
};
