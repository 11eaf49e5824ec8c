/*
 * Turns the data of a Modbus reply into tag values. decodeGroupValues places each tag of a group
 * inside the reply relative to the first tag's offset, counting two bytes per register in register
 * areas and one bit per coil or input in bit areas. It then decodes every tag with the type of the
 * group's first tag, through one template decode that reads either a ByteWindow or a BitWindow, so
 * packed bits are never expanded. Failures travel as Err codes and become text only at the edge,
 * through errorText. The other exported functions apply the same steps to standalone buffers.
 */
#include "services/device/decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "utils/data_types.h"

namespace services {
namespace {

using utils::DataTypeInfo;
using utils::TypeKind;

// Wraps the text in std::unexpected, so it converts into any std::expected<T, std::string> return
// value.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Tag bytes of a register area: a window of the reply.
struct ByteWindow {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t operator[](std::size_t i) const noexcept { return p[i]; }
  std::size_t size() const noexcept { return n; }
};

// Tag bytes of a bit area, read straight from the packed reply instead of expanding it.
struct BitWindow {
  const std::uint8_t* p;
  std::size_t first;  // bit position in the reply
  std::size_t n;
  std::uint8_t operator[](std::size_t i) const noexcept {
    std::size_t k = first + i;
    // Bits are packed least significant first: position k is bit k%8 of byte k/8, so k=10 is bit 2
    // of byte 1. Each bit becomes one tag byte holding 0 or 1.
    return static_cast<std::uint8_t>((p[k >> 3] >> (k & 7)) & 1u);
  }
  std::size_t size() const noexcept { return n; }
};

// Wire positions of the value bytes of every row, worked out once at compile time.
constexpr auto kWirePositions = [] {
  // Rows are indexed like utils::kDataTypes. Only the first 8 positions of any type are kept.
  std::array<std::array<std::uint8_t, 8>, std::size(utils::kDataTypes)> all{};
  for (std::size_t r = 0; r < all.size(); ++r)
    for (int i = 0; i < utils::kDataTypes[r].bytes && i < 8; ++i)
      all[r][static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(utils::WirePosition(utils::kDataTypes[r], i));
  return all;
}();

// The value of a fixed-width type from its tag bytes (at least `bytes` of them), most
// significant byte first.
template <class B>
std::uint64_t readValue(const DataTypeInfo& t, const B& b) noexcept {
  std::uint64_t v = 0;
  const auto width = static_cast<std::size_t>(t.bytes);
  if (utils::IsWordSwapped(t)) {
    // The row is found by pointer difference, so `t` must be an element of utils::kDataTypes
    // itself, not a copy of one.
    const auto& pos = kWirePositions[static_cast<std::size_t>(&t - utils::kDataTypes)];
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[pos[i]];
  } else if (t.byte_order == utils::Order::HighFirst) {
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[i];
  } else {
    // Low-first types are read from the last byte back to the first: for a 2-byte type, bytes
    // {0x34, 0x12} give 0x1234.
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[i];
  }
  return v;
}

// Failures of one tag, kept as a code so that the per-tag path never builds text.
enum class Err : std::uint8_t {
  None,
  BitIndex,
  Unknown,
  Eof,
  UnexpectedEof,
  ByteSwapEmpty,
  ByteSwap64,
  BcdEmpty,
  BcdRange
};

// Writes each nibble as a decimal number, so nibble 0xA becomes "10". It is used only to build the
// BCD range message.
template <class B>
std::string bcdDigits(const B& b) {
  std::string digits;
  for (std::size_t i = 0; i < b.size(); ++i) {
    digits += std::to_string(b[i] >> 4);
    digits += std::to_string(b[i] & 0x0f);
  }
  return digits;
}

// `b` is read only for BcdRange, whose message quotes the offending digits.
template <class B>
std::string errorText(Err e, const B& b) {
  switch (e) {
    case Err::None:
      break;
    case Err::BitIndex:
      return std::string(kErrBitIndex);
    case Err::Unknown:
      return std::string(kErrUnknownType);
    case Err::Eof:
      return std::string(kErrEOF);
    case Err::UnexpectedEof:
      return std::string(kErrUnexpectedEOF);
    case Err::ByteSwapEmpty:
      return std::string(kErrByteSwapEmpty);
    case Err::ByteSwap64:
      return std::string(kErrByteSwap64);
    case Err::BcdEmpty:
      return std::string(kErrBcdEmpty);
    case Err::BcdRange:
      return "BCD parsing \"" + bcdDigits(b) + "\": value out of range";
  }
  return {};
}

template <class B>
Err bcd(const B& b, std::int64_t& v) noexcept {
  if (b.size() == 0) return Err::BcdEmpty;
  v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::uint8_t byte = b[i];
    for (std::int64_t half : {std::int64_t(byte >> 4), std::int64_t(byte & 0x0f)}) {
      // Each nibble shifts the total left by one decimal place, or by two when it exceeds 9 so
      // that its two-digit value fits. For bytes {0x12, 0x3A} the total goes 1, 12, 123, 12310. An
      // int64 overflow at any step gives BcdRange.
      std::int64_t scale = half > 9 ? 100 : 10;
      if (__builtin_mul_overflow(v, scale, &v) || __builtin_add_overflow(v, half, &v))
        return Err::BcdRange;
    }
  }
  return Err::None;
}

// No bytes gives Eof; some bytes but fewer than `width` gives UnexpectedEof.
inline Err need(std::size_t n, std::size_t width) noexcept {
  return n == 0 ? Err::Eof : n < width ? Err::UnexpectedEof : Err::None;
}

// Narrows `v` to the type's width, so a signed value comes out in two's complement of that width:
// 0xFFFF as 2-byte signed is -1. Widths other than 1, 2 and 4 are stored as 64-bit values.
void appendInteger(std::uint64_t v, const DataTypeInfo& t, std::vector<driver::Value>& out) {
  switch (t.bytes) {
    case 1:
      if (t.is_signed)
        out.emplace_back(static_cast<std::int8_t>(v));
      else
        out.emplace_back(static_cast<std::uint8_t>(v));
      return;
    case 2:
      if (t.is_signed)
        out.emplace_back(static_cast<std::int16_t>(v));
      else
        out.emplace_back(static_cast<std::uint16_t>(v));
      return;
    case 4:
      if (t.is_signed)
        out.emplace_back(static_cast<std::int32_t>(v));
      else
        out.emplace_back(static_cast<std::uint32_t>(v));
      return;
    default:
      if (t.is_signed)
        out.emplace_back(static_cast<std::int64_t>(v));
      else
        out.emplace_back(v);
      return;
  }
}

// Decodes one tag's bytes and appends the value to `out`. `type` is null for an unknown name.
template <class B>
Err decode(const DataTypeInfo* type, const B& b, const std::optional<std::int64_t>& index,
           std::vector<driver::Value>& out) {
  const std::size_t n = b.size();
  if (index) {
    std::int64_t idx = *index;
    // An index selects one bit and takes precedence over the type, so it succeeds even when the
    // type is unknown.
    if (idx < 0 || static_cast<std::uint64_t>(idx) / 8 >= n) return Err::BitIndex;
    // Bytes are counted from the end: index 9 on two bytes reads bit 1 of b[0].
    std::uint8_t byte = b[n - 1 - static_cast<std::size_t>(idx / 8)];
    out.emplace_back(static_cast<std::uint8_t>((byte >> (idx % 8)) & 1u));
    return Err::None;
  }
  if (!type) return Err::Unknown;
  const auto width = static_cast<std::size_t>(type->bytes);
  switch (type->kind) {
    case TypeKind::Integer:
    case TypeKind::Float: {
      if (utils::IsWordSwapped(*type)) {
        // Word-swapped values keep the checks of the swap step (byteSwap, byteSwap64): it keeps
        // only whole groups of four, so 1..3 bytes leave nothing to read.
        if (width == 8) {
          if (n != 8) return Err::ByteSwap64;
        } else if (n == 0) {
          return Err::ByteSwapEmpty;
        } else if (n < width) {
          return Err::Eof;
        }
      } else if (Err e = need(n, width); e != Err::None) {
        return e;
      }
      // Exactly `width` bytes are read, and any extra tag bytes are ignored.
      const std::uint64_t v = readValue(*type, b);
      if (type->kind == TypeKind::Integer)
        appendInteger(v, *type, out);
      else if (width == 4)
        out.emplace_back(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
      else
        out.emplace_back(std::bit_cast<double>(v));
      return Err::None;
    }
    case TypeKind::Boolean: {
      Err e = need(n, 1);
      // Only the first byte decides the value, which is stored as an int64 0 or 1.
      if (e == Err::None) out.emplace_back(static_cast<std::int64_t>(b[0] != 0));
      return e;
    }
    case TypeKind::Bcd: {
      std::int64_t v = 0;
      Err e = bcd(b, v);
      if (e == Err::None) out.emplace_back(v);
      return e;
    }
    case TypeKind::Hex: {
      static constexpr char kDigits[] = "0123456789abcdef";
      // Writes two lowercase digits per byte. An empty tag yields an empty string, not an error.
      std::string s(2 * n, '\0');
      for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = kDigits[b[i] >> 4];
        s[2 * i + 1] = kDigits[b[i] & 0x0f];
      }
      out.emplace_back(std::move(s));
      return Err::None;
    }
    case TypeKind::Text: {
      // Bytes are copied unchanged, including any zero bytes.
      std::string s(n, '\0');
      for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(b[i]);
      out.emplace_back(std::move(s));
      return Err::None;
    }
  }
  // Reached only for a kind that none of the cases above handles.
  return Err::Unknown;
}

bool isBitArea(std::int64_t area) noexcept {
  return area == models::kAreaCoils || area == models::kAreaDiscreteInputs;
}

// Checks [begin, end) against a reply of `limit` units (bytes or bits).
bool within(std::int64_t begin, std::int64_t end, std::size_t limit) noexcept {
  // An empty range (end == begin) passes, and a negative begin fails.
  return begin >= 0 && end >= begin && static_cast<std::uint64_t>(end) <= limit;
}

// Position of a tag inside the group's reply, in bytes or bits; false when it cannot be
// expressed (arithmetic overflow of hostile offsets or lengths).
bool tagRange(const models::Tag& tag, std::int64_t base, std::int64_t& begin,
              std::int64_t& end) noexcept {
  std::int64_t rel = 0, last = 0;
  if (__builtin_sub_overflow(tag.Offset, base, &rel)) return false;
  if (__builtin_add_overflow(rel, tag.Length, &last)) return false;
  if (isBitArea(tag.Area)) {
    begin = rel;
    end = last;
    return true;
  }
  // Register offsets count 16-bit registers, so they are doubled into bytes. With base 100, Offset
  // 102 and Length 2, the tag covers bytes [4, 8).
  return !__builtin_mul_overflow(rel, std::int64_t{2}, &begin) &&
         !__builtin_mul_overflow(last, std::int64_t{2}, &end);
}

}  // namespace

std::expected<void, std::string> decodeGroupValues(std::span<const models::Tag> tags,
                                                   std::span<const std::uint8_t> response,
                                                   std::vector<driver::Value>& values) {
  // On failure, `values` keeps the values of the tags decoded before the failing one.
  values.clear();
  if (response.empty()) return fail(kErrEmptyResponse);
  if (tags.empty()) return fail(kErrEmptyTags);
  // A tag whose offset lies below the first tag's gets a negative begin and fails the range check.
  const std::int64_t base = tags.front().Offset;
  // Looked up once for the whole group: the first tag's type name applies to every tag.
  const DataTypeInfo* type = utils::FindDataType(tags.front().DataType);
  const std::size_t bits = response.size() * 8;
  values.reserve(tags.size());
  for (const models::Tag& tag : tags) {
    std::int64_t begin = 0, end = 0;
    bool bitArea = isBitArea(tag.Area);
    // The area is checked per tag, so its limit is counted in bits or in bytes to match.
    if (!tagRange(tag, base, begin, end) || !within(begin, end, bitArea ? bits : response.size()))
      return fail(kErrTagOutsideResponse);
    auto count = static_cast<std::size_t>(end - begin);
    auto first = static_cast<std::size_t>(begin);
    if (bitArea) {
      BitWindow w{response.data(), first, count};
      if (Err e = decode(type, w, tag.Index, values); e != Err::None)
        return std::unexpected(errorText(e, w));
    } else {
      ByteWindow w{response.data() + first, count};
      if (Err e = decode(type, w, tag.Index, values); e != Err::None)
        return std::unexpected(errorText(e, w));
    }
  }
  return {};
}

std::expected<std::vector<models::Tag>, std::string> resultsConvert(
    std::span<const models::Tag> tags, std::span<const std::uint8_t> response) {
  std::vector<driver::Value> values;
  if (auto ok = decodeGroupValues(tags, response, values); !ok)
    return std::unexpected(std::move(ok.error()));
  // On success `values` holds one entry per tag, in tag order, so the indexes line up.
  std::vector<models::Tag> out(tags.begin(), tags.end());
  for (std::size_t i = 0; i < out.size(); ++i) out[i].Value = std::move(values[i]);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> bytes2TagBuf(
    const models::Tag& tag, std::span<const std::uint8_t> response, std::int64_t beginIndex,
    std::int64_t endIndex) {
  bool bitArea = isBitArea(tag.Area);
  // The indexes count bits in a bit area and bytes otherwise. For a bit area the result holds one
  // 0/1 byte per bit.
  if (!within(beginIndex, endIndex, bitArea ? response.size() * 8 : response.size()))
    return fail(kErrTagOutsideResponse);
  auto first = static_cast<std::size_t>(beginIndex);
  auto count = static_cast<std::size_t>(endIndex - beginIndex);
  std::vector<std::uint8_t> out(count);
  if (bitArea) {
    BitWindow w{response.data(), first, count};
    for (std::size_t i = 0; i < count; ++i) out[i] = w[i];
  } else if (count > 0) {
    std::copy_n(response.data() + first, count, out.begin());
  }
  return out;
}

std::expected<driver::Value, std::string> buf2TypeValue(std::string_view tagType,
                                                        std::span<const std::uint8_t> buf,
                                                        std::optional<std::int64_t> index) {
  std::vector<driver::Value> out;
  out.reserve(1);
  // Decodes the whole buffer as a single tag. On success decode has appended exactly one value,
  // which front() returns.
  ByteWindow w{buf.data(), buf.size()};
  if (Err e = decode(utils::FindDataType(tagType), w, index, out); e != Err::None)
    return std::unexpected(errorText(e, w));
  return std::move(out.front());
}

std::expected<std::vector<std::uint8_t>, std::string> byteSwap(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return fail(kErrByteSwapEmpty);
  // Swaps the two 16-bit halves of each 4-byte group and drops 1 to 3 trailing bytes: {1,2,3,4,5}
  // becomes {3,4,1,2}.
  std::vector<std::uint8_t> out(buf.size() / 4 * 4);
  for (std::size_t i = 0; i + 4 <= buf.size(); i += 4) {
    out[i] = buf[i + 2];
    out[i + 1] = buf[i + 3];
    out[i + 2] = buf[i];
    out[i + 3] = buf[i + 1];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> byteSwap64(
    std::span<const std::uint8_t> buf) {
  if (buf.size() != 8) return fail(kErrByteSwap64);
  // Reverses the order of the four 16-bit words while keeping the byte order inside each word.
  return std::vector<std::uint8_t>{buf[6], buf[7], buf[4], buf[5], buf[2], buf[3], buf[0], buf[1]};
}

std::expected<std::int64_t, std::string> byte2Bcd2Int(std::span<const std::uint8_t> buf) {
  // An empty buffer fails with the BcdEmpty message, and an overflow fails with a message that
  // quotes the digits.
  ByteWindow w{buf.data(), buf.size()};
  std::int64_t v = 0;
  if (Err e = bcd(w, v); e != Err::None) return std::unexpected(errorText(e, w));
  return v;
}

}  // namespace services
