#include "report/json_text.h"

#include <cstdio>
#include <ctime>

#include "base/capture_time.h"
#include "report/readable_text.h"

namespace {

const char hex_digits[] = "0123456789abcdef";

// One character the reports hold as it is, escaped as JSON needs it.
void append_character(std::string &out, const std::string &value, size_t at, size_t length) {
    switch (value[at]) {
    case '"': out += "\\\""; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    default: out.append(value, at, length);
    }
}

}  // namespace

// The backslash itself becomes \x5c, as in the XML report, so that the
// text reads back to exactly the bytes it came from; in JSON it is written
// as "\\x5c".
std::string json_string(const std::string &value) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(value.data());
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (size_t i = 0; i < value.size();) {
        size_t length = value[i] == '\\' ? 0 : readable_character_length(bytes + i, value.size() - i);
        if (length == 0) {
            out += "\\\\x";
            out += hex_digits[bytes[i] >> 4];
            out += hex_digits[bytes[i] & 0xF];
            i++;
            continue;
        }
        append_character(out, value, i, length);
        i += length;
    }
    out += '"';
    return out;
}

std::string rfc3339_time(const struct timeval &stored, uint16_t ns_past_us) {
    const struct timeval tv = carry_microseconds(stored);
    time_t seconds = tv.tv_sec;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char date[64], fraction[16];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    if (ns_past_us % 1000 != 0)
        snprintf(fraction, sizeof fraction, ".%06ld%03u", long(tv.tv_usec), unsigned(ns_past_us % 1000));
    else
        snprintf(fraction, sizeof fraction, ".%06ld", long(tv.tv_usec));
    return std::string(date) + fraction + "Z";
}

void json_object::begin(const char *name) {
    if (!members.empty()) members += ',';
    members += '"';
    members += name;
    members += "\":";
}

json_object &json_object::text(const char *name, const std::string &value) {
    begin(name);
    members += json_string(value);
    return *this;
}

json_object &json_object::number(const char *name, uint64_t value) {
    begin(name);
    members += std::to_string(value);
    return *this;
}

json_object &json_object::signed_number(const char *name, int64_t value) {
    begin(name);
    members += std::to_string(value);
    return *this;
}

json_object &json_object::flag(const char *name, bool value) {
    begin(name);
    members += value ? "true" : "false";
    return *this;
}

json_object &json_object::seconds(const char *name, const struct timeval &value) {
    char text[64];
    snprintf(text, sizeof text, "%lld.%06ld", (long long)value.tv_sec, long(value.tv_usec));
    begin(name);
    members += text;
    return *this;
}

json_object &json_object::object(const char *name, const json_object &value) {
    if (value.empty()) return *this;
    begin(name);
    members += value.str();
    return *this;
}

json_object &json_object::whole_object(const char *name, const json_object &value) {
    begin(name);
    members += value.str();
    return *this;
}

json_object &json_object::array(const char *name, const json_array &value) {
    if (value.empty()) return *this;
    begin(name);
    members += value.str();
    return *this;
}

void json_array::begin() {
    if (!items.empty()) items += ',';
}

json_array &json_array::add(const json_object &value) {
    begin();
    items += value.str();
    return *this;
}

json_array &json_array::add_number(uint64_t value) {
    begin();
    items += std::to_string(value);
    return *this;
}

json_array &json_array::add_text(const std::string &value) {
    begin();
    items += json_string(value);
    return *this;
}
