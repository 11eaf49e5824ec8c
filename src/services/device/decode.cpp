#include "services/device/decode.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "services/device/data_type.h"

namespace services {
namespace {

using detail::DataType;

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
    return static_cast<std::uint8_t>((p[k >> 3] >> (k & 7)) & 1u);
  }
  std::size_t size() const noexcept { return n; }
};

// Value bytes taken from the tag bytes at the given positions, most significant first.
template <class B, std::size_t N>
std::uint64_t gather(const B& b, const std::size_t (&pos)[N]) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i : pos) v = (v << 8) | b[i];
  return v;
}

template <class B>
std::expected<std::uint64_t, std::string> readBE(const B& b, std::size_t width) {
  if (b.size() == 0) return fail(kErrEOF);
  if (b.size() < width) return fail(kErrUnexpectedEOF);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[i];
  return v;
}

template <class B>
std::expected<std::uint64_t, std::string> readLE(const B& b, std::size_t width) {
  if (b.size() == 0) return fail(kErrEOF);
  if (b.size() < width) return fail(kErrUnexpectedEOF);
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

std::string bcdDigits(std::span<const std::uint8_t> buf) {
  std::string digits;
  for (std::uint8_t byte : buf) {
    for (unsigned half : {unsigned(byte >> 4), unsigned(byte & 0x0f)}) digits += std::to_string(half);
  }
  return digits;
}

template <class B>
std::expected<std::int64_t, std::string> bcd(const B& b) {
  if (b.size() == 0) return fail(kErrBcdEmpty);
  std::int64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::uint8_t byte = b[i];
    for (std::int64_t half : {std::int64_t(byte >> 4), std::int64_t(byte & 0x0f)}) {
      std::int64_t scale = half > 9 ? 100 : 10;
      if (__builtin_mul_overflow(v, scale, &v) || __builtin_add_overflow(v, half, &v)) {
        std::vector<std::uint8_t> copy(b.size());
        for (std::size_t j = 0; j < b.size(); ++j) copy[j] = b[j];
        return fail("BCD parsing \"" + bcdDigits(copy) + "\": value out of range");
      }
    }
  }
  return v;
}

template <class B>
std::expected<driver::Value, std::string> decode(DataType type, const B& b,
                                                 const std::optional<std::int64_t>& index) {
  const std::size_t n = b.size();
  if (index) {
    std::int64_t idx = *index;
    if (idx < 0 || static_cast<std::uint64_t>(idx) / 8 >= n) return fail(kErrBitIndex);
    std::uint8_t byte = b[n - 1 - static_cast<std::size_t>(idx / 8)];
    return driver::Value(static_cast<std::uint8_t>((byte >> (idx % 8)) & 1u));
  }
  switch (type) {
    case DataType::UInt8:
    case DataType::Int8:
    case DataType::Boolean: {
      auto v = readBE(b, 1);
      if (!v) return std::unexpected(std::move(v.error()));
      auto x = static_cast<std::uint8_t>(*v);
      if (type == DataType::UInt8) return driver::Value(x);
      if (type == DataType::Int8) return driver::Value(static_cast<std::int8_t>(x));
      return driver::Value(static_cast<std::int64_t>(x != 0));
    }
    case DataType::UInt16BE:
    case DataType::UInt16LE:
    case DataType::Int16BE:
    case DataType::Int16LE: {
      bool be = type == DataType::UInt16BE || type == DataType::Int16BE;
      auto v = be ? readBE(b, 2) : readLE(b, 2);
      if (!v) return std::unexpected(std::move(v.error()));
      auto x = static_cast<std::uint16_t>(*v);
      if (type == DataType::UInt16BE || type == DataType::UInt16LE) return driver::Value(x);
      return driver::Value(static_cast<std::int16_t>(x));
    }
    case DataType::UInt32BE:
    case DataType::UInt32LE:
    case DataType::Int32BE:
    case DataType::Int32LE:
    case DataType::FloatBE:
    case DataType::FloatLE: {
      bool be = type == DataType::UInt32BE || type == DataType::Int32BE ||
                type == DataType::FloatBE;
      auto v = be ? readBE(b, 4) : readLE(b, 4);
      if (!v) return std::unexpected(std::move(v.error()));
      auto x = static_cast<std::uint32_t>(*v);
      if (type == DataType::UInt32BE || type == DataType::UInt32LE) return driver::Value(x);
      if (type == DataType::Int32BE || type == DataType::Int32LE)
        return driver::Value(static_cast<std::int32_t>(x));
      return driver::Value(std::bit_cast<float>(x));
    }
    case DataType::FloatBESwap:
    case DataType::FloatLESwap: {
      // The word swap keeps only whole groups of four, so 1..3 bytes leave nothing to read.
      if (n == 0) return fail(kErrByteSwapEmpty);
      if (n < 4) return fail(kErrEOF);
      std::uint64_t v = type == DataType::FloatBESwap ? gather(b, {2, 3, 0, 1})
                                                      : gather(b, {1, 0, 3, 2});
      return driver::Value(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
    }
    case DataType::DoubleBE:
    case DataType::DoubleLE: {
      auto v = type == DataType::DoubleBE ? readBE(b, 8) : readLE(b, 8);
      if (!v) return std::unexpected(std::move(v.error()));
      return driver::Value(std::bit_cast<double>(*v));
    }
    case DataType::DoubleBESwap:
    case DataType::DoubleLESwap: {
      if (n != 8) return fail(kErrByteSwap64);
      std::uint64_t v = type == DataType::DoubleBESwap ? gather(b, {6, 7, 4, 5, 2, 3, 0, 1})
                                                       : gather(b, {1, 0, 3, 2, 5, 4, 7, 6});
      return driver::Value(std::bit_cast<double>(v));
    }
    case DataType::BCD: {
      auto v = bcd(b);
      if (!v) return std::unexpected(std::move(v.error()));
      return driver::Value(*v);
    }
    case DataType::HEX: {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string s(2 * n, '\0');
      for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = kDigits[b[i] >> 4];
        s[2 * i + 1] = kDigits[b[i] & 0x0f];
      }
      return driver::Value(std::move(s));
    }
    case DataType::String: {
      std::string s(n, '\0');
      for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(b[i]);
      return driver::Value(std::move(s));
    }
    case DataType::Unknown:
      break;
  }
  return fail(kErrUnknownType);
}

