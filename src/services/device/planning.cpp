/*
 * Plans Modbus traffic: tagsTrim packs read tags into groups that one read request can cover,
 * opsTrim packs write operations into runs of contiguous addresses, and groupReadSpan and
 * groupWriteSpan turn one group into one request's span. Both planners first bucket items by
 * (DataType, Area) in order of first appearance, then stably sort each bucket by Offset.
 * RefusalBisection takes a read group the device refused and splits it in halves. Each Answer call
 * reports the result of probing pending_.back(), until reads_ holds the final reads.
 */
#include "services/device/planning.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <unordered_map>

namespace services {
namespace {

// Both limits compare end addresses: kJoinGap between a tag's end and the group's current end,
// kGroupReach between a tag's end and the end of the group's first tag.
constexpr std::int64_t kJoinGap = 10;
constexpr std::int64_t kGroupReach = 100;

// Addresses come from configuration and may be anything an int64 holds; saturate instead of
// overflowing. Real addresses are far from the limits, so saturation never changes a plan.
std::int64_t satAdd(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  // The overflow direction follows b's sign: a positive b can only overflow upward.
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}
std::int64_t satSub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  // Subtracting a negative b can only overflow upward.
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}
std::int64_t endAddress(std::int64_t offset, std::int64_t length) noexcept {
  // Inclusive last address: Offset 10 with Length 2 gives 11, and Length 1 gives the Offset
  // itself.
  return satAdd(satAdd(offset, length), -1);
}

std::int64_t maxSpan(std::int64_t area) noexcept {
  // Coils and discrete inputs use the bit maximum; every other area uses the register maximum.
  return area == models::kAreaCoils || area == models::kAreaDiscreteInputs ? kMaxReadBits
                                                                           : kMaxReadRegisters;
}

// Indices of the input items per (DataType, Area) pair, pairs in order of first appearance.
template <class Item, class AreaOf>
std::vector<std::vector<std::uint32_t>> bucketByPair(std::span<const Item> items, AreaOf areaOf) {
  using Area = std::decay_t<decltype(areaOf(items.front()))>;
  struct Key {
    std::string_view type;
    Area area;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string_view>{}(k.type) * 31u ^ std::hash<Area>{}(k.area);
    }
  };
  std::vector<std::vector<std::uint32_t>> buckets;
  std::unordered_map<Key, std::size_t, Hash> index;
  // last caches the bucket of the previous item, so a run of equal pairs costs one map lookup.
  std::size_t last = 0;
  Key lastKey{};
  bool haveLast = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Key key{items[i].DataType, areaOf(items[i])};
    // Tag lists usually come in runs of one type: skip the hash for a repeated pair.
    if (!haveLast || !(key == lastKey)) {
      // A pair seen earlier reuses its bucket even after other pairs came between, so no pair
      // appears in two buckets and no bucket is empty. Keys view the items' DataType text, and the
      // map lives only for this call.
      auto [it, fresh] = index.try_emplace(key, buckets.size());
      if (fresh) buckets.emplace_back();
      last = it->second;
      lastKey = key;
      haveLast = true;
    }
    buckets[last].push_back(static_cast<std::uint32_t>(i));
  }
  return buckets;
}

template <class Item>
void sortByOffset(std::vector<std::uint32_t>& idx, std::span<const Item> items) {
  // Stable, so items at equal Offset keep their input order.
  std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) {
    return items[a].Offset < items[b].Offset;
  });
}

}  // namespace

std::vector<TagGroup> tagsTrim(std::span<const models::Tag> tags) {
  std::vector<TagGroup> groups;
  if (tags.empty()) return groups;
  auto buckets = bucketByPair(tags, [](const models::Tag& t) { return t.Area; });
  std::vector<std::size_t> cuts;  // positions in the sorted bucket where a group starts
  for (auto& idx : buckets) {
    sortByOffset(idx, tags);
    // Every tag in a bucket shares one area, so the first tag's area sets the limit.
    const std::int64_t limit = maxSpan(tags[idx.front()].Area);
    // cuts is reused across buckets, and each bucket starts with a cut at position 0.
    cuts.assign(1, 0);
    const models::Tag& first = tags[idx.front()];
    std::int64_t start = first.Offset;
    std::int64_t firstOffset = endAddress(first.Offset, first.Length);
    std::int64_t lastOffset = firstOffset;
    for (std::size_t k = 1; k < idx.size(); ++k) {
      const models::Tag& tag = tags[idx[k]];
      const std::int64_t e = endAddress(tag.Offset, tag.Length);
      // A tag ending at or before the group's current end stays in the group without extending it.
      if (e <= lastOffset) continue;
      // The last test keeps every group within one request's maximum.
      if (satSub(e, lastOffset) <= kJoinGap && satSub(e, firstOffset) <= kGroupReach &&
          satSub(e, start) < limit) {
        // Joining moves only lastOffset; start stays at the group's first Offset, so e - start +
        // 1, the read count, stays at most the limit.
        lastOffset = e;
        continue;
      }
      // A failed test starts a new group at this tag. Trace: tags (Offset, Length) (0,2), (5,2),
      // (20,1) end at 1, 6, 20; 6 joins (6 - 1 = 5), then 20 - 6 = 14 exceeds kJoinGap and a new
      // group starts at 20.
      cuts.push_back(k);
      start = tag.Offset;
      firstOffset = lastOffset = e;
    }
    // The closing cut makes each group the sorted range [cuts[c], cuts[c+1]).
    cuts.push_back(idx.size());
    // Boundaries first, then exactly one copy of each tag.
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      TagGroup& group = groups.emplace_back();
      group.reserve(cuts[c + 1] - cuts[c]);
      for (std::size_t k = cuts[c]; k < cuts[c + 1]; ++k) group.push_back(tags[idx[k]]);
    }
  }
  return groups;
}

