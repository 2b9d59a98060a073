// The template check that stands before the run, and the expansion it
// makes safe.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "flow/filename_template.h"
#include "flow/tcpdemux.h"

namespace {

flow flow_with(int32_t vlan, uint64_t connection_count) {
    uint8_t src[4] = {192, 168, 1, 2}, dst[4] = {10, 0, 0, 1};
    flow_addr key(ipaddr::from_ipv4_bytes(src), ipaddr::from_ipv4_bytes(dst), 80, 1234, family_ipv4);
    return flow(key, vlan, {}, {}, 0, connection_count);
}

struct check_case {
    const char *name_template;
    const char *refusal;  // null for a template that passes
};

TEST(check_filename_template, refuses_what_can_name_no_file) {
    const check_case cases[] = {
        {"%A.%a-%B.%b%V%v%C%c", nullptr},
        {"%T%tT%A.%a-%B.%bc%#", nullptr},
        {"100%%", nullptr},
        {"missing/%A", nullptr},  // opening it fails per flow and is recorded
        {"a..b/%A", nullptr},
        {"../%A", nullptr},  // the operator's own text, taken as it stands
        {"%A%", "Invalid filename_template: %A% cannot end with a %"},
        {"%", "Invalid filename_template: % cannot end with a %"},
        {"%A-%Q", "Invalid filename_template: %A-%Q; unknown character: Q"},
        {"%/x", "Invalid filename_template: %/x; unknown character: /"},
        {"", "Invalid filename_template: an empty template names no file"},
        {"..%#/x", nullptr},
        {".%%./x", nullptr},
    };
    for (const check_case &c : cases) {
        std::string error = "untouched";
        bool passed = check_filename_template(c.name_template, &error);
        EXPECT_EQ(c.refusal == nullptr, passed) << c.name_template;
        EXPECT_EQ(c.refusal ? c.refusal : "untouched", error) << c.name_template;
    }
}

TEST(expand_filename_template, a_code_the_check_refuses_is_copied_as_it_stands) {
    const flow f = flow_with(flow::NO_VLAN, 0);
    EXPECT_EQ("00080-%Q", expand_filename_template("%a-%Q", f));
    EXPECT_EQ("00080%", expand_filename_template("%a%", f));
    EXPECT_EQ("", expand_filename_template("", f));
}

TEST(expand_filename_template, optional_codes_show_only_when_present) {
    EXPECT_EQ("x", expand_filename_template("x%V%v%C%c", flow_with(flow::NO_VLAN, 0)));
    EXPECT_EQ("x--7c3", expand_filename_template("x%V%v%C%c", flow_with(7, 3)));
    EXPECT_EQ("0-%", expand_filename_template("%#-%%", flow_with(flow::NO_VLAN, 0)));
}

flow ipv6_flow_at(time_t seconds) {
    uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t dst[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    flow_addr key(ipaddr(src), ipaddr(dst), 443, 50000, family_ipv6);
    return flow(key, 12, {seconds, 0}, {seconds, 0}, 0, 4);
}

// Every name a flow is given, and what is derived from it, is taken;
// names no flow can be given pass, whatever the template.
TEST(template_may_name, takes_every_name_a_flow_or_its_objects_may_have) {
    const char *const templates[] = {
        "%A.%a-%B.%b%V%v%C%c", "%T%tT%A.%a-%B.%bc%#", "100%%%A", "sub/%A-%b", "%Q%A", "%t", "x%A%A%A%A%a",
    };
    const flow flows[] = {flow_with(flow::NO_VLAN, 0), flow_with(7, 3), ipv6_flow_at(1700000000), ipv6_flow_at(-5)};
    for (const char *name_template : templates)
        for (const flow &f : flows) {
            const std::string name = expand_filename_template(name_template, f);
            for (const char *suffix : {"", "-TLS", "-HTTP-1-BODY", "-H2-3-BODY", "-"})
                EXPECT_TRUE(template_may_name(name_template, name + suffix)) << name_template << " " << name;
        }
}

TEST(template_may_name, leaves_names_no_flow_is_given) {
    const struct {
        const char *name_template;
        const char *name;
    } cases[] = {
        {"%A.%a-%B.%b%V%v%C%c", "report.xml"},
        {"%A.%a-%B.%b%V%v%C%c", "flows.json"},
        {"%A.%a-%B.%b%V%v%C%c", "192.168.001.002.0008-010.000.000.001.01234"},  // a port of 4 digits
        {"%A.%a-%B.%b%V%v%C%c", "192.168.001.002.00080-010.000.000.001.01234x"},
        {"%A.%a-%B.%b%V%v%C%c", "192.168.001.002.00080"},
        {"%t", "index.html"},
        {"%t", ""},
        {"sub/%A", "%A"},
        {"100%%", "100"},
        {"%#", "c3"},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(template_may_name(c.name_template, c.name)) << c.name_template << " " << c.name;
}

}  // namespace

namespace {

TEST(has_flow_file_name_shape, tells_a_runs_files_from_others) {
    const struct {
        const char *name;
        bool shape;
    } cases[] = {
        {"010.000.000.001.44000-010.000.000.002.00080", true},
        {"010.000.000.001.44000-010.000.000.002.00080c1", true},
        {"127.000.000.001.08080-127.000.000.001.47318-HTTP-1-BODY", true},
        {"::1.08080-::1.43506", true},
        {"2001:0db8:0000:0000:0000:0000:0000:0001.00443-2001:0db8:0000:0000:0000:0000:0000:0002.50000--5", true},
        {"report.xml", false},
        {".brisand.lock", false},
        {"notes.txt", false},
        {"010.000.000.001.4400-010.000.000.002.00080", false},  // a port of four digits
        {"010.000.000.001.44000-", false},
        {"010.000.000.001.44000_010.000.000.002.00080", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(has_flow_file_name_shape(c.name), c.shape) << c.name;
}

}  // namespace
