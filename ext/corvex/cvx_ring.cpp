#include "ext/corvex/cvx_ring.h"

#include <algorithm>

CvxHashRing::CvxHashRing(const std::vector<std::string>& nodes, int points_per_node)
    : node_count_(nodes.size()) {
    points_.reserve(nodes.size() * static_cast<size_t>(points_per_node));
    for (size_t node = 0; node < nodes.size(); ++node) {
        for (int point = 0; point < points_per_node; ++point) {
            std::string label = nodes[node] + "#" + std::to_string(point);
            points_.push_back({Hash(label.data(), label.size()), static_cast<int>(node)});
        }
    }
    // Ties (practically never) are broken by node index so that the ring does not depend on
    // the order of equal hashes.
    std::sort(points_.begin(), points_.end(), [](const Point& a, const Point& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.node < b.node;
    });
}

CvxHashRing::~CvxHashRing() = default;

uint64_t CvxHashRing::Hash(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    // FNV alone leaves the high bits poorly mixed for short keys that differ at the end.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return hash;
}

void CvxHashRing::Walk(const void* key, size_t key_length, std::vector<int>& order) const {
    order.clear();
    if (points_.empty()) return;
    uint64_t hash = Hash(key, key_length);
    auto start = std::lower_bound(points_.begin(), points_.end(), hash,
                                  [](const Point& p, uint64_t h) { return p.hash < h; });
    size_t index = static_cast<size_t>(start - points_.begin());
    // A word of flags covers the usual small clusters without allocating per record.
    uint64_t seen_small = 0;
    std::vector<bool> seen_large(node_count_ > 64 ? node_count_ : 0, false);
    for (size_t step = 0; step < points_.size() && order.size() < node_count_; ++step) {
        const Point& p = points_[(index + step) % points_.size()];
        bool seen;
        if (node_count_ <= 64) {
            seen = (seen_small >> p.node) & 1;
            seen_small |= uint64_t{1} << p.node;
        } else {
            seen = seen_large[p.node];
            seen_large[p.node] = true;
        }
        if (!seen) order.push_back(p.node);
    }
}
