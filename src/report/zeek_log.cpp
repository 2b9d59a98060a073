#include "report/zeek_log.h"

#include <cstdio>
#include <ctime>

#include "report/json_text.h"

namespace {

const char hex_digits[] = "0123456789abcdef";
const char unset_mark[] = "-";
const char empty_mark[] = "(empty)";

void append_hex_escape(std::string &out, uint8_t byte) {
    out += "\\x";
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0f];
}

bool escaped_in_field(uint8_t byte, bool in_set) {
    return byte < 0x20 || byte >= 0x7f || byte == '\\' || (in_set && byte == ',');
}

// Seconds and microseconds of a time or a span, the sign before them.
std::string six_decimals(bool negative, uint64_t whole_seconds, uint64_t microseconds) {
    char text[48];
    snprintf(text, sizeof text, "%s%llu.%06llu", negative ? "-" : "", (unsigned long long)whole_seconds,
             (unsigned long long)microseconds);
    return text;
}

std::string tsv_field(const zeek_field &field, const zeek_value &value) {
    if (!value.set) return unset_mark;
    switch (field.type) {
    case zeek_type::time: return zeek_time_text(value.time);
    case zeek_type::interval: return zeek_interval_text(value.nanoseconds);
    case zeek_type::count:
    case zeek_type::port: return std::to_string(value.number);
    case zeek_type::boolean: return value.number ? "T" : "F";
    case zeek_type::string_set:
    case zeek_type::string_vector: {
        if (value.items.empty()) return empty_mark;
        std::string joined;
        for (size_t i = 0; i < value.items.size(); i++) joined += (i ? "," : "") + zeek_escaped(value.items[i], true);
        return joined;
    }
    case zeek_type::string:
    case zeek_type::addr:
    case zeek_type::enum_name: break;
    }
    return zeek_escaped(value.text, false);
}

void append_json_member(std::string &line, const zeek_field &field, const zeek_value &value) {
    line += line.size() > 1 ? "," : "";
    append_json_string(line, field.name);
    line += ':';
    switch (field.type) {
    case zeek_type::time: line += zeek_time_text(value.time); return;
    case zeek_type::interval: line += zeek_interval_text(value.nanoseconds); return;
    case zeek_type::count:
    case zeek_type::port: line += std::to_string(value.number); return;
    case zeek_type::boolean: line += value.number ? "true" : "false"; return;
    case zeek_type::string_set:
    case zeek_type::string_vector: {
        json_array items;
        for (const std::string &item : value.items) items.add_text(item);
        line += items.str();
        return;
    }
    case zeek_type::string:
    case zeek_type::addr:
    case zeek_type::enum_name: break;
    }
    append_json_string(line, value.text);
}

}  // namespace

const char *zeek_type_name(zeek_type type) {
    switch (type) {
    case zeek_type::time: return "time";
    case zeek_type::string: return "string";
    case zeek_type::addr: return "addr";
    case zeek_type::port: return "port";
    case zeek_type::enum_name: return "enum";
    case zeek_type::count: return "count";
    case zeek_type::interval: return "interval";
    case zeek_type::boolean: return "bool";
    case zeek_type::string_set: return "set[string]";
    case zeek_type::string_vector: return "vector[string]";
    }
    return "string";
}

namespace {

zeek_value set_value() {
    zeek_value value;
    value.set = true;
    return value;
}

}  // namespace

zeek_value zeek_value::of_text(const std::string &text) {
    zeek_value value = set_value();
    value.text = text;
    return value;
}

zeek_value zeek_value::of_number(uint64_t number) {
    zeek_value value = set_value();
    value.number = number;
    return value;
}

zeek_value zeek_value::of_flag(bool flag) { return of_number(flag ? 1 : 0); }

zeek_value zeek_value::of_time(const capture_time &time) {
    zeek_value value = set_value();
    value.time = time;
    return value;
}

zeek_value zeek_value::of_interval(uint64_t nanoseconds) {
    zeek_value value = set_value();
    value.nanoseconds = nanoseconds;
    return value;
}

zeek_value zeek_value::of_items(const std::vector<std::string> &items) {
    zeek_value value = set_value();
    value.items = items;
    return value;
}

zeek_value zeek_value::of_wire_text(const std::string &text) { return text.empty() ? unset() : of_text(text); }

std::string zeek_escaped(const std::string &value, bool in_set) {
    if (value.empty()) return empty_mark;
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); i++) {
        const uint8_t byte = uint8_t(value[i]);
        const bool reads_as_mark = i == 0 && (value == unset_mark || value == empty_mark);
        if (reads_as_mark || escaped_in_field(byte, in_set)) append_hex_escape(out, byte);
        else out += char(byte);
    }
    return out;
}

// A time before the epoch keeps its fraction counted forward from its
// seconds, as the capture stores it: -2 s and 0.25 s is -1.75.
std::string zeek_time_text(const capture_time &time) {
    const uint64_t microseconds = time.microseconds();
    if (time.seconds >= 0) return six_decimals(false, uint64_t(time.seconds), microseconds);
    const uint64_t below = uint64_t(-(time.seconds + 1));
    if (microseconds == 0) return six_decimals(true, below + 1, 0);
    return six_decimals(true, below, 1000000 - microseconds);
}

std::string zeek_interval_text(uint64_t nanoseconds) {
    return six_decimals(false, nanoseconds / 1000000000, nanoseconds % 1000000000 / 1000);
}

std::string zeek_tsv_line(const std::vector<zeek_field> &fields, const std::vector<zeek_value> &values) {
    std::string line;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i) line += '\t';
        line += i < values.size() ? tsv_field(fields[i], values[i]) : unset_mark;
    }
    return line;
}

std::string zeek_json_line(const std::vector<zeek_field> &fields, const std::vector<zeek_value> &values) {
    std::string line = "{";
    for (size_t i = 0; i < fields.size() && i < values.size(); i++)
        if (values[i].set) append_json_member(line, fields[i], values[i]);
    return line + "}";
}

std::string zeek_header(const std::string &path_name, const std::vector<zeek_field> &fields,
                        const std::string &open_time) {
    std::string header = "#separator \\x09\n#set_separator\t,\n#empty_field\t(empty)\n#unset_field\t-\n";
    header += "#path\t" + path_name + "\n#open\t" + open_time + "\n#fields";
    for (const zeek_field &field : fields) header += std::string("\t") + field.name;
    header += "\n#types";
    for (const zeek_field &field : fields) header += std::string("\t") + zeek_type_name(field.type);
    return header + "\n";
}

std::string zeek_clock_text() {
    time_t now = time(nullptr);
    struct tm parts;
    gmtime_r(&now, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &parts);
    return text;
}

zeek_log::zeek_log(const output_directory &directory, const std::string &path, const std::string &path_name,
                   const std::vector<zeek_field> &fields_, bool json_)
    : file(directory, path, "a Zeek log"), fields(fields_), json(json_) {
    if (!file.open_failure().empty() || json) return;
    std::string header = zeek_header(path_name, fields, zeek_clock_text());
    header.pop_back();  // write_line ends it
    file.write_line(header);
}

void zeek_log::write(const std::vector<zeek_value> &values) {
    file.write_line(json ? zeek_json_line(fields, values) : zeek_tsv_line(fields, values));
}

bool zeek_log::close() {
    if (!json && open_failure().empty()) file.write_line("#close\t" + zeek_clock_text());
    return file.close();
}
