#include "base/termination.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "base/diagnostics.h"

namespace {

volatile sig_atomic_t termination_signal = 0;       // the signal that asked the run to end
stoppable_input *volatile current_input = nullptr;  // the input being read, for the handler
bool termination_shown = false;

void terminate(int signo) {
    if (termination_signal) _exit(0);
    termination_signal = signo;
    stoppable_input *input = current_input;
    if (input) input->break_loop();
}

void show_termination() {
    if (termination_shown) return;
    termination_shown = true;
    if (debug_level >= diagnostics::warnings) debug_real("terminating");
}

}  // namespace

signal_handler_t portable_signal(int signo, signal_handler_t handler) {
    struct sigaction action, previous;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, &previous) != 0) return SIG_ERR;
    return previous.sa_handler;
}

void catch_termination_signals() {
    portable_signal(SIGTERM, terminate);
    portable_signal(SIGINT, terminate);
}

void request_termination() {
    if (termination_signal) return;
    termination_signal = SIGTERM;
    stoppable_input *input = current_input;
    if (input) input->break_loop();
}

bool termination_requested() {
    if (termination_signal) show_termination();
    return termination_signal != 0;
}

void set_input_being_read(stoppable_input *input) {
    current_input = input;
    if (input && termination_signal) input->break_loop();
}
