// How the consistent-hash ring spreads keys over server nodes and what moves when one goes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ext/corvex/cvx_ring.h"

namespace {

std::vector<std::string> nodes(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("10.0.0." + std::to_string(i + 1) + ":7000");
    return out;
}

std::string key(int i) { return "logs/file" + std::to_string(i) + ".log"; }

// The first index of the walk is taken as the key's owner. The -1 for an empty ring keeps order[0]
// from being read when there is none, so callers that index with the result need a ring with
// nodes.
int primary(const CvxHashRing& ring, const std::string& k) {
    std::vector<int> order;
    ring.Walk(k.data(), k.size(), order);
    return order.empty() ? -1 : order[0];
}

TEST(CvxHashRing, WalkNamesEveryNodeOnceAndIsStable) {
    for (int count : {1, 2, 5, 70}) {
        CvxHashRing ring(nodes(count));
        CvxHashRing again(nodes(count));
        for (int i = 0; i < 200; ++i) {
            std::string k = key(i);
            std::vector<int> order;
            std::vector<int> order_again;
            ring.Walk(k.data(), k.size(), order);
            again.Walk(k.data(), k.size(), order_again);
            EXPECT_EQ(order, order_again);
            ASSERT_EQ(order.size(), static_cast<size_t>(count));
            // Together with the size check above, this proves that no index repeats: a walk of
            // five entries such as 0, 1, 1, 2, 3 has the right length but only four distinct
            // values.
            EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), static_cast<size_t>(count));
        }
    }
    CvxHashRing none({});
    // The leftover entry shows that Walk clears its output even when it has no node to name.
    std::vector<int> order = {1};
    none.Walk("k", 1, order);
    EXPECT_TRUE(order.empty());
}

TEST(CvxHashRing, SpreadsKeysOverAllNodes) {
    const int kNodes = 4;
    const int kKeys = 8000;
    CvxHashRing ring(nodes(kNodes));
    std::map<int, int> per_node;
    for (int i = 0; i < kKeys; ++i) ++per_node[primary(ring, key(i))];
    // A node that received no key has no entry in the map, so the loop below could not notice it;
    // the entry count does.
    ASSERT_EQ(per_node.size(), static_cast<size_t>(kNodes));
    for (auto [node, keys] : per_node) {
        // An even share is 2000; many points per node keep each within a wide margin of it.
        EXPECT_GT(keys, kKeys / kNodes / 2) << "node " << node;
        // With 8000 keys on 4 nodes the two bounds are 1000 and 4000, both exclusive.
        EXPECT_LT(keys, kKeys / kNodes * 2) << "node " << node;
    }
}

TEST(CvxHashRing, RemovingANodeMovesOnlyItsKeysToTheirNextNode) {
    const std::vector<std::string> all = nodes(5);
    CvxHashRing full(all);
    for (int removed = 0; removed < 5; ++removed) {
        std::vector<std::string> rest;
        // Indices in the smaller ring close up over the gap. With node 2 removed this holds {0, 1,
        // 3, 4}, so index 2 there means node 3 of the full ring.
        std::vector<int> index_in_full;
        for (int i = 0; i < 5; ++i) {
            if (i != removed) {
                rest.push_back(all[i]);
                index_in_full.push_back(i);
            }
        }
        CvxHashRing smaller(rest);
        for (int i = 0; i < 2000; ++i) {
            std::string k = key(i);
            std::vector<int> order;
            full.Walk(k.data(), k.size(), order);
            int now = index_in_full[primary(smaller, k)];
            // The ring without a node gives the same answer as skipping that node as down:
            // the first other node in the full ring's walk.
            int expected = order[0] != removed ? order[0] : order[1];
            EXPECT_EQ(now, expected) << k << " without node " << removed;
        }
    }
}

TEST(CvxHashRing, HashDependsOnEveryByte) {
    std::set<uint64_t> hashes;
    // The explicit length keeps both zero bytes, 11 bytes from the first piece and 4 from the
    // second. Joined into one literal, the first escape would swallow the digits "10" as octal.
    std::string base("logs/a.log\0" "100\0", 15);
    hashes.insert(CvxHashRing::Hash(base.data(), base.size()));
    for (size_t i = 0; i < base.size(); ++i) {
        std::string changed = base;
        changed[i] ^= 1;
        hashes.insert(CvxHashRing::Hash(changed.data(), changed.size()));
    }
    // Fifteen one-bit variants plus the base must give 16 different hashes; a byte that was
    // ignored would make its variant collide with the base.
    EXPECT_EQ(hashes.size(), base.size() + 1);
}

}  // namespace