std::expected<std::vector<OpGroup>, std::string> opsTrim(const models::Command& command) {
  // A command with no ops fails, while one whose ops all carry an Index gets an empty plan.
  if (command.Ops.empty()) return std::unexpected(std::string(kErrNoOps));
  // Bit operations are written one by one elsewhere and take no part in the plan.
  std::vector<std::uint32_t> planned;
  for (std::size_t i = 0; i < command.Ops.size(); ++i)
    if (!command.Ops[i].Index) planned.push_back(static_cast<std::uint32_t>(i));
  // The planned ops are copied into one contiguous span, which bucketByPair and the sort index
  // into.
  std::vector<models::Op> ops;
  ops.reserve(planned.size());
  for (std::uint32_t i : planned) ops.push_back(command.Ops[i]);
  std::span<const models::Op> items(ops);

  std::vector<OpGroup> groups;
  if (items.empty()) return groups;
  auto buckets =
      bucketByPair(items, [](const models::Op& o) -> std::string_view { return o.Area; });
  for (auto& idx : buckets) {
    sortByOffset(idx, items);
    OpGroup current;
    std::int64_t lastOffset = 0;
    for (std::uint32_t i : idx) {
      const models::Op& op = items[i];
      const std::int64_t e = endAddress(op.Offset, op.Length);
      if (!current.empty()) {
        // An op ending at or before the previous op's end fails the whole command, e.g. two ops at
        // one Offset with the same Length.
        if (e <= lastOffset) return std::unexpected(std::string(kErrOpsOverlap));
        // Only an op starting right after the previous end joins: (10,2) and (12,1) form one run,
        // and an op at 14 starts another.
        if (op.Offset != satAdd(lastOffset, 1)) {
          groups.push_back(std::move(current));
          current = OpGroup();
        }
      }
      current.push_back(op);
      lastOffset = e;
    }
    // Every bucket holds at least one op, so this push never adds an empty group.
    groups.push_back(std::move(current));
  }
  return groups;
}

ReadSpan groupReadSpan(std::span<const models::Tag> group) {
  // An empty group gives a value-initialized span.
  if (group.empty()) return {};
  // The start is the first tag's Offset, which tagsTrim's sort makes the lowest. The end is the
  // largest end of any tag: (0,2) and (5,2) give start 0 and count 7.
  std::int64_t start = group.front().Offset;
  std::int64_t last = endAddress(start, group.front().Length);
  for (const models::Tag& t : group) last = std::max(last, endAddress(t.Offset, t.Length));
  return {start, satAdd(satSub(last, start), 1)};
}

RefusalBisection::RefusalBisection(std::span<const models::Tag> group) : tags_(group) {
  // A single tag cannot be split: it goes straight to reads_ marked refused, with nothing pending.
  if (group.size() > 1) {
    PushHalves(0, group.size());
  } else if (!group.empty()) {
    reads_.push_back({0, 1, groupReadSpan(group), true});
  }
}

void RefusalBisection::PushHalves(std::size_t first, std::size_t last) {
  const std::size_t mid = first + (last - first) / 2;
  // The back is probed first: the lower half goes last.
  pending_.push_back({mid, last, groupReadSpan(tags_.subspan(mid, last - mid)), false});
  pending_.push_back({first, mid, groupReadSpan(tags_.subspan(first, mid - first)), false});
}

void RefusalBisection::Answer(bool refused) {
  // Precondition: pending_ is not empty, and the answer belongs to its back entry.
  SplitRead r = pending_.back();
  pending_.pop_back();
  // A refused range of two or more tags is split again; a refused single tag or an accepted range
  // is final. The lower half is always on top, so reads_ fills in tag order: for four tags,
  // refusing [0,2) and accepting [0,1) records [0,1) first.
  if (refused && r.last - r.first > 1) {
    PushHalves(r.first, r.last);
    return;
  }
  r.refused = refused;
  reads_.push_back(r);
}

WriteSpan groupWriteSpan(std::span<const models::Op> group) {
  WriteSpan w;
  if (group.empty()) return w;
  // Quantity runs from the first op's Offset to the end of the last op, which needs the sorted,
  // contiguous group opsTrim builds: (10,2) and (12,1) give start 10, quantity 3.
  w.Start = group.front().Offset;
  w.Quantity = satSub(satAdd(group.back().Offset, group.back().Length), w.Start);
  // Data is the ops' ValueBytes joined in group order.
  for (const models::Op& op : group)
    w.Data.insert(w.Data.end(), op.ValueBytes.begin(), op.ValueBytes.end());
  return w;
}

}  // namespace services
