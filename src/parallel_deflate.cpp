// How the pool works.
//
// The caller (the archive writer's thread) cuts each file into blocks of kBlockSize bytes,
// gives every block the 32 KiB of input before it as its dictionary, and submits it. A job
// goes on two lists: `jobs_`, every job in flight in submission order, and `waiting_`, the
// jobs no thread has started. The compressing threads drain `waiting_` from its front and
// compress outside the lock; the caller drains `jobs_` from its front with take(), so the
// output leaves in the order the input came. A thread that finishes the oldest job wakes
// the caller; the others it finds done when it gets to them.
//
// The caller never waits to submit: it takes whatever is finished after each submit and
// waits only while full(). The archive writer splits that in two: one thread reads and
// submits, waiting in wait_for_room() while full(), and another takes with take_next() and
// writes, so that reading the files and writing the archive overlap. Two budgets say when: the
// input bytes in flight, 2 blocks per thread (the one being compressed and the next, so that no
// thread idles) plus 2 (the one being read and the one being written), which bounds memory whatever
// the file sizes; and 64 jobs per thread, since small files make a job each and their count, not
// their bytes, is what piles up.
//
// The output is the same, byte for byte, whatever the number of threads: a block's bytes
// depend only on its own input, its dictionary (input, not another thread's output), and
// whether it ends its stream. Each block starts from a reset state and ends on a byte
// boundary (a sync flush, or Z_FINISH at the stream's end), so blocks laid end to end are
// one raw Deflate stream, and a pool only changes when a block is compressed, never how.
//
// Stored or compressed. Level 6 searches bytes that cannot shrink (photos, video, music,
// archives) as long as it searches text, about 41 MB/s a core, and then writes them as
// stored blocks anyway. So each block of 16 KiB or more first gets a trial: 4 slices, each
// a 32nd of the block and at most 4 KiB, spread over it, go through one level-1 stream.
// Measured on a full block, such a sample costs a tenth of a 64 KiB one on random bytes
// (level 1 slows down as its hash table fills), comes within 0.2 % of what level 6 does
// with the whole block on data that barely shrinks, and, spread out, still sees the text in
// a block that is half random. A block whose sample saves less than 0.3 % is written as
// stored blocks of at most 65,535 bytes, and so is any block that level 6 made larger than
// that, which is all that bounds the untried small ones. Stored blocks end on a byte
// boundary too, and the next block's dictionary is input, which an inflater holds whatever
// the kind of the block before, so the stream stays valid in every mix. The trial looks
// only at the block's own bytes, so the choice too is the same whatever the pool. What it
// misses: repeats further apart than a slice in data that otherwise looks random.

#include "parallel_deflate.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <zlib.h>

