#include "app/report_paths.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "flow/filename_template.h"
#include "output/output_directory.h"

namespace {

std::string last_part_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names of a path, without the empty and "." ones that change nothing.
std::vector<std::string> parts_of(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

bool resolved(const std::string &path, std::string *real) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return false;
    *real = buffer;
    return true;
}

// A directory about to be made holds nothing but what this run puts in it,
// so a path can only reach it by its own name.
bool lexically_inside(const std::string &path, const std::string &directory, std::string *relative) {
    const std::vector<std::string> path_parts = parts_of(path), directory_parts = parts_of(directory);
    if (path.empty() || directory.empty() || (path[0] == '/') != (directory[0] == '/') ||
        path_parts.size() <= directory_parts.size())
        return false;
    for (size_t i = 0; i < directory_parts.size(); i++)
        if (path_parts[i] != directory_parts[i]) return false;
    relative->clear();
    for (size_t i = directory_parts.size(); i < path_parts.size(); i++)
        *relative += (relative->empty() ? "" : "/") + path_parts[i];
    return true;
}

bool is_lock_name(const std::string &name) {
    const std::string start = ".brisand.", end = ".lock";
    return name == directory_lock_name ||
           (name.size() >= start.size() + end.size() && name.compare(0, start.size(), start) == 0 &&
            name.compare(name.size() - end.size(), end.size(), end) == 0);
}

// With a fan-out every flow file lies one subdirectory down.
bool flow_stage_may_name(const std::string &relative, const run_settings &settings) {
    const std::string &name_template = settings.flow.filename_template;
    const unsigned directories = settings.output.fanout_directories;
    if (directories == 0) return template_may_name(name_template, relative);
    size_t slash = relative.find('/');
    if (slash == std::string::npos) return false;
    const std::string subdirectory = relative.substr(0, slash);
    for (unsigned index = 0; index < directories; index++)
        if (fanout_subdirectory_name(index, directories) == subdirectory)
            return template_may_name(name_template, relative.substr(slash + 1));
    return false;
}

}  // namespace

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool path_inside_directory(const std::string &path, const std::string &directory, std::string *relative) {
    std::string real_directory, real_parent;
    if (!resolved(directory, &real_directory)) return lexically_inside(path, directory, relative);
    const std::string last = last_part_of(path);
    if (last.empty() || last == "." || last == ".." || !resolved(directory_of(path), &real_parent)) return false;
    if (real_parent == real_directory) {
        *relative = last;
        return true;
    }
    const std::string prefix = real_directory == "/" ? "/" : real_directory + "/";
    if (real_parent.compare(0, prefix.size(), prefix) != 0) return false;
    *relative = real_parent.substr(prefix.size()) + "/" + last;
    return true;
}

const char *tree_path_refusal(const std::string &path, const run_settings &settings) {
    if (path.empty()) return nullptr;
    const std::string &outdir = settings.output.output_directory;
    std::string real_tree, real_outdir, relative;
    if (parts_of(path) == parts_of(outdir) ||
        (resolved(path, &real_tree) && resolved(outdir, &real_outdir) && real_tree == real_outdir))
        return "the output directory itself";
    if (path_inside_directory(outdir, path, &relative)) return "it holds the output directory";
    return report_path_refusal(path, settings);
}

const char *report_path_refusal(const std::string &path, const run_settings &settings) {
    if (path.empty() || path == "-") return nullptr;
    struct stat st;
    // The output directory's own open refuses a link in its place, with a
    // message of its own.
    const std::string parent = directory_of(path);
    if (parts_of(parent) != parts_of(settings.output.output_directory) && lstat(parent.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode))
        return "its directory is a symbolic link";
    std::string relative;
    if (!path_inside_directory(path, settings.output.output_directory, &relative)) return nullptr;
    if (is_lock_name(relative)) return "a lock file of the output directory";
    if (flow_stage_may_name(relative, settings)) return "a name the run may give a flow file or a file made from one";
    return nullptr;
}
