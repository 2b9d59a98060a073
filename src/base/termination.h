// Termination by SIGINT or SIGTERM, or by the program itself when going on
// is useless: the handler only records the request and stops the input
// being read, and the run then ends through its normal end (every flow's
// record written, the report closed).
#pragma once

// What a termination request stops: the input being read. Its stop must
// be safe in a signal handler.
class stoppable_input {
public:
    virtual void break_loop() = 0;

protected:
    ~stoppable_input() = default;
};

typedef void (*signal_handler_t)(int);
// sigaction with an empty mask and no flags; the previous handler, or
// SIG_ERR.
signal_handler_t portable_signal(int signo, signal_handler_t handler);

// Installs the SIGINT and SIGTERM handlers; at the start, so that a signal
// during start-up is not the default's kill. A second signal, while the
// end is under way, exits at once.
void catch_termination_signals();
// Ends the run as SIGTERM does, for a failure that makes going on useless.
void request_termination();
// Whether the run was asked to end; says "terminating" (level 1) once.
bool termination_requested();
// The input being read from now on, null between inputs. An input set
// after a request is stopped at once.
void set_input_being_read(stoppable_input *input);
