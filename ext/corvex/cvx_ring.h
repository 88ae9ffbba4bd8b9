// Consistent-hash ring over the server nodes a SLAVE node sends to.
//
// Every node is placed on a 64-bit ring at many points (hashes of its address and a point
// number); a key belongs to the first point at or after the key's hash. Walking on from there
// gives every node once, in the order that decides who takes the key when nodes are down:
// the first live node is the key's primary, the next live ones take the replica copies.
// Adding or removing one node moves only the keys that land on that node's points; all other
// keys keep their primary. Immutable after construction; Walk is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CvxHashRing {
public:
    static constexpr int kPointsPerNode = 160;

    // `nodes` are the node addresses as configured; their order gives the node indices.
    explicit CvxHashRing(const std::vector<std::string>& nodes, int points_per_node = kPointsPerNode);
    virtual ~CvxHashRing();

    size_t NodeCount() const { return node_count_; }

    // Fills `order` with every node index once, in ring order from the key's position.
    void Walk(const void* key, size_t key_length, std::vector<int>& order) const;

    // 64-bit hash used for keys and points (FNV-1a with a final avalanche step).
    static uint64_t Hash(const void* data, size_t length);

private:
    struct Point {
        uint64_t hash;
        int node;
    };
    std::vector<Point> points_;   // sorted by hash
    size_t node_count_;
};