bool isBitArea(std::int64_t area) noexcept {
  return area == models::kAreaCoils || area == models::kAreaDiscreteInputs;
}

// Checks [begin, end) against a reply of `limit` units (bytes or bits).
bool within(std::int64_t begin, std::int64_t end, std::size_t limit) noexcept {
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
  return !__builtin_mul_overflow(rel, std::int64_t{2}, &begin) &&
         !__builtin_mul_overflow(last, std::int64_t{2}, &end);
}

}  // namespace

std::expected<void, std::string> decodeGroupValues(std::span<const models::Tag> tags,
                                                   std::span<const std::uint8_t> response,
                                                   std::vector<driver::Value>& values) {
  values.clear();
  if (response.empty()) return fail(kErrEmptyResponse);
  if (tags.empty()) return fail(kErrEmptyTags);
  const std::int64_t base = tags.front().Offset;
  const DataType type = detail::parseDataType(tags.front().DataType);
  const std::size_t bits = response.size() * 8;
  values.reserve(tags.size());
  for (const models::Tag& tag : tags) {
    std::int64_t begin = 0, end = 0;
    bool bitArea = isBitArea(tag.Area);
    if (!tagRange(tag, base, begin, end) ||
        !within(begin, end, bitArea ? bits : response.size()))
      return fail(kErrTagOutsideResponse);
    auto count = static_cast<std::size_t>(end - begin);
    auto first = static_cast<std::size_t>(begin);
    auto v = bitArea ? decode(type, BitWindow{response.data(), first, count}, tag.Index)
                     : decode(type, ByteWindow{response.data() + first, count}, tag.Index);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  return {};
}

std::expected<std::vector<models::Tag>, std::string> resultsConvert(
    std::span<const models::Tag> tags, std::span<const std::uint8_t> response) {
  std::vector<driver::Value> values;
  if (auto ok = decodeGroupValues(tags, response, values); !ok)
    return std::unexpected(std::move(ok.error()));
  std::vector<models::Tag> out(tags.begin(), tags.end());
  for (std::size_t i = 0; i < out.size(); ++i) out[i].Value = std::move(values[i]);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> bytes2TagBuf(
    const models::Tag& tag, std::span<const std::uint8_t> response, std::int64_t beginIndex,
    std::int64_t endIndex) {
  bool bitArea = isBitArea(tag.Area);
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
  return decode(detail::parseDataType(tagType), ByteWindow{buf.data(), buf.size()}, index);
}

std::expected<std::vector<std::uint8_t>, std::string> byteSwap(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return fail(kErrByteSwapEmpty);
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
  return std::vector<std::uint8_t>{buf[6], buf[7], buf[4], buf[5], buf[2], buf[3], buf[0], buf[1]};
}

std::expected<std::int64_t, std::string> byte2Bcd2Int(std::span<const std::uint8_t> buf) {
  return bcd(ByteWindow{buf.data(), buf.size()});
}

}  // namespace services
