// JSON text for the records: objects and arrays built member by member into
// their text, strings escaped so that every line is valid UTF-8 JSON.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "base/capture_time.h"

class json_array;

// An object's text, "{...}", built in the order of its members. A member's
// name is the program's own and is written as given.
class json_object {
public:
    // Text from outside (names, headers from the wire) as a JSON string;
    // bytes the reports cannot hold as they are become the text \xNN, as in
    // the XML report.
    json_object &text(const char *name, const std::string &value);
    json_object &number(const char *name, uint64_t value);
    json_object &signed_number(const char *name, int64_t value);
    json_object &flag(const char *name, bool value);
    // Seconds with their microseconds, as a JSON number: "12.000345".
    json_object &seconds(const char *name, const struct timeval &value);
    // Nested values; an empty object or array is left out.
    json_object &object(const char *name, const json_object &value);
    json_object &array(const char *name, const json_array &value);
    // Written even when empty, "{}": a count of things that all may be 0.
    json_object &whole_object(const char *name, const json_object &value);
    // Written even when empty, "[]": a list a reader looks for in every record.
    json_object &whole_array(const char *name, const json_array &value);

    bool empty() const { return members.empty(); }
    // The whole object, "{}" when it has no member.
    std::string str() const { return "{" + members + "}"; }
    // Its members without the braces, for an object written in parts.
    const std::string &member_text() const { return members; }

private:
    void begin(const char *name);
    std::string members;  // the members' text, without the braces
};

class json_array {
public:
    json_array &add(const json_object &value);
    json_array &add_text(const std::string &value);
    json_array &add_number(uint64_t value);
    bool empty() const { return items.empty(); }
    std::string str() const { return "[" + items + "]"; }
    // Its items without the brackets.
    const std::string &item_text() const { return items; }

private:
    void begin();
    std::string items;
};

// The release of the Elastic Common Schema whose names the lines use, as
// every line's ecs.version gives it.
extern const char ecs_version[];
json_object ecs_object();

// value as a JSON string, quotes included; the same appended to out.
std::string json_string(const std::string &value);
void append_json_string(std::string &out, const std::string &value);

// RFC 3339 in UTC: "2012-03-04T05:06:07.000250Z", six digits of fraction,
// nine when the time is finer than a microsecond.
std::string rfc3339_time(const capture_time &time);
