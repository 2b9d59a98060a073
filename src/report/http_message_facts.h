// The facts of one carved HTTP message that a record gives with one of its
// objects, as named values: both report writers take them from here, so the
// XML attributes and the JSON fields cannot disagree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/http_objects.h"

struct message_fact {
    enum class kind {
        text,    // from the wire or a name: text
        number,  // number
        flag,    // flag: "yes" or "no" in the XML, a JSON boolean
        list,    // items: joined by "," in the XML, a JSON array
    };
    message_fact(const char *name_, kind type_) : name(name_), type(type_) {}
    const char *name;
    kind type;
    std::string text;
    uint64_t number = 0;
    bool flag = false;
    std::vector<std::string> items;
};

// The facts the object of role ("header", "body", "decoded") carries, in
// the XML's order, those that do not apply left out.
std::vector<message_fact> message_facts(const carved_message &m, const std::string &role);
