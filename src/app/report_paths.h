// The reports' paths against the files of the run's output directory: a
// report written over a flow file, or removed as a stale object of one,
// destroys evidence or the report itself.
#pragma once

#include <string>

#include "app/run_settings.h"

// Why `path` cannot be a report's file in this run, as a phrase; null when
// it can. Refused: a file whose directory is a symbolic link, and, inside
// the output directory however the path reaches it, a name the file name
// template may give a flow or what the run derives from one, or a lock
// file of the directory.
const char *report_path_refusal(const std::string &path, const run_settings &settings);

// Why `path` cannot be the tree of objects by name (--objects-by-name),
// as a phrase; null when it can: refused as a report's path is, and where
// it is the output directory or holds it (a host's directory could then
// be one of the run's own).
const char *tree_path_refusal(const std::string &path, const run_settings &settings);

// The directory a file's path names it in: "." for a bare name.
std::string directory_of(const std::string &path);

// The path of `path` relative to `directory` when it lies inside it (the
// symbolic links of both resolved; lexically while `directory` is not
// there yet); false when it lies elsewhere.
bool path_inside_directory(const std::string &path, const std::string &directory, std::string *relative);