namespace parallel_deflate {

namespace {

constexpr unsigned kMaxThreads = 16;
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// Small files make many small jobs: the count is bounded as well as the bytes.
constexpr std::size_t kJobsPerThread = 64;
constexpr int kTrialLevel = 1;
constexpr std::size_t kTrialSlices = 4;
constexpr std::size_t kTrialSliceMax = std::size_t{4} * 1024;
// Smaller blocks go to level 6 untried: a trial's fixed cost, building its code tables, is a
// third of what compressing a 4 KB file costs, and falling back to stored still bounds them.
constexpr std::size_t kTrialMinBlock = std::size_t{16} * 1024;
// A block is compressed only when its sample comes out at most this many thousandths of
// its size: below a 0.3 % saving, storing loses less than 0.5 % against level 6.
constexpr std::size_t kCompressBelowPerMille = 997;
constexpr std::size_t kMaxStored = 65535;
constexpr std::size_t kStoredHeaderSize = 5;
// Buffers of large blocks are used again, input and output alike: a fresh one costs the
// system a page fault and a cleared page for every 4 KiB. Their room holds a block's input
// and what Deflate or storing may make of it.
// What the finished blocks at the front come to before a taker on another thread is woken.
constexpr std::size_t kBatchJobs = 32;
constexpr std::size_t kBatchBytes = kBlockSize / 2;
constexpr std::size_t kRecycledFrom = std::size_t{64} * 1024;
constexpr std::size_t kRecycledCapacity = kBlockSize + std::size_t{4} * 1024;

std::atomic<unsigned> thread_limit{0};

[[noreturn]] void zlib_failed(const char* what, int code) {
    throw std::runtime_error(std::string("zlib: ") + what + " (" + std::to_string(code) + ")");
}

void init(z_stream& zs, int level) {
    const int rc =
        deflateInit2(&zs, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        zlib_failed("deflateInit2", rc);
    }
}

std::size_t stored_size(std::size_t size) {
    const std::size_t pieces = std::max<std::size_t>(1, (size + kMaxStored - 1) / kMaxStored);
    return size + pieces * kStoredHeaderSize;
}

// Returns where the block's bytes go.
unsigned char* put_stored_header(unsigned char* out, std::size_t size, bool final) {
    // BFINAL and BTYPE 00 in the low three bits, the rest padding up to the byte boundary.
    *out++ = final ? 1 : 0;
    for (const std::size_t word : {size, ~size}) {
        *out++ = static_cast<unsigned char>(word & 0xFF);
        *out++ = static_cast<unsigned char>((word >> 8) & 0xFF);
    }
    return out;
}

// The block as stored blocks; an empty last block still gets one, to end the stream.
void store(Block& block) {
    const Bytes& in = block.input;
    Bytes& out = block.output;
    out.resize(stored_size(in.size()));
    unsigned char* to = out.data();
    std::size_t at = 0;
    do {
        const std::size_t size = std::min(kMaxStored, in.size() - at);
        to = put_stored_header(to, size, block.last && at + size == in.size());
        if (size != 0) {
            std::memcpy(to, in.data() + at, size);
        }
        to += size;
        at += size;
    } while (at < in.size());
}

} // namespace

void set_thread_limit(unsigned limit) noexcept {
    thread_limit.store(limit);
}

unsigned thread_count() noexcept {
    unsigned n = std::min(std::max(std::thread::hardware_concurrency(), 1u), kMaxThreads);
    const unsigned limit = thread_limit.load();
    if (limit != 0) {
        n = std::min(n, limit);
    }
    return n;
}

std::uint32_t crc_combine(std::uint32_t first, std::uint32_t second, std::size_t second_size) {
    return static_cast<std::uint32_t>(
        crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

// deflateEnd of a stream whose init failed, or never ran, does nothing.
struct Deflater::State {
    ~State() {
        deflateEnd(&stream);
        deflateEnd(&trial);
    }
    z_stream stream{};
    z_stream trial{};
    std::vector<unsigned char> trial_output;
};

Deflater::Deflater() : state_(std::make_unique<State>()) {
    init(state_->stream, kLevel);
    init(state_->trial, kTrialLevel);
}

Deflater::~Deflater() = default;

void Deflater::compress(Block& block) {
    if (shrinks(block.input)) {
        deflate_block(block);
        if (block.output.size() > stored_size(block.input.size())) {
            store(block);
        }
    } else {
        store(block);
    }
    block.crc = static_cast<std::uint32_t>(
        crc32(0, block.input.data(), static_cast<uInt>(block.input.size())));
    block.input_size = block.input.size();
    block.dictionary = {};
}

// The trial: whether level 1 brings kTrialSlices slices, each a 32nd of the block at most
// kTrialSliceMax, spread evenly, under kCompressBelowPerMille of their size. They go
// through one stream, so that they share one set of code tables, whose output space is
// just that much: a sample that does not shrink stops early.
bool Deflater::shrinks(const Bytes& input) {
    if (input.size() < kTrialMinBlock) {
        return true;
    }
    const std::size_t slice = std::min(input.size() / 32, kTrialSliceMax);
    const std::size_t stride = input.size() / kTrialSlices;
    std::vector<unsigned char>& out = state_->trial_output;
    out.resize(kTrialSlices * slice * kCompressBelowPerMille / 1000);
    z_stream& zs = state_->trial;
    int rc = deflateReset(&zs);
    if (rc != Z_OK) {
        zlib_failed("deflateReset", rc);
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    for (std::size_t i = 0; i < kTrialSlices; ++i) {
        const bool final = i + 1 == kTrialSlices;
        zs.next_in = const_cast<unsigned char*>(input.data()) + i * stride;
        zs.avail_in = static_cast<uInt>(slice);
        rc = deflate(&zs, final ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) {
            zlib_failed("deflate", rc);
        }
        if (final) {
            return rc == Z_STREAM_END;
        }
        if (zs.avail_out == 0) {
            return false;
        }
    }
    return false;
}

void Deflater::deflate_block(Block& block) {
    z_stream& zs = state_->stream;
    int rc = deflateReset(&zs);
    if (rc == Z_OK && !block.dictionary.empty()) {
        rc = deflateSetDictionary(&zs, block.dictionary.data(),
                                  static_cast<uInt>(block.dictionary.size()));
    }
    if (rc != Z_OK) {
        zlib_failed("deflateReset", rc);
    }
    // Sync flush ends the block on a byte boundary with an empty stored block, so that the
    // next one, compressed elsewhere, can simply follow it.
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    block.output.resize(deflateBound(&zs, static_cast<uLong>(block.input.size())) + 16);
    zs.next_in = block.input.data();
    zs.avail_in = static_cast<uInt>(block.input.size());
    std::size_t produced = 0;
    for (;;) {
        if (produced == block.output.size()) {
            block.output.resize(block.output.size() * 2);
        }
        zs.next_out = block.output.data() + produced;
        zs.avail_out = static_cast<uInt>(block.output.size() - produced);
        rc = deflate(&zs, flush);
        produced = block.output.size() - zs.avail_out;
        if (rc == Z_STREAM_ERROR) {
            zlib_failed("deflate", rc);
        }
        const bool finished = block.last ? rc == Z_STREAM_END : zs.avail_out != 0;
        if (finished) {
            break;
        }
    }
    block.output.resize(produced);
}

Pool::Pool(unsigned threads, std::atomic<std::uint64_t>* compressed)
    : byte_budget_((2 * std::size_t{threads} + 2) * kBlockSize),
      job_budget_(kJobsPerThread * std::max(threads, 1u)),
      spare_budget_(2 * (2 * std::size_t{std::max(threads, 1u)} + 2)), compressed_(compressed) {
    try {
        for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
            threads_.emplace_back(&Pool::work, this);
        }
    } catch (...) {
        stop();
        throw;
    }
}

Pool::~Pool() {
    stop();
}

void Pool::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

void Pool::submit(Block block) {
    auto job = std::make_unique<Job>();
    const std::size_t bytes = block.input.size();
    job->block = std::move(block);
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(job.get());
        jobs_.push_back(std::move(job));
        bytes_in_flight_ += bytes;
    }
    work_ready_.notify_one();
}

bool Pool::full() const {
    std::lock_guard lock(mutex_);
    return full_locked();
}

bool Pool::full_locked() const {
    return bytes_in_flight_ >= byte_budget_ || jobs_.size() >= job_budget_;
}

// A submitter that must wait lets the taker on at once, whatever it has gathered.
void Pool::wait_for_room() {
    std::unique_lock lock(mutex_);
    if (full_locked()) {
        room_wanted_ = true;
        job_done_.notify_one();
        room_.wait(lock, [this] { return !full_locked(); });
        room_wanted_ = false;
    }
}

// Once let on, the taker takes every finished block at the front before it waits again.
std::optional<Block> Pool::take_next() {
    {
        std::unique_lock lock(mutex_);
        batching_ = true;
        job_done_.wait(lock, [this] {
            if (jobs_.empty()) {
                return input_ended_;
            }
            if (!jobs_.front()->done) {
                draining_ = false;
                return false;
            }
            draining_ = draining_ || batch_ready_locked();
            return draining_;
        });
        if (jobs_.empty()) {
            return std::nullopt;
        }
    }
    return take();
}

// Whether the finished blocks at the front are worth waking the taker for. One that takes
// on another thread is woken for a batch of small blocks, not for each: a wake-up costs as
// much as writing a small file's entry.
bool Pool::batch_ready_locked() const {
    if (!batching_ || input_ended_ || room_wanted_) {
        return true;
    }
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const auto& job : jobs_) {
        if (!job->done) {
            break;
        }
        bytes += job->block.input_size;
        if (++count >= kBatchJobs || bytes >= kBatchBytes) {
            return true;
        }
    }
    return false;
}

Bytes Pool::buffer(std::size_t size) {
    std::lock_guard lock(mutex_);
    return spare_locked(size);
}

void Pool::recycle(Block&& block) {
    std::lock_guard lock(mutex_);
    keep_locked(std::move(block.output));
}

Bytes Pool::spare_locked(std::size_t size) {
    Bytes bytes;
    if (size < kRecycledFrom) {
        return bytes;
    }
    if (!spares_.empty()) {
        bytes = std::move(spares_.back());
        spares_.pop_back();
        bytes.clear();
    }
    bytes.reserve(kRecycledCapacity);
    return bytes;
}

void Pool::keep_locked(Bytes&& bytes) {
    if (bytes.capacity() >= kRecycledCapacity && spares_.size() < spare_budget_) {
        spares_.push_back(std::move(bytes));
    }
}

void Pool::end_input() {
    {
        std::lock_guard lock(mutex_);
        input_ended_ = true;
    }
    job_done_.notify_all();
}

bool Pool::empty() const {
    std::lock_guard lock(mutex_);
    return jobs_.empty();
}

bool Pool::ready() const {
    std::lock_guard lock(mutex_);
    return !jobs_.empty() && jobs_.front()->done;
}

Block Pool::take() {
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [this] { return jobs_.front()->done; });
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    bytes_in_flight_ -= job->block.input_size;
    lock.unlock();
    room_.notify_one();
    if (job->error) {
        std::rethrow_exception(job->error);
    }
    return std::move(job->block);
}

