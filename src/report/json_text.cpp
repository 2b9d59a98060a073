#include "report/json_text.h"

#include <charconv>
#include <cstdio>
#include <ctime>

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

// A nested value's text within its brackets, without a copy of its own.
void append_braced(std::string &out, char open, const std::string &inner, char close) {
    out += open;
    out += inner;
    out += close;
}

void append_number(std::string &out, uint64_t value) {
    char digits[24];
    char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, size_t(end - digits));
}

}  // namespace

// The backslash itself becomes \x5c, as in the XML report, so that the
// text reads back to exactly the bytes it came from; in JSON it is written
// as "\\x5c".
void append_json_string(std::string &out, const std::string &value) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(value.data());
    out += '"';
    for (size_t i = 0; i < value.size();) {
        // Most text is printable ASCII, which goes as it is, a run at a time.
        size_t run = i;
        while (run < value.size() && bytes[run] >= 0x20 && bytes[run] < 0x80 && bytes[run] != '"' && bytes[run] != '\\')
            run++;
        if (run > i) {
            out.append(value, i, run - i);
            i = run;
            continue;
        }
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
}

std::string json_string(const std::string &value) {
    std::string out;
    append_json_string(out, value);
    return out;
}

std::string rfc3339_time(const capture_time &time) {
    time_t seconds = time_t(time.seconds);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char date[64], fraction[16];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    if (time.finer_than_microseconds()) snprintf(fraction, sizeof fraction, ".%09u", unsigned(time.nanoseconds));
    else snprintf(fraction, sizeof fraction, ".%06u", unsigned(time.microseconds()));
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
    append_json_string(members, value);
    return *this;
}

json_object &json_object::number(const char *name, uint64_t value) {
    begin(name);
    append_number(members, value);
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
    append_braced(members, '{', value.member_text(), '}');
    return *this;
}

json_object &json_object::whole_object(const char *name, const json_object &value) {
    begin(name);
    append_braced(members, '{', value.member_text(), '}');
    return *this;
}

json_object &json_object::whole_array(const char *name, const json_array &value) {
    begin(name);
    append_braced(members, '[', value.item_text(), ']');
    return *this;
}

json_object &json_object::array(const char *name, const json_array &value) {
    if (value.empty()) return *this;
    begin(name);
    append_braced(members, '[', value.item_text(), ']');
    return *this;
}

void json_array::begin() {
    if (!items.empty()) items += ',';
}

json_array &json_array::add(const json_object &value) {
    begin();
    append_braced(items, '{', value.member_text(), '}');
    return *this;
}

json_array &json_array::add_number(uint64_t value) {
    begin();
    append_number(items, value);
    return *this;
}

json_array &json_array::add_text(const std::string &value) {
    begin();
    append_json_string(items, value);
    return *this;
}

const char ecs_version[] = "8.11.0";

json_object ecs_object() { return json_object().text("version", ecs_version); }
