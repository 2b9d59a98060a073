// The decompressing reader: detection by content, whole streams of one or
// more members or frames read back at any read size, cut and corrupt
// streams ending early with a reason, plain streams passed through, and a
// source that fails to read.
#include "input/decompressing_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

// Bytes that compress a little but not to nothing, like packet data.
bytes sample_content(size_t size) {
    bytes content(size);
    uint32_t state = 12345;
    for (size_t i = 0; i < size; i++) {
        state = state * 1103515245 + 12345;
        content[i] = (i / 64) % 3 == 0 ? uint8_t(state >> 24) : uint8_t('a' + i % 23);
    }
    return content;
}

bytes gzip_of(const bytes &content) {
    z_stream z = {};
    EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    bytes out(deflateBound(&z, content.size()) + 64);
    z.next_in = const_cast<uint8_t *>(content.data());
    z.avail_in = uInt(content.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// With a content checksum, as the zstd tool writes by default.
bytes zstd_of(const bytes &content) {
    bytes out(ZSTD_compressBound(content.size()));
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    size_t size = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

// As zstd writes from a pipe: no content size, so the frame keeps the
// window it was given (2^window_log bytes).
bytes zstd_streamed_with_window(const bytes &content, int window_log) {
    bytes out(ZSTD_compressBound(content.size()) + 64);
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    ZSTD_inBuffer in = {content.data(), content.size(), 0};
    ZSTD_outBuffer output = {out.data(), out.size(), 0};
    // Given in one call with the end, the size would be known.
    ZSTD_compressStream2(context, &output, &in, ZSTD_e_continue);
    ZSTD_inBuffer none = {nullptr, 0, 0};
    EXPECT_EQ(0u, ZSTD_compressStream2(context, &output, &none, ZSTD_e_end));
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

bytes joined(const bytes &a, const bytes &b) {
    bytes both(a);
    both.insert(both.end(), b.begin(), b.end());
    return both;
}

// What a reader gives for `source`: its first bytes handed over as the
// head (as the capture reader does after looking at them), the rest read
// from a file, `chunk` bytes per call.
struct read_result {
    bytes out;
    std::string damage;
    stream_compression kind;
    uint64_t source_bytes;
    bool failed = false;
    bool refused = false;
};

read_result read_through(const bytes &source, size_t chunk,
                         uint64_t zstd_window_max_bytes = default_zstd_window_max_bytes) {
    scratch_dir dir;
    std::string path = dir.file("source");
    size_t head_len = source.size() < decompressing_reader::head_capacity_bytes
                          ? source.size()
                          : decompressing_reader::head_capacity_bytes;
    write_file(path, source.data() + head_len, source.size() - head_len);
    decompressing_reader reader(open(path.c_str(), O_RDONLY), source.data(), head_len, zstd_window_max_bytes);
    read_result result;
    bytes buffer(chunk);
    for (;;) {
        ssize_t got = reader.read(buffer.data(), chunk);
        if (got < 0) result.failed = true;
        if (got <= 0) break;
        result.out.insert(result.out.end(), buffer.begin(), buffer.begin() + got);
    }
    result.damage = reader.damage();
    result.refused = reader.refused();
    result.kind = reader.kind();
    result.source_bytes = reader.source_bytes_read() + head_len;
    return result;
}

bool is_prefix(const bytes &part, const bytes &whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(DetectCompression, ByTheFirstBytes) {
    struct {
        bytes head;
        stream_compression expected;
    } cases[] = {
        {{0x1F, 0x8B, 0x08, 0x00}, stream_compression::gzip}, {{0x28, 0xB5, 0x2F, 0xFD}, stream_compression::zstd},
        {{0xD4, 0xC3, 0xB2, 0xA1}, stream_compression::none},  // pcap
        {{0x0A, 0x0D, 0x0D, 0x0A}, stream_compression::none},  // pcapng
        {{0x1F, 0x8B, 0x08}, stream_compression::none},        // too short to tell
        {{0x28, 0xB5, 0x2F, 0xFE}, stream_compression::none}, {{}, stream_compression::none},
    };
    for (const auto &c : cases) EXPECT_EQ(c.expected, detect_compression(c.head.data(), c.head.size()));
}

TEST(DecompressingReader, WholeStreamsAtEveryReadSize) {
    bytes first = sample_content(300000), second = sample_content(70001);
    struct {
        const char *name;
        bytes source;
        bytes expected;
        stream_compression kind;
    } cases[] = {
        {"gzip", gzip_of(first), first, stream_compression::gzip},
        {"zstd", zstd_of(first), first, stream_compression::zstd},
        {"two gzip members", joined(gzip_of(first), gzip_of(second)), joined(first, second), stream_compression::gzip},
        {"two zstd frames", joined(zstd_of(first), zstd_of(second)), joined(first, second), stream_compression::zstd},
        {"plain", first, first, stream_compression::none},
        {"plain, shorter than a head", bytes{1, 2, 3}, bytes{1, 2, 3}, stream_compression::none},
        {"empty gzip content", gzip_of(bytes()), bytes(), stream_compression::gzip},
    };
    for (const auto &c : cases) {
        for (size_t chunk : {size_t(1), size_t(4093), size_t(1) << 20}) {
            if (chunk == 1 && c.expected.size() > 100000) continue;  // a million calls say nothing more
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            read_result result = read_through(c.source, chunk);
            EXPECT_EQ(c.kind, result.kind);
            EXPECT_EQ("", result.damage);
            EXPECT_FALSE(result.failed);
            EXPECT_TRUE(result.out == c.expected);
            EXPECT_EQ(c.source.size(), result.source_bytes);
        }
    }
}

TEST(DecompressingReader, CutStreamsEndEarlyWithAPrefix) {
    bytes content = sample_content(200000);
    for (bool zstd : {false, true}) {
        bytes whole = zstd ? zstd_of(content) : gzip_of(content);
        for (size_t length : {size_t(9), size_t(20), whole.size() / 3, whole.size() - 1}) {
            SCOPED_TRACE(std::string(zstd ? "zstd" : "gzip") + " cut at " + std::to_string(length));
            read_result result = read_through(bytes(whole.begin(), whole.begin() + length), 4096);
            EXPECT_FALSE(result.failed);
            EXPECT_NE(std::string::npos, result.damage.find("cut short")) << result.damage;
            // Cut inside the trailer, every byte of content may be there.
            EXPECT_TRUE(is_prefix(result.out, content));
        }
    }
}

TEST(DecompressingReader, CorruptStreamsEndWithAReason) {
    bytes content = sample_content(200000);
    for (bool zstd : {false, true}) {
        bytes damaged = zstd ? zstd_of(content) : gzip_of(content);
        // Deflate and zstd only check their sums at the end of a member or
        // frame, so what comes before the fault may be wrong: only the end
        // and its reason are certain.
        for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; i++) damaged[i] ^= 0x5A;
        SCOPED_TRACE(zstd ? "zstd" : "gzip");
        read_result result = read_through(damaged, 4096);
        EXPECT_FALSE(result.failed);
        EXPECT_NE(std::string::npos, result.damage.find("corrupt")) << result.damage;
        EXPECT_LE(result.out.size(), content.size() + 65536);
    }
}

// A frame's window is what its header asks, read up to the run's bound: a
// wider window than the library's default of 128 MiB is read, one above
// the bound ends the stream as refused (the rest lost), not as corrupt.
TEST(DecompressingReader, ZstdWindowsUpToTheBound) {
    bytes first = sample_content(70000), second = sample_content(50000);
    bytes source = joined(zstd_of(first), zstd_streamed_with_window(second, 28));
    const uint64_t mebibyte = 1 << 20;
    read_result wide = read_through(source, 4096);
    EXPECT_TRUE(wide.out == joined(first, second));
    EXPECT_EQ("", wide.damage);
    EXPECT_FALSE(wide.refused);
    for (size_t chunk : {size_t(7), size_t(4096)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        read_result bounded = read_through(source, chunk, 255 * mebibyte);
        EXPECT_TRUE(bounded.out == first);
        EXPECT_TRUE(bounded.refused);
        EXPECT_FALSE(bounded.failed);
        EXPECT_EQ("the zstd frame at compressed byte " + std::to_string(zstd_of(first).size()) +
                      " asks for a window of 268435456 bytes (256 MiB), above --zstd-window-max "
                      "255 MiB",
                  bounded.damage);
    }
    EXPECT_TRUE(read_through(source, 4096, 256 * mebibyte).out == joined(first, second));
}

// The decoding runs on a thread of the reader's own; the run is told that
// its source is quiet on the reading thread, where it can bring what it
// holds to disk, and the stream still comes out whole.
TEST(DecompressingReader, AQuietCompressedPipeIsToldOnTheReadingThread) {
    struct thread_recorder : input_wait_listener {
        std::vector<std::thread::id> calls;
        void input_waits() override { calls.push_back(std::this_thread::get_id()); }
    } recorder;
    bytes content = sample_content(300000);
    bytes compressed = gzip_of(content);
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    std::thread writer([&] {
        // The first four bytes are the reader's head, as if already read.
        size_t half = compressed.size() / 2;
        EXPECT_EQ(ssize_t(half - 4), write(ends[1], compressed.data() + 4, half - 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(ssize_t(compressed.size() - half),
                  write(ends[1], compressed.data() + half, compressed.size() - half));
        close(ends[1]);
    });
    bytes out;
    {
        decompressing_reader reader(ends[0], compressed.data(), 4);
        reader.set_wait_listener(&recorder);
        uint8_t buffer[8192];
        for (ssize_t got; (got = reader.read(buffer, sizeof(buffer))) > 0;) out.insert(out.end(), buffer, buffer + got);
        EXPECT_EQ("", reader.damage());
    }
    writer.join();
    EXPECT_TRUE(out == content);
    EXPECT_FALSE(recorder.calls.empty());
    for (std::thread::id id : recorder.calls) EXPECT_EQ(std::this_thread::get_id(), id);
}

TEST(DecompressingReader, BytesAfterTheLastGzipMember) {
    bytes content = sample_content(5000);
    bytes padded = joined(gzip_of(content), bytes(512, 0));
    read_result result = read_through(padded, 4096);
    EXPECT_TRUE(result.out == content);
    EXPECT_EQ("bytes after the end of the gzip data", result.damage);
}

TEST(DecompressingReader, ASourceThatCannotBeReadFails) {
    scratch_dir dir;
    bytes head = {0x28, 0xB5, 0x2F, 0xFD};
    decompressing_reader reader(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY), head.data(), head.size());
    uint8_t buffer[64];
    EXPECT_EQ(-1, reader.read(buffer, sizeof(buffer)));
    EXPECT_EQ(EISDIR, errno);
}

TEST(DecompressingReader, StreamOwnsTheReaderAndItsDescriptor) {
    scratch_dir dir;
    bytes content = sample_content(100000);
    bytes compressed = zstd_of(content);
    write_file(dir.file("c"), compressed.data(), compressed.size());
    int fd = open(dir.file("c").c_str(), O_RDONLY);
    FILE *stream = decompressing_reader::open_stream(new decompressing_reader(fd, nullptr, 0));
    ASSERT_NE(nullptr, stream);
    // No head given: the reader saw no magic and passes the bytes through.
    bytes out(compressed.size() + 10);
    EXPECT_EQ(compressed.size(), fread(out.data(), 1, out.size(), stream));
    EXPECT_EQ(0, fclose(stream));
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

}  // namespace
