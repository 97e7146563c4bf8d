// Deflate on several cores: a stream is cut into blocks that are compressed at once, each
// primed with the 32 KiB before it and ended on a byte boundary, so that the compressed
// blocks, laid end to end in order, form one valid raw Deflate stream. A block that a cheap
// trial shows will not shrink is stored in that stream instead of searched.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace parallel_deflate {

// Input bytes per block. Each block costs a priming and a flush marker: measured on text and
// random bytes, 128 KiB blocks took 6-10 % more CPU time than 512 KiB ones, and 1 MiB gained
// nothing more while doubling what a pool of 16 threads holds in flight.
inline constexpr std::size_t kBlockSize = std::size_t{512} * 1024;
// What Deflate can look back at: the part of the previous block a block is primed with.
inline constexpr std::size_t kWindowSize = std::size_t{32} * 1024;
inline constexpr int kLevel = 6;

// Caps the number of compressing threads of every pool made from now on, in the whole
// process; 0 lifts the cap. For measuring, and for a caller that must leave cores free.
void set_thread_limit(unsigned limit) noexcept;
// One per core, at most 16 and at most the limit set, at least one.
unsigned thread_count() noexcept;

// An allocator whose resize() leaves new bytes as they are: a block's buffers are read or
// compressed into right away, and clearing 512 KiB first would cost as much as a copy.
template <typename T> struct UninitializedAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = UninitializedAllocator<U>; };
    UninitializedAllocator() = default;
    template <typename U> UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U> void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
    template <typename U, typename... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using Bytes = std::vector<unsigned char, UninitializedAllocator<unsigned char>>;

// Appends in one copy: a vector with an allocator of its own copies a range byte by byte.
inline void append(Bytes& to, const unsigned char* from, std::size_t size) {
    if (size != 0) {
        const std::size_t at = to.size();
        to.resize(at + size);
        std::memcpy(to.data() + at, from, size);
    }
}

// One piece of a stream. Filled in by the caller: input, dictionary, last; by compression:
// output, crc, and input_size (the input itself goes back to the pool once compressed).
struct Block {
    Bytes input;
    Bytes dictionary;   // up to kWindowSize bytes that precede input
    bool first = false; // starts a stream
    bool last = false;  // ends its stream (Z_FINISH instead of Z_SYNC_FLUSH)
    Bytes output;
    std::uint32_t crc = 0; // CRC-32 of input
    std::size_t input_size = 0;
};

// Reusable raw Deflate states (the trial's and the compressor's); one per thread, reset
// between blocks.
class Deflater {
  public:
    Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater();
    // Compresses `block` in place, or stores it when the trial finds that it would not
    // shrink or Deflate made it larger; throws std::runtime_error when zlib fails.
    void compress(Block& block);

  private:
    bool shrinks(const Bytes& input);
    void deflate_block(Block& block);

    struct State;
    std::unique_ptr<State> state_;
};

// The CRC-32 of two pieces laid end to end, from their CRCs.
std::uint32_t crc_combine(std::uint32_t first, std::uint32_t second, std::size_t second_size);

// Compresses blocks on a pool of threads and hands them back in the order they were given.
// The threads live as long as the pool. A failure in a thread is thrown by take().
class Pool {
  public:
    // `compressed`, when given, grows by each block's input bytes as the block is finished,
    // so that whoever owns the job can tell how far it has come, within one large file too.
    explicit Pool(unsigned threads = thread_count(),
                  std::atomic<std::uint64_t>* compressed = nullptr);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // Drops the blocks not taken and joins the threads.
    ~Pool();

    // Queues a block; never waits. The caller keeps the queue short with full().
    void submit(Block block);
    // True when the blocks in flight hold as much input as the pool is meant to hold.
    bool full() const;
    bool empty() const;
    // The oldest block, once compressed; waits for it. The pool must not be empty.
    Block take();
    // True when the oldest block is compressed, so that take() would not wait.
    bool ready() const;

    // For blocks submitted on one thread and taken on another. Waits while full().
    void wait_for_room();
    // The oldest block, once compressed, waiting for one to be submitted as well; nothing
    // once end_input() was called and every block is taken. Throws as take() does.
    std::optional<Block> take_next();
    // No more blocks will be submitted.
    void end_input();

    // Room for the input of a block of `size` bytes (empty, reserved): for a large block, a
    // buffer that a finished block gave back, so that memory once touched is used again.
    Bytes buffer(std::size_t size);
    // Gives back the buffers of a block that was taken and is done with.
    void recycle(Block&& block);

  private:
    struct Job {
        Block block;
        bool done = false;
        std::exception_ptr error;
    };
    void work();
    void stop() noexcept;
    bool full_locked() const;
    bool batch_ready_locked() const;
    Bytes spare_locked(std::size_t size);
    void keep_locked(Bytes&& bytes);

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::unique_ptr<Job>> jobs_; // in submission order
    std::deque<Job*> waiting_;              // not started yet, in submission order
    std::size_t bytes_in_flight_ = 0;
    std::size_t byte_budget_ = 0;
    std::size_t job_budget_ = 0;
    bool stopping_ = false;
    bool input_ended_ = false;
    bool batching_ = false;     // blocks are taken by take_next(), on another thread
    bool draining_ = false;     // the taker was let on and has not found an unfinished block
    bool room_wanted_ = false;  // the submitter waits for room
    std::vector<Bytes> spares_; // buffers given back, for the next large blocks
    std::size_t spare_budget_ = 0;
    std::condition_variable room_;
    std::atomic<std::uint64_t>* compressed_;
    std::vector<std::thread> threads_;
};

// One whole stream compressed through a pool, cut into blocks of `block_size`: the raw
// Deflate bytes and the CRC-32 of `data`.
struct Compressed {
    std::vector<unsigned char> bytes;
    std::uint32_t crc = 0;
};
Compressed deflate(std::string_view data, unsigned threads, std::size_t block_size = kBlockSize);

} // namespace parallel_deflate
