// The reader a build reads with, in a file of its own: the one choice that
// differs between the program with libpcap and the one with the built-in
// reader, so that one build can make both from the same library.
#include "input/input_loop.h"

const capture_reader &default_capture_reader() {
#ifdef BRISAND_READER_OWN
    return own_capture_reader;
#else
    return libpcap_capture_reader;
#endif
}
