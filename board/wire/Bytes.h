// Multi-byte fields of X packets in either byte order.
//
// A packet travels in the byte order its client announced at connection
// setup (`big` below: most significant byte first).  Fields are named by
// a Field, which carries the offset and the width of one member of a
// protocol structure (Layout.h makes them from the structures of the X
// headers); packets are read and written through these accessors, never
// by casting bytes to those structures.
//
// Reader never looks past the span it was given: a field outside it reads
// as zero, so code that checked the length first never sees that case and
// code that did not cannot read out of bounds.  Writer builds a packet of
// a given size; writing outside it throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelboard::wire {

inline uint16_t get16(const uint8_t *p, bool big) {
    return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
inline uint32_t get32(const uint8_t *p, bool big) {
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline void put16(uint8_t *p, uint16_t v, bool big) {
    if (big) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
    else { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
}
inline void put32(uint8_t *p, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
}
// Lengths in a packet are padded to whole 4-byte units.
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

// One field of a packet: its offset and, as T, its width and signedness.
template <typename T>
struct Field {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4);
    using Type = T;
    size_t offset;
    // The same field of a structure that starts `base` bytes in.
    constexpr Field at(size_t base) const { return Field{base + offset}; }
    // The end of the field, for length checks.
    constexpr size_t end() const { return offset + sizeof(T); }
};

// The integer type of a wire field of `Member`'s size and signedness.
template <typename Member>
using FieldType = std::conditional_t<
    sizeof(Member) == 1, std::conditional_t<std::is_signed_v<Member>, int8_t, uint8_t>,
    std::conditional_t<sizeof(Member) == 2,
                       std::conditional_t<std::is_signed_v<Member>, int16_t, uint16_t>,
                       std::conditional_t<std::is_signed_v<Member>, int32_t, uint32_t>>>;

// A field at a raw pointer, for code that has checked the packet's size.
template <typename T>
T get(const uint8_t *packet, Field<T> f, bool big) {
    const uint8_t *p = packet + f.offset;
    if constexpr (sizeof(T) == 1) return static_cast<T>(p[0]);
    else if constexpr (sizeof(T) == 2) return static_cast<T>(get16(p, big));
    else return static_cast<T>(get32(p, big));
}
template <typename T>
void set(uint8_t *packet, Field<T> f, std::type_identity_t<T> v, bool big) {
    uint8_t *p = packet + f.offset;
    if constexpr (sizeof(T) == 1) p[0] = static_cast<uint8_t>(v);
    else if constexpr (sizeof(T) == 2) put16(p, static_cast<uint16_t>(v), big);
    else put32(p, static_cast<uint32_t>(v), big);
}

class Reader {
public:
    Reader(std::span<const uint8_t> bytes, bool big) : bytes_(bytes), big_(big) {}

    size_t size() const { return bytes_.size(); }
    bool bigEndian() const { return big_; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    bool has(size_t offset, size_t count) const {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }
    template <typename T>
    bool has(Field<T> f) const { return has(f.offset, sizeof(T)); }

    // The field, or zero when it lies outside the span.
    template <typename T>
    T operator[](Field<T> f) const { return has(f) ? get(bytes_.data(), f, big_) : T(0); }

    // At a byte position, for lists after a fixed part and for tests that
    // state the protocol's positions themselves; fields of a layout go
    // through operator[].
    uint8_t u8(size_t offset) const { return (*this)[Field<uint8_t>{offset}]; }
    uint16_t u16(size_t offset) const { return (*this)[Field<uint16_t>{offset}]; }
    int16_t i16(size_t offset) const { return (*this)[Field<int16_t>{offset}]; }
    uint32_t u32(size_t offset) const { return (*this)[Field<uint32_t>{offset}]; }
    int32_t i32(size_t offset) const { return (*this)[Field<int32_t>{offset}]; }
    uint32_t word(size_t offset) const { return u32(offset); }
    // The bytes from `offset` on (empty past the end).
    std::span<const uint8_t> tail(size_t offset) const {
        return offset <= bytes_.size() ? bytes_.subspan(offset) : std::span<const uint8_t>{};
    }

private:
    std::span<const uint8_t> bytes_;
    bool big_;
};

// Builds a packet of a fixed size, zero-filled, in the given byte order.
class Writer {
public:
    Writer(size_t size, bool big) : packet_(size, 0), big_(big) {}

    size_t size() const { return packet_.size(); }
    bool bigEndian() const { return big_; }

    template <typename T>
    Writer &set(Field<T> f, std::type_identity_t<T> v) {
        check(f.offset, sizeof(T));
        wire::set(packet_.data(), f, v, big_);
        return *this;
    }
    // At a byte position, as Reader's.
    Writer &u8(size_t offset, uint8_t v) { return set(Field<uint8_t>{offset}, v); }
    Writer &u16(size_t offset, uint16_t v) { return set(Field<uint16_t>{offset}, v); }
    Writer &u32(size_t offset, uint32_t v) { return set(Field<uint32_t>{offset}, v); }
    Writer &word(size_t offset, uint32_t v) { return u32(offset, v); }
    Writer &bytes(size_t offset, const void *data, size_t count) {
        if (count == 0) return *this;
        check(offset, count);
        std::memcpy(packet_.data() + offset, data, count);
        return *this;
    }
    uint8_t *data() { return packet_.data(); }
    std::vector<uint8_t> take() { return std::move(packet_); }

private:
    void check(size_t offset, size_t count) const {
        if (offset > packet_.size() || count > packet_.size() - offset)
            throw std::out_of_range("wire::Writer: field outside the packet");
    }
    std::vector<uint8_t> packet_;
    bool big_;
};

}  // namespace zelboard::wire
