#include "parallel_deflate.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <zlib.h>

namespace pd = parallel_deflate;

namespace {

constexpr std::size_t kBlock = 64 * 1024;

using testing_support::random_bytes;
using testing_support::some_text;

std::string text(std::size_t size) {
    return some_text(size);
}

std::string alternating(std::size_t blocks) {
    return testing_support::alternating(blocks, kBlock);
}

// What storing `size` bytes in blocks of kBlock costs: five bytes of header per 65,535.
std::size_t stored_size(std::size_t size) {
    std::size_t total = 0;
    for (std::size_t at = 0; at < size; at += kBlock) {
        const std::size_t n = std::min(kBlock, size - at);
        total += n + 5 * ((n + 65534) / 65535);
    }
    return total;
}

// Inflates one raw Deflate stream; fails unless it ends exactly where the bytes do.
std::string inflate_raw(const std::vector<unsigned char>& bytes) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    std::string out;
    std::vector<unsigned char> buffer(256 * 1024);
    zs.next_in = const_cast<unsigned char*>(bytes.data());
    zs.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = buffer.data();
        zs.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            break;
        }
    }
    EXPECT_EQ(rc, Z_STREAM_END) << "the stream does not end where the last block does";
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&zs);
    return out;
}

std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct StreamCase {
    const char* name;
    std::string data;
};

// Sizes on both sides of the block boundaries, text and bytes Deflate cannot shrink, and
// streams that change between stored and compressed blocks at and between boundaries.
std::vector<StreamCase> stream_cases() {
    return {
        {"empty", ""},
        {"one byte", "x"},
        {"one block less one", text(kBlock - 1)},
        {"exactly one block", text(kBlock)},
        {"one block and one byte", text(kBlock + 1)},
        {"three blocks and a bit", text(3 * kBlock + 17)},
        {"random, one block exactly", random_bytes(kBlock, 1)},
        {"random, two blocks exactly", random_bytes(2 * kBlock, 1)},
        {"random, partial last block", random_bytes(2 * kBlock + 999, 2)},
        {"random then text, mid-block", random_bytes(kBlock + kBlock / 2, 3) + text(2 * kBlock)},
        {"text then random, mid-block", text(kBlock / 2) + random_bytes(2 * kBlock + 7, 4)},
        {"random and text by turns", alternating(5)},
        {"text and random by turns", text(kBlock) + alternating(4)},
    };
}

TEST(ParallelDeflate, BlocksJoinIntoOneStreamWithTheWholeCrcWhateverThePoolSize) {
    for (const auto& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        const pd::Compressed one = pd::deflate(c.data, 1, kBlock);
        const pd::Compressed many = pd::deflate(c.data, 4, kBlock);
        EXPECT_EQ(inflate_raw(one.bytes), c.data);
        EXPECT_EQ(one.crc, crc_of(c.data));
        EXPECT_EQ(many.bytes, one.bytes);
        EXPECT_EQ(many.crc, one.crc);
    }
}

// Each block is primed with the 32 KiB before it: a repeat that starts in one block and is
// found in the previous one compresses to almost nothing. Unprimed, every block would
// carry the 20 KiB of random letters again (letters, so that the trial lets them be
// compressed).
TEST(ParallelDeflate, EachBlockLooksBackIntoThePreviousOne) {
    std::string piece = random_bytes(20 * 1024, 3);
    for (auto& c : piece) {
        c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    }
    std::string data;
    while (data.size() < 8 * kBlock) {
        data += piece;
    }
    const pd::Compressed c = pd::deflate(data, 2, kBlock);
    EXPECT_EQ(inflate_raw(c.bytes), data);
    EXPECT_LT(c.bytes.size(), piece.size() + 8 * 1024);
}

// Bytes that cannot shrink cost their stored blocks' headers and nothing more: no output
// of a search, no flush markers.
TEST(ParallelDeflate, BlocksThatCannotShrinkAreStored) {
    for (const std::size_t size : {kBlock, 2 * kBlock + 999}) {
        SCOPED_TRACE(size);
        const std::string data = random_bytes(size, 5);
        const pd::Compressed c = pd::deflate(data, 2, kBlock);
        EXPECT_EQ(c.bytes.size(), stored_size(size));
        EXPECT_EQ(inflate_raw(c.bytes), data);
    }
}

// The block where random bytes give way to text is compressed, and so is all that follows:
// only the first block, wholly random, is stored.
TEST(ParallelDeflate, ARandomStartLeavesTheRestCompressed) {
    const std::string random = random_bytes(kBlock + kBlock / 2, 6);
    const std::string rest = text(2 * kBlock + kBlock / 2);
    const pd::Compressed c = pd::deflate(random + rest, 2, kBlock);
    const std::size_t rest_alone = pd::deflate(rest, 1, kBlock).bytes.size();
    EXPECT_LT(c.bytes.size(), stored_size(random.size()) + rest_alone + 1024);
    EXPECT_EQ(inflate_raw(c.bytes), random + rest);
}

// Many one-block streams, as small files give, come back in the order they went in: taken
// between submits on the submitting thread, and taken on a thread of their own, as the
// archive writer does, which sees the end once the input is ended.
TEST(ParallelDeflate, PoolHandsBackIndependentStreamsInOrder) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 300; ++i) {
        inputs.push_back(i % 3 == 0 ? random_bytes(static_cast<std::size_t>(i) * 37, i)
                                    : text(static_cast<std::size_t>(i) * 101));
    }
    for (const bool own_thread : {false, true}) {
        SCOPED_TRACE(own_thread ? "taken on a thread of its own" : "taken between submits");
        pd::Pool pool(3);
        std::size_t taken = 0;
        const auto check = [&](const pd::Block& block) {
            SCOPED_TRACE(taken);
            EXPECT_EQ(inflate_raw({block.output.begin(), block.output.end()}), inputs[taken]);
            EXPECT_EQ(block.crc, crc_of(inputs[taken]));
            EXPECT_EQ(block.input_size, inputs[taken].size());
            ++taken;
        };
        std::thread taker;
        if (own_thread) {
            taker = std::thread([&] {
                while (const std::optional<pd::Block> block = pool.take_next()) {
                    check(*block);
                }
            });
        }
        for (const auto& input : inputs) {
            pd::Block block;
            pd::append(block.input, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size());
            block.first = block.last = true;
            if (own_thread) {
                pool.wait_for_room();
            } else {
                while (pool.full()) {
                    check(pool.take());
                }
            }
            pool.submit(std::move(block));
        }
        if (own_thread) {
            pool.end_input();
            taker.join();
        }
        while (!pool.empty()) {
            check(pool.take());
        }
        EXPECT_EQ(taken, inputs.size());
    }
}

TEST(ParallelDeflate, CrcOfPiecesCombinesToTheCrcOfTheWhole) {
    const std::string a = text(1000);
    const std::string b = random_bytes(5000, 4);
    EXPECT_EQ(pd::crc_combine(crc_of(a), crc_of(b), b.size()), crc_of(a + b));
    EXPECT_EQ(pd::crc_combine(crc_of(a), crc_of(""), 0), crc_of(a));
}

TEST(ParallelDeflate, ThreadLimitCapsThePoolSize) {
    pd::set_thread_limit(1);
    EXPECT_EQ(pd::thread_count(), 1u);
    pd::set_thread_limit(0);
    EXPECT_GE(pd::thread_count(), 1u);
    EXPECT_LE(pd::thread_count(), 16u);
    EXPECT_EQ(pd::thread_count(), std::min(std::max(std::thread::hardware_concurrency(), 1u), 16u));
}

} // namespace
