// zel/detail/optimal_huffman.hpp - Huffman tables built from symbol counts.
//
// The procedure of ITU-T T.81 Annex K.2: code sizes of a Huffman code for
// the counted symbols plus one reserved symbol of count 1 (which takes one
// of the longest codes, so that once it is dropped no code is all 1-bits),
// the counts per length moved down until no code is longer than 16 bits,
// the reserved code removed, and the symbols listed by code size, then by
// value. The result is in the form of a DHT segment (BITS and HUFFVAL), and
// the canonical codes of Annex C follow from it.
//
// Ties between equal counts are broken by the order the nodes were made in,
// so the same counts give the same table on every build.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

namespace zel::detail {

// A table as a DHT segment carries it: bits[L] codes of length L
// (L = 1 ... 16; bits[0] unused), then `count` symbols in order of code.
struct HuffmanSpec {
    std::array<std::uint8_t, 17> bits{};
    std::array<std::uint8_t, 256> huffval{};
    int count = 0;
};

// The code word and length of every symbol value (length 0: not in the table).
struct HuffmanCodes {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};
};

using SymbolCounts = std::array<std::uint64_t, 256>;

// The length-limited table for `counts`; an empty table (count 0) when no
// symbol was counted.
inline HuffmanSpec BuildOptimalTable(const SymbolCounts& counts) {
    HuffmanSpec spec;
    constexpr int kReserved = 256;
    // Leaves 0 ... 256 (256: the reserved symbol), inner nodes after them.
    std::vector<std::uint64_t> weight;
    std::vector<int> parent;
    std::vector<int> leaves;
    weight.reserve(2 * 257);
    parent.reserve(2 * 257);
    for (int v = 0; v <= kReserved; ++v) {
        weight.push_back(v == kReserved ? 1 : counts[static_cast<std::size_t>(v)]);
        parent.push_back(-1);
        if (weight.back() != 0) leaves.push_back(v);
    }
    if (leaves.size() < 2) return spec;  // only the reserved symbol

    // Repeatedly join the two lightest nodes (Figure K.1). Among equal
    // weights the reserved symbol goes first, so that it is one of the
    // deepest, then the nodes in the order they were made.
    using Entry = std::pair<std::uint64_t, int>;  // weight, rank: smallest first
    auto rank = [](int node) { return node == kReserved ? -1 : node; };
    auto node_of = [](int r) { return r < 0 ? kReserved : r; };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    for (int v : leaves) queue.push({weight[static_cast<std::size_t>(v)], rank(v)});
    while (queue.size() > 1) {
        const Entry a = queue.top();
        queue.pop();
        const Entry b = queue.top();
        queue.pop();
        const int node = static_cast<int>(weight.size());
        weight.push_back(a.first + b.first);
        parent.push_back(-1);
        parent[static_cast<std::size_t>(node_of(a.second))] = node;
        parent[static_cast<std::size_t>(node_of(b.second))] = node;
        queue.push({a.first + b.first, node});
    }

    // Code size of each leaf: its depth. 257 leaves make at most 256 levels.
    std::array<int, 257> size{};
    std::array<int, 258> bits{};
    int longest = 0;
    for (int v : leaves) {
        int depth = 0;
        for (int n = v; parent[static_cast<std::size_t>(n)] >= 0; n = parent[static_cast<std::size_t>(n)]) ++depth;
        size[static_cast<std::size_t>(v)] = depth;
        ++bits[static_cast<std::size_t>(depth)];
        longest = std::max(longest, depth);
    }

    // No code longer than 16 bits (Figure K.3): two codes of the longest
    // length go, one of them becomes the prefix one shorter, and a shorter
    // code is split into two one bit longer.
    for (int i = longest; i > 16; --i) {
        while (bits[static_cast<std::size_t>(i)] > 0) {
            int j = i - 2;
            while (bits[static_cast<std::size_t>(j)] == 0) --j;
            bits[static_cast<std::size_t>(i)] -= 2;
            bits[static_cast<std::size_t>(i - 1)] += 1;
            bits[static_cast<std::size_t>(j + 1)] += 2;
            bits[static_cast<std::size_t>(j)] -= 1;
        }
    }
    // The reserved symbol's code: one of the longest ones.
    int last = 16;
    while (bits[static_cast<std::size_t>(last)] == 0) --last;
    bits[static_cast<std::size_t>(last)] -= 1;
    for (int l = 1; l <= 16; ++l) spec.bits[static_cast<std::size_t>(l)] = static_cast<std::uint8_t>(bits[static_cast<std::size_t>(l)]);

    // Symbols by code size, then by value (Figure K.4); the lengths the
    // counts above give go to them in this order.
    std::vector<int> order;
    for (int v : leaves) {
        if (v != kReserved) order.push_back(v);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return size[static_cast<std::size_t>(a)] < size[static_cast<std::size_t>(b)];
    });
    for (int v : order) spec.huffval[static_cast<std::size_t>(spec.count++)] = static_cast<std::uint8_t>(v);
    return spec;
}

// The canonical codes of a table (T.81 Annex C): lengths in table order,
// each code one more than the one before, doubled at every new length.
inline HuffmanCodes DeriveCodes(const HuffmanSpec& spec) {
    HuffmanCodes out;
    std::uint32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int n = 0; n < spec.bits[static_cast<std::size_t>(l)] && k < spec.count; ++n, ++k) {
            const std::uint8_t v = spec.huffval[static_cast<std::size_t>(k)];
            out.code[v] = static_cast<std::uint16_t>(code);
            out.length[v] = static_cast<std::uint8_t>(l);
            ++code;
        }
        code <<= 1;
    }
    return out;
}

// Bits the counted symbols take with this table's codes (extra bits aside).
inline std::uint64_t CodedBits(const SymbolCounts& counts, const HuffmanCodes& codes) {
    std::uint64_t total = 0;
    for (std::size_t v = 0; v < 256; ++v) total += counts[v] * codes.length[v];
    return total;
}

}  // namespace zel::detail