// A thread's failure, even to set up its compressor, travels with the blocks it was
// given to the caller that takes them.
void Pool::work() {
    std::unique_ptr<Deflater> deflater;
    std::exception_ptr setup_error;
    try {
        deflater = std::make_unique<Deflater>();
    } catch (...) {
        setup_error = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) {
            return;
        }
        Job* job = waiting_.front();
        waiting_.pop_front();
        const std::size_t bytes = job->block.input.size();
        job->block.output = spare_locked(bytes);
        lock.unlock();
        std::exception_ptr error = setup_error;
        if (!error) {
            try {
                deflater->compress(job->block);
            } catch (...) {
                error = std::current_exception();
            }
        }
        job->block.input_size = bytes;
        if (compressed_ != nullptr) {
            compressed_->fetch_add(bytes, std::memory_order_relaxed);
        }
        lock.lock();
        keep_locked(std::move(job->block.input));
        job->block.input = {};
        job->error = error;
        job->done = true;
        // Only a finished oldest block lets the taker on; the others it finds done on its
        // way, unless they complete the batch it waits for.
        const bool front_done = jobs_.front()->done;
        if (front_done && (job == jobs_.front().get() || batching_) && batch_ready_locked()) {
            job_done_.notify_one();
        }
    }
}

Compressed deflate(std::string_view data, unsigned threads, std::size_t block_size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    Pool pool(threads);
    Compressed result;
    const auto take_one = [&] {
        Block block = pool.take();
        result.crc = crc_combine(result.crc, block.crc, block.input_size);
        result.bytes.insert(result.bytes.end(), block.output.begin(), block.output.end());
    };
    std::size_t at = 0;
    do {
        const std::size_t size = std::min(block_size, data.size() - at);
        Block block;
        append(block.input, bytes + at, size);
        const std::size_t primed = std::min(at, kWindowSize);
        append(block.dictionary, bytes + at - primed, primed);
        block.first = at == 0;
        at += size;
        block.last = at == data.size();
        while (pool.full()) {
            take_one();
        }
        pool.submit(std::move(block));
    } while (at < data.size());
    while (!pool.empty()) {
        take_one();
    }
    return result;
}

} // namespace parallel_deflate
