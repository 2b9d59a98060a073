// What a flow's end may ask of the flows still open: the other direction
// of its connection, for the stages that read both. The flow table
// answers; an end never sees the demultiplexer.
#pragma once

#include <string>

class flow;
class flow_addr;
struct flow_output;

class open_flows {
public:
    // The output of the open flow on key once it has asked for a file;
    // null when there is none. Its file may still be written.
    virtual flow_output *open_output(const flow_addr &key) const = 0;
    // Its file with every write done; empty when no open flow on key has
    // created one.
    virtual std::string written_file_of(const flow_addr &key) const = 0;
    virtual bool has_open_flow(const flow_addr &key) const = 0;
    // The open flow on key (its times, flags and segment numbers); null
    // when there is none.
    virtual const flow *open_flow_facts(const flow_addr &key) const = 0;

protected:
    ~open_flows() = default;
};
