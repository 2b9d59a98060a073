// The input loop: the check of every input before the run (link types the
// run cannot decode, standard input given twice), and the reading of the
// inputs in order into the stages after them, going on past an input that
// fails.
#include "input/input_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "debug_level_guard.h"
#include "input/embedded_secrets_listener.h"
#include "test_util.h"

namespace {

// What the loop handed on, in order.
class recording_consumer : public input_consumer {
public:
    struct start {
        int datalink_type;
        std::string name;
        bool start_new_connections;
    };
    std::vector<start> starts;
    std::vector<std::string> frames;  // "input index:caplen:seconds"
    std::string refused_input;        // start_input fails for this name
    int erased = 0;

    bool start_input(int datalink_type, const std::string &name, bool start_new_connections,
                     std::string *error) override {
        starts.push_back({datalink_type, name, start_new_connections});
        if (name != refused_input) return true;
        *error = "refused " + name;
        return false;
    }
    void take_frame(const capture_frame &frame) override {
        frames.push_back(std::to_string(starts.size() - 1) + ":" + std::to_string(frame.caplen) + ":" +
                         std::to_string(frame.time.seconds));
    }
    void input_waits() override {}
    void show_progress(uint64_t, uint64_t) override {}
    void erase_progress() override { erased++; }
};

bool decodes_only_ethernet(int datalink_type, const char *input_name, std::string *error) {
    if (datalink_type == 1) return true;
    *error = std::string("no decoder for ") + std::to_string(datalink_type) + " on " + input_name;
    return false;
}

// A capture of `count` Ethernet frames, the nth at second 100 + n with
// 60 + n bytes.
bytes ethernet_capture(int count) {
    std::vector<capture_record> records;
    for (int n = 0; n < count; n++) {
        capture_record r;
        r.tv_sec = uint32_t(100 + n);
        r.data = bytes(size_t(60 + n), uint8_t(n));
        records.push_back(r);
    }
    return make_pcap(1, records);
}

class input_loop_test : public ::testing::Test {
protected:
    std::string capture(const std::string &name, const bytes &contents) {
        std::string path = dir.file(name);
        EXPECT_TRUE(write_file(path, contents.data(), contents.size()));
        return path;
    }
    // Checks and reads the inputs; whether every one was read, and what the
    // loop said.
    bool check_and_process(capture_inputs &inputs, std::string *said) {
        testing::internal::CaptureStderr();
        bool checked = inputs.check(decodes_only_ethernet);
        bool read = checked && inputs.process(consumer);
        *said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(checked) << *said;
        return read;
    }

    debug_level_guard level{1};
    scratch_dir dir;
    recording_consumer consumer;
};

TEST_F(input_loop_test, a_link_type_the_run_cannot_decode_is_refused_with_its_message) {
    std::vector<capture_record> one(1);
    one[0].data = bytes(40, 0x45);
    const std::string good = capture("good.pcap", ethernet_capture(1));
    const std::string user = capture("user0.pcap", make_pcap(147, one));
    capture_inputs inputs(default_capture_reader(), "");
    inputs.add_file(good, true);
    inputs.add_file(user, true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(inputs.check(decodes_only_ethernet));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(": no decoder for 147 on " + user + "\n"), std::string::npos) << said;
    EXPECT_TRUE(consumer.frames.empty());
}

// Standard input is the same stream each time it is named: the second
// naming is refused before anything is read from it.
int check_standard_input_twice(const char *capture_path) {
    int fd = open(capture_path, O_RDONLY);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) return 2;
    capture_inputs inputs(default_capture_reader(), "");
    inputs.add_file("-", true);
    inputs.add_file("-", false);
    return inputs.check(decodes_only_ethernet) ? 3 : 0;
}

TEST_F(input_loop_test, standard_input_is_read_only_once) {
    const std::string path = capture("stdin.pcap", ethernet_capture(2));
    EXPECT_EXIT(exit(check_standard_input_twice(path.c_str())), ::testing::ExitedWithCode(0),
                "-: standard input can be read only once\n");
}

TEST_F(input_loop_test, every_frame_of_every_input_in_order_with_the_finishing_flag) {
    const std::string first = capture("first.pcap", ethernet_capture(3));
    const std::string second = capture("second.pcap", ethernet_capture(2));
    capture_inputs inputs(default_capture_reader(), "");
    inputs.add_file(first, true);
    inputs.add_file(second, false);  // -R
    inputs.add_file(first, true);    // a file can be read again
    std::string said;
    EXPECT_TRUE(check_and_process(inputs, &said)) << said;
    ASSERT_EQ(consumer.starts.size(), 3u);
    const bool flags[] = {true, false, true};
    const std::string names[] = {first, second, first};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(consumer.starts[i].datalink_type, 1);
        EXPECT_EQ(consumer.starts[i].name, names[i]);
        EXPECT_EQ(consumer.starts[i].start_new_connections, flags[i]);
    }
    EXPECT_EQ(consumer.frames, (std::vector<std::string>{"0:60:100", "0:61:101", "0:62:102", "1:60:100", "1:61:101",
                                                         "2:60:100", "2:61:101", "2:62:102"}));
    EXPECT_GE(consumer.erased, 1);
}

