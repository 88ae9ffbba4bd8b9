// Blocks for the file-lock append tests, made the same way by the appending helper and by the
// tests that check the file: "<tag>:<thread>:<seq>:" then filler bytes equal to the tag up to
// size - 1 bytes, then '\n'. Two blocks mixed in the file no longer compare equal to a block
// made again from the head they show.
#pragma once

#include <cstdio>
#include <string>

namespace lock_block {

// One block of exactly `size` bytes (size must exceed the head, 32 is always enough).
inline std::string make(char tag, int thread, int seq, size_t size) {
    char head[64];
    snprintf(head, sizeof(head), "%c:%d:%d:", tag, thread, seq);
    std::string block(head);
    block.resize(size - 1, tag);
    block.push_back('\n');
    return block;
}

}  // namespace lock_block
