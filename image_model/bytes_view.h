// The bounds-checked view through which every read of an image's file bytes goes, and the
// views of an image's and a section's bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "duz/types.h"

// A bounds-checked view of bytes: the image's mapped file, or a part of it. Offsets and sizes
// taken from the file are untrusted; every test here is free of overflow, and nothing outside
// [Base(), Base() + Size()) is ever handed out.
class ELF_BYTES_VIEW {
  public:
    ELF_BYTES_VIEW() = default;
    ELF_BYTES_VIEW(const UINT8* base, UINT64 size) : base_(base), size_(base ? size : 0) {}

    const UINT8* Base() const { return base_; }
    UINT64 Size() const { return size_; }
    // False for the empty view of no bytes at all (an unmapped image, a section without bytes).
    bool Valid() const { return base_ != nullptr; }

    // [offset, offset + length) lies inside the view.
    bool Contains(UINT64 offset, UINT64 length) const { return offset <= size_ && length <= size_ - offset; }
    // The pointer p and the length bytes after it lie inside the view.
    bool ContainsPointer(const void* p, UINT64 length) const {
        std::optional<UINT64> off = OffsetOf(p);
        return off && Contains(*off, length);
    }
    // Offset of p within the view (p == Base() + Size() counts as inside, at the end).
    std::optional<UINT64> OffsetOf(const void* p) const {
        if (!base_ || !p) return std::nullopt;
        auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base_);
        if (a < b || a - b > size_) return std::nullopt;
        return a - b;
    }

    // The bytes [offset, offset + length), or null when they do not lie inside.
    const UINT8* At(UINT64 offset, UINT64 length) const { return base_ && Contains(offset, length) ? base_ + offset : nullptr; }
    std::optional<std::span<const UINT8>> Span(UINT64 offset, UINT64 length) const {
        if (!base_ || !Contains(offset, length)) return std::nullopt;
        return std::span<const UINT8>(base_ + offset, static_cast<size_t>(length));
    }
    // The part [offset, offset + length) as a view of its own; the empty view when it does not
    // lie inside.
    ELF_BYTES_VIEW Sub(UINT64 offset, UINT64 length) const {
        if (!base_ || !Contains(offset, length)) return ELF_BYTES_VIEW();
        return ELF_BYTES_VIEW(base_ + offset, length);
    }

    // Copies a value of type T from offset (any alignment); false when it does not lie inside.
    template <class T>
    bool Read(UINT64 offset, T* value) const {
        static_assert(std::is_trivially_copyable_v<T>);
        const UINT8* p = At(offset, sizeof(T));
        if (!p) return false;
        std::memcpy(value, p, sizeof(T));
        return true;
    }
    template <class T>
    std::optional<T> Get(UINT64 offset) const {
        T value;
        if (!Read(offset, &value)) return std::nullopt;
        return value;
    }

    // The NUL-terminated text at offset index of the view, the NUL inside the view; nothing
    // when index lies outside or no NUL follows before the view's end.
    std::optional<std::string_view> StringAt(UINT64 index) const {
        if (!base_ || index >= size_) return std::nullopt;
        const void* nul = std::memchr(base_ + index, 0, static_cast<size_t>(size_ - index));
        if (!nul) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(base_ + index),
                                static_cast<const UINT8*>(nul) - (base_ + index));
    }

  private:
    const UINT8* base_ = nullptr;
    UINT64 size_ = 0;
};

// The image's bytes (IMG_start_address, IMG_size_mapped); the empty view once they are unmapped.
ELF_BYTES_VIEW IMG_BytesView(IMG img);
// The file bytes of a section (SEC_data_i, SEC_size_i), checked against the image's bytes; the
// empty view for a section without bytes in the file, and after the image was unmapped.
ELF_BYTES_VIEW SEC_BytesView(SEC sec);
