// Writer threads: segments reach their files at their positions whatever
// the thread count, a wait covers exactly what was queued for a file, the
// digest is fed in queue order, failures are counted on their file, and
// queues far smaller than the data still carry all of it.
#include "output/writer_pool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "test_util.h"

namespace {

struct open_file {
    flow_file file;
    std::string path;
    std::string expected;
};

// Many files written in interleaved segments, some out of order and some
// overlapping, so every queue holds many files and wraps many times.
void write_interleaved(unsigned threads, std::vector<open_file> &files) {
    writer_pool pool;
    pool.start(threads);
    std::mt19937 rng(threads);
    std::vector<uint8_t> segment(9000);
    for (int round = 0; round < 400; round++) {
        for (open_file &f : files) {
            size_t length = 1 + rng() % segment.size();
            size_t position = rng() % 40000;
            for (size_t i = 0; i < length; i++) segment[i] = uint8_t(rng());
            if (f.expected.size() < position + length) f.expected.resize(position + length);
            memcpy(&f.expected[position], segment.data(), length);
            pool.write(f.file, segment.data(), uint32_t(length), position, nullptr);
        }
    }
    pool.wait_all();
    for (open_file &f : files) close(f.file.fd);
}

TEST(writer_pool, every_thread_count_gives_the_same_files) {
    for (unsigned threads : {0u, 2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        scratch_dir dir;
        std::vector<open_file> files(13);
        for (size_t i = 0; i < files.size(); i++) {
            files[i].path = dir.file("f" + std::to_string(i));
            files[i].file.fd = ::open(files[i].path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(files[i].file.fd, 0);
        }
        write_interleaved(threads, files);
        for (const open_file &f : files) EXPECT_TRUE(read_file(f.path) == f.expected) << f.path;
    }
}

TEST(writer_pool, a_wait_for_one_file_covers_all_its_queued_segments) {
    scratch_dir dir;
    writer_pool pool;
    pool.start(4);
    ASSERT_EQ(pool.threads(), 4u);
    flow_file file;
    const std::string path = dir.file("flow");
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file.fd, 0);
    std::string expected;
    for (int i = 0; i < 5000; i++) {
        std::string piece = std::to_string(i) + ";";
        pool.write(file, reinterpret_cast<const uint8_t *>(piece.data()), uint32_t(piece.size()), expected.size(),
                   nullptr);
        expected += piece;
        if (i % 997 == 0) {
            pool.wait(file);
            EXPECT_EQ(read_file(path), expected);
        }
    }
    pool.wait(file);
    EXPECT_EQ(read_file(path), expected);
    close(file.fd);
}

// A job reads what its file's writes put there before it, and one on
// another writer waits for a place queued earlier: a flow's end made on
// the writer of its other direction reads both files whole.
struct file_reading_job : writer_job {
    writer_pool *pool = nullptr;
    writer_ticket first_written;
    std::string paths[2];
    std::string seen[2];
    bool on_writer = false;
    void run() override {
        on_writer = writer_pool::on_writer_thread();
        pool->wait_for(first_written);
        for (int i = 0; i < 2; i++) seen[i] = read_file(paths[i]);
    }
};

TEST(writer_pool, a_job_runs_after_the_writes_queued_before_it) {
    scratch_dir dir;
    writer_pool pool;
    pool.start(2);
    ASSERT_EQ(pool.threads(), 2u);
    flow_file files[2];
    file_reading_job job;
    job.pool = &pool;
    std::string expected[2];
    for (int i = 0; i < 2; i++) {
        job.paths[i] = dir.file("flow" + std::to_string(i));
        files[i].fd = ::open(job.paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(files[i].fd, 0);
    }
    for (int n = 0; n < 3000; n++) {
        for (int i = 0; i < 2; i++) {
            std::string piece = std::to_string(n * 2 + i) + ";";
            pool.write(files[i], reinterpret_cast<const uint8_t *>(piece.data()), uint32_t(piece.size()),
                       expected[i].size(), nullptr);
            expected[i] += piece;
        }
    }
    ASSERT_NE(files[0].writer, files[1].writer);
    job.first_written = pool.latest_task(files[0]);
    writer_ticket place = pool.run_job(files[1], &job);
    EXPECT_EQ(place.writer, files[1].writer);
    // Later writes do not reach what the job reads.
    pool.write(files[1], reinterpret_cast<const uint8_t *>("later"), 5, expected[1].size(), nullptr);
    pool.wait_for(place);
    EXPECT_TRUE(pool.passed(place));
    EXPECT_TRUE(job.on_writer);
    EXPECT_FALSE(writer_pool::on_writer_thread());
    EXPECT_EQ(job.seen[0], expected[0]);
    EXPECT_EQ(job.seen[1], expected[1]);
    pool.wait_all();
    for (flow_file &f : files) close(f.fd);
}

// While the reading thread waits for a writer, it serves what the writers'
// jobs wait for: a job that waits for the reading thread never stalls a
// full queue for good.
TEST(writer_pool, the_reading_thread_serves_jobs_while_it_waits) {
    scratch_dir dir;
    writer_pool pool;
    pool.start(2);
    ASSERT_EQ(pool.threads(), 2u);
    std::atomic<bool> served{false};
    struct waiting_job : writer_job {
        std::atomic<bool> *served;
        void run() override {
            while (!served->load()) std::this_thread::yield();
        }
    } job;
    job.served = &served;
    pool.serve_while_waiting = [&served] { served.store(true); };
    flow_file file;
    file.fd = ::open(dir.file("flow").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file.fd, 0);
    pool.run_job(file, &job);
    // More segments than the queue holds: the submits wait for the writer,
    // which waits for the job, which waits for the reading thread.
    std::vector<uint8_t> segment(1000, 'x');
    for (size_t i = 0; i < 2 * writer_pool::queue_segments; i++)
        pool.write(file, segment.data(), uint32_t(segment.size()), i * segment.size(), nullptr);
    pool.wait_all();
    EXPECT_TRUE(served.load());
    close(file.fd);
}

TEST(writer_pool, the_digest_is_fed_in_queue_order_by_the_writer) {
    scratch_dir dir;
    for (unsigned threads : {0u, 2u}) {
        writer_pool pool;
        pool.start(threads);
        flow_file file;
        file.fd = ::open(dir.file("d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        context_md5_t context;
        MD5Init(&context);
        std::string all;
        for (int i = 0; i < 3000; i++) {
            std::string piece(size_t(1 + i % 700), char('a' + i % 26));
            pool.write(file, reinterpret_cast<const uint8_t *>(piece.data()), uint32_t(piece.size()), all.size(),
                       &context);
            all += piece;
        }
        pool.wait(file);
        md5_t digest;
        MD5Final(digest.digest, &context);
        EXPECT_EQ(digest.hexdigest(),
                  md5_generator::hash_buf(reinterpret_cast<const uint8_t *>(all.data()), all.size()).hexdigest());
        close(file.fd);
    }
}

TEST(writer_pool, a_failed_write_is_counted_on_its_file_and_feeds_no_digest) {
    scratch_dir dir;
    for (unsigned threads : {0u, 2u}) {
        SCOPED_TRACE(threads);
        writer_pool pool;
        pool.start(threads);
        flow_file good, bad;
        const std::string bad_path = dir.file("read-only");
        good.fd = ::open(dir.file("good").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        bad.fd = ::open(bad_path.c_str(), O_RDONLY | O_CREAT, 0600);
        bad.path = &bad_path;
        context_md5_t context;
        MD5Init(&context);
        const uint8_t data[] = "xyz";
        testing::internal::CaptureStderr();
        pool.write(bad, data, 3, 0, &context);
        pool.write(good, data, 3, 0, nullptr);
        pool.write(bad, data, 3, 3, &context);
        pool.wait_all();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("write to " + bad_path + " failed: Bad file descriptor\n"), std::string::npos) << err;
        EXPECT_EQ(bad.failed_writes, 2u);
        EXPECT_EQ(bad.write_errno, EBADF);
        EXPECT_EQ(good.failed_writes, 0u);
        EXPECT_EQ(pool.failures(), 2u);
        md5_t digest;
        MD5Final(digest.digest, &context);
        EXPECT_EQ(digest.hexdigest(), "d41d8cd98f00b204e9800998ecf8427e");  // fed nothing
        close(good.fd);
        close(bad.fd);
    }
}

// A close handed to the writer comes after the file's queued segments, and
// the pending closes stay within the bound the caller sets.
TEST(writer_pool, a_close_left_to_the_writer_follows_the_files_writes) {
    scratch_dir dir;
    writer_pool pool;
    pool.start(2);
    std::vector<flow_file> files(40);
    std::vector<int> descriptors;
    const std::string piece(5000, 'p');
    for (size_t i = 0; i < files.size(); i++) {
        files[i].fd = ::open(dir.file("c" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(files[i].fd, 0);
        descriptors.push_back(files[i].fd);
        for (uint64_t at = 0; at < 20 * piece.size(); at += piece.size())
            pool.write(files[i], reinterpret_cast<const uint8_t *>(piece.data()), uint32_t(piece.size()), at, nullptr);
        pool.close(files[i]);
        pool.limit_pending_closes(3);
        EXPECT_LE(pool.pending_closes(), 3u);
    }
    for (flow_file &file : files) {
        pool.wait(file);
        EXPECT_EQ(file.fd, -1);
    }
    // Numbers were reused by later opens, but after the last wait none is open.
    for (int fd : descriptors) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
    for (size_t i = 0; i < files.size(); i++)
        EXPECT_EQ(read_file(dir.file("c" + std::to_string(i))).size(), 20 * piece.size());
    pool.wait_all();
    EXPECT_EQ(pool.pending_closes(), 0u);
    EXPECT_EQ(pool.failures(), 0u);
}

// A writer that finds no descriptor left waits for one to come back
// instead of losing the file, and says so to the ring.
TEST(writer_pool, an_open_waits_out_a_shortage_of_descriptors) {
    scratch_dir dir;
    writer_pool pool;
    pool.start(2);
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<int> hogs;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0 && hogs.size() < 4096;) hogs.push_back(fd);
    struct rlimit tight = before;
    tight.rlim_cur = rlim_t(hogs.back()) + 1;  // every descriptor is taken now
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    flow_file file;
    const std::string path = dir.file("flow");
    file.path = &path;
    pool.open(file);
    const uint8_t data[] = {'o', 'k'};
    pool.write(file, data, sizeof data, 0, nullptr);
    std::thread release([&hogs] {
        usleep(50000);
        ::close(hogs.back());
    });
    pool.wait(file);
    release.join();
    hogs.pop_back();
    EXPECT_TRUE(pool.take_shortage());
    EXPECT_FALSE(pool.take_shortage());
    EXPECT_FALSE(file.open_error.failed());
    EXPECT_TRUE(file.created);
    pool.close(file);
    pool.wait_all();
    for (int fd : hogs) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(read_file(path), "ok");
    EXPECT_EQ(pool.open_failures(), 0u);
}

// In-order segments are gathered and written together; a segment that
// does not go on from them (a retransmission into them, a jump ahead)
// writes them first, so the last write of each byte still wins, and the
// digest still sees the file's bytes in order.
TEST(writer_pool, gathered_segments_keep_each_write_at_its_offset_in_order) {
    struct step {
        uint64_t position;
        std::string bytes;
    };
    const std::vector<std::vector<step>> cases = {
        {{0, "aaaa"}, {4, "bbbb"}, {2, "XY"}, {8, "cc"}},       // back into the gathered bytes, then on
        {{0, "aaaa"}, {10, "cc"}, {4, "bbbbbb"}, {0, "A"}},     // a jump ahead, the gap filled, a retransmission
        {{5, "later"}, {0, "early"}, {10, "!"}},                // the first segment not at 0
        {{0, std::string(70000, 'L')}, {70000, "tail"}},         // larger than a buffer
        {{0, std::string(65535, 'm')}, {65535, "nn"}, {3, "o"}},  // past a buffer's end
    };
    scratch_dir dir;
    for (unsigned threads : {0u, 2u}) {
        for (size_t c = 0; c < cases.size(); c++) {
            SCOPED_TRACE(std::to_string(threads) + " threads, case " + std::to_string(c));
            writer_pool pool;
            pool.start(threads);
            flow_file file;
            const std::string path = dir.file("g" + std::to_string(threads) + "-" + std::to_string(c));
            file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::string expected;
            for (const step &s : cases[c]) {
                if (expected.size() < s.position + s.bytes.size()) expected.resize(s.position + s.bytes.size());
                expected.replace(size_t(s.position), s.bytes.size(), s.bytes);
                pool.write(file, reinterpret_cast<const uint8_t *>(s.bytes.data()), uint32_t(s.bytes.size()),
                           s.position, nullptr);
            }
            pool.close(file);
            pool.wait(file);
            EXPECT_TRUE(read_file(path) == expected);
        }
    }
}

// Without threads the gathered bytes reach the file when they are handed
// on: by a segment elsewhere, a wait, a job, a close, or flush_all (the
// run's quiet input, its end); never later than a reader could look.
TEST(writer_pool, gathered_segments_reach_the_file_at_every_hand_over) {
    scratch_dir dir;
    writer_pool pool;
    flow_file file;
    const std::string path = dir.file("h");
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const uint8_t bytes[] = "abcdef";
    pool.write(file, bytes, 3, 0, nullptr);
    EXPECT_FALSE(pool.done(file));
    pool.write(file, bytes + 3, 3, 3, nullptr);
    EXPECT_EQ(read_file(path), "");  // gathered, not written yet
    pool.write(file, bytes, 1, 0, nullptr);  // not where they end: they go first
    EXPECT_EQ(read_file(path), "abcdef");
    pool.wait(file);
    EXPECT_EQ(read_file(path), "abcdef");
    EXPECT_TRUE(pool.done(file));
    pool.write(file, bytes, 2, 6, nullptr);
    pool.flush_all();
    EXPECT_EQ(read_file(path), "abcdefab");
    pool.write(file, bytes, 2, 8, nullptr);
    pool.close(file);
    EXPECT_EQ(read_file(path), "abcdefabab");
}

// More open files than the bound has buffers for: the buffers stop at the
// bound and the files past it are written a segment at a time, whole.
TEST(writer_pool, the_gathering_buffers_stay_within_their_bound) {
    const size_t most = writer_pool::coalescing_memory_bytes / coalesced_write::capacity_bytes;
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const size_t files_wanted = most + 20;
    if (limit.rlim_cur < files_wanted + 64) GTEST_SKIP() << "needs " << files_wanted + 64 << " descriptors";
    scratch_dir dir;
    for (unsigned threads : {0u, 3u}) {
        SCOPED_TRACE(threads);
        writer_pool pool;
        pool.start(threads);
        std::vector<flow_file> files(files_wanted);
        std::vector<std::string> paths(files.size());
        for (size_t i = 0; i < files.size(); i++) {
            paths[i] = dir.file("b" + std::to_string(i));
            files[i].fd = ::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(files[i].fd, 0);
        }
        const uint8_t piece[] = "0123456789";
        for (int round = 0; round < 3; round++)
            for (size_t i = 0; i < files.size(); i++) pool.write(files[i], piece, 10, uint64_t(round) * 10, nullptr);
        EXPECT_LE(pool.coalescing_buffers(), most);
        pool.wait_all();
        for (size_t i = 0; i < files.size(); i++) {
            EXPECT_EQ(read_file(paths[i]), "012345678901234567890123456789") << paths[i];
            close(files[i].fd);
        }
    }
}

TEST(writer_pool, one_thread_is_no_thread) {
    writer_pool pool;
    pool.start(1);
    EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
