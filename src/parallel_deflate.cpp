#include "parallel_deflate.h"

#include <algorithm>
#include <atomic>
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

std::atomic<unsigned> thread_limit{0};

[[noreturn]] void zlib_failed(const char* what, int code) {
    throw std::runtime_error(std::string("zlib: ") + what + " (" + std::to_string(code) + ")");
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

struct Deflater::State {
    z_stream stream{};
};

Deflater::Deflater() : state_(std::make_unique<State>()) {
    const int rc = deflateInit2(&state_->stream, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel,
                                Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        zlib_failed("deflateInit2", rc);
    }
}

Deflater::~Deflater() {
    deflateEnd(&state_->stream);
}

void Deflater::compress(Block& block) {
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
    block.crc = static_cast<std::uint32_t>(
        crc32(0, block.input.data(), static_cast<uInt>(block.input.size())));
    block.input_size = block.input.size();
    block.input = {};
    block.dictionary = {};
}

Pool::Pool(unsigned threads)
    : byte_budget_((2 * std::size_t{threads} + 2) * kBlockSize),
      job_budget_(kJobsPerThread * std::max(threads, 1u)) {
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
    return bytes_in_flight_ >= byte_budget_ || jobs_.size() >= job_budget_;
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
        lock.lock();
        job->error = error;
        job->done = true;
        // Only the oldest block lets the taker on; the others it finds done on its way.
        if (job == jobs_.front().get()) {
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
        block.input.assign(bytes + at, bytes + at + size);
        const std::size_t primed = std::min(at, kWindowSize);
        block.dictionary.assign(bytes + at - primed, bytes + at);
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
