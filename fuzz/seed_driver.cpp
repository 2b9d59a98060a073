// Stands in for libFuzzer's main where the fuzz targets are built without
// clang's libFuzzer (the ASan+UBSan test build): each file named, and each
// file of a directory named, is read and handed to the target once, as
// libFuzzer does with files on its command line. A run that takes longer than the limit fails, like
// libFuzzer's -timeout; a fault stops the program through the sanitizers'
// abort, as it would under libFuzzer.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

const unsigned seconds_per_input = 60;
const char *current_input = "";

void on_timeout(int) {
    // Only async-signal-safe calls: the run is stopped in the middle.
    const char message[] = "fuzz seed took longer than the limit: ";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    (void)!write(STDERR_FILENO, current_input, strlen(current_input));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(70);
}

bool read_whole(const char *name, std::vector<uint8_t> *bytes) {
    FILE *f = fopen(name, "rb");
    if (!f) return false;
    uint8_t buffer[1 << 16];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, f)) > 0;) bytes->insert(bytes->end(), buffer, buffer + got);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The files to run: those named, and a directory's in name order.
bool list_inputs(const char *name, std::vector<std::string> *inputs) {
    struct stat info;
    if (stat(name, &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        inputs->push_back(name);
        return true;
    }
    DIR *d = opendir(name);
    if (!d) return false;
    std::vector<std::string> found;
    while (dirent *entry = readdir(d))
        if (entry->d_name[0] != '.') found.push_back(std::string(name) + "/" + entry->d_name);
    closedir(d);
    std::sort(found.begin(), found.end());
    inputs->insert(inputs->end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SEED-FILE-OR-DIRECTORY...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        if (!list_inputs(argv[i], &inputs)) {
            fprintf(stderr, "%s: %s\n", argv[i], strerror(errno));
            return 1;
        }
    }
    signal(SIGALRM, on_timeout);
    for (const std::string &input : inputs) {
        std::vector<uint8_t> bytes;
        if (!read_whole(input.c_str(), &bytes)) {
            fprintf(stderr, "%s: %s\n", input.c_str(), strerror(errno));
            return 1;
        }
        current_input = input.c_str();
        alarm(seconds_per_input);
        // The data of an empty input must still be a pointer the target may hold.
        LLVMFuzzerTestOneInput(bytes.empty() ? reinterpret_cast<const uint8_t *>("") : bytes.data(), bytes.size());
        alarm(0);
    }
    fprintf(stderr, "%s: %zu inputs run\n", argv[0], inputs.size());
    return 0;
}
