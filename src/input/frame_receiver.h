// Where an input's frames go, seen from the readers: the input loop hands
// them this, and a reader that is about to wait for its source says so
// first, so the run can bring to disk what it still holds in memory.
#pragma once

#include "input/capture_frame.h"

class input_wait_listener {
public:
    // The input has nothing to hand over for now (an empty pipe, a quiet
    // interface): the run is about to wait.
    virtual void input_waits() = 0;

protected:
    ~input_wait_listener() = default;
};

class frame_receiver : public input_wait_listener {
public:
    // The frame's bytes are valid for the call only.
    virtual void take_frame(const capture_frame &frame) = 0;

protected:
    ~frame_receiver() = default;
};