// A capture cut inside a record (a capture killed mid-write) is no
// failure: what came before the cut is read, with a warning, and the run
// goes on.
TEST_F(input_loop_test, a_capture_cut_inside_a_record_is_read_up_to_the_cut) {
    const bytes whole = ethernet_capture(3);
    const std::string cut = capture("cut.pcap", bytes(whole.begin(), whole.end() - 10));
    const std::string last = capture("last.pcap", ethernet_capture(1));
    capture_inputs inputs(default_capture_reader(), "");
    inputs.add_file(cut, true);
    inputs.add_file(last, true);
    std::string said;
    EXPECT_TRUE(check_and_process(inputs, &said)) << said;
    EXPECT_NE(said.find("warning: " + cut + ": "), std::string::npos) << said;
    EXPECT_EQ(consumer.frames, (std::vector<std::string>{"0:60:100", "0:61:101", "1:60:100"}));
}

// An input that fails once the run has begun costs only itself: the loop
// says why, goes on with the next input and reports the failure.
TEST_F(input_loop_test, an_input_that_fails_at_run_time_is_skipped_and_reported) {
    const std::string refused = capture("refused.pcap", ethernet_capture(2));
    const std::string vanishing = capture("vanishing.pcap", ethernet_capture(2));
    const std::string last = capture("last.pcap", ethernet_capture(1));
    consumer.refused_input = refused;
    capture_inputs inputs(default_capture_reader(), "");
    for (const std::string &path : {refused, vanishing, last}) inputs.add_file(path, true);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(inputs.check(decodes_only_ethernet));
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(unlink(vanishing.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(inputs.process(consumer));
    said += testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("refused " + refused + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find(vanishing), std::string::npos) << said;
    // The vanished file never reached the consumer; the last one did.
    ASSERT_EQ(consumer.starts.size(), 2u);
    EXPECT_EQ(consumer.starts[1].name, last);
    EXPECT_EQ(consumer.frames, std::vector<std::string>{"1:60:100"});
}

// The keys a capture carries reach the listener once per reading, before
// the frames after them: a file's check, which reads its start, hands
// nothing on, since the run reads the file again.
class secrets_into_log : public embedded_secrets_listener {
public:
    explicit secrets_into_log(std::vector<std::string> &log_) : log(log_) {}
    void secrets_found(uint32_t, byte_view data, const std::string &source) override {
        log.push_back("secrets " + std::to_string(data.len) + " from " + source);
    }

private:
    std::vector<std::string> &log;
};

TEST_F(input_loop_test, embedded_secrets_reach_the_listener_once_before_the_frames) {
    const std::string keys = test_data("tls13-secrets.pcapng");
    secrets_into_log listener(consumer.frames);
    capture_open_options options;
    options.secrets = &listener;
    capture_inputs inputs(default_capture_reader(), "", options);
    inputs.add_file(keys, true);
    inputs.add_file(keys, true);  // a second reading hands them again
    std::string said;
    EXPECT_TRUE(check_and_process(inputs, &said)) << said;
    const std::string secrets = "secrets " + std::to_string(read_file(test_data("tls13.keys")).size()) + " from " +
                                keys + ", decryption secrets block 1";
    ASSERT_GT(consumer.frames.size(), 2u);
    EXPECT_EQ(secrets, consumer.frames[0]);
    EXPECT_EQ(2, std::count(consumer.frames.begin(), consumer.frames.end(), secrets));
    auto second = std::find(consumer.frames.begin() + 1, consumer.frames.end(), secrets);
    // Every frame of the first reading came between them, each of input 0.
    EXPECT_EQ("1:", second[1].substr(0, 2));
    EXPECT_EQ("0:", second[-1].substr(0, 2));
}

// Standard input is read once, from its check on: its keys are handed on
// while its start is read, before any frame, and only then.
int count_secrets_of_standard_input(const char *capture_path) {
    int fd = open(capture_path, O_RDONLY);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) return 20;
    std::vector<std::string> log;
    secrets_into_log listener(log);
    capture_open_options options;
    options.secrets = &listener;
    capture_inputs inputs(default_capture_reader(), "", options);
    inputs.add_file("-", true);
    if (!inputs.check(decodes_only_ethernet)) return 21;
    size_t at_check = log.size();
    recording_consumer consumer;
    if (!inputs.process(consumer)) return 22;
    return int(at_check * 10 + log.size());
}

TEST_F(input_loop_test, a_pipe_hands_its_secrets_on_once_while_it_is_checked) {
    const std::string keys = test_data("tls13-secrets.pcapng");
    EXPECT_EXIT(exit(count_secrets_of_standard_input(keys.c_str())), ::testing::ExitedWithCode(11), "");
}

}  // namespace
