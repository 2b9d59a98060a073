#include "scan/yara_rules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <yara.h>

namespace {

struct compile_messages {
    std::vector<std::string> *warnings;
    std::string *errors;
};

void on_compile_message(int level, const char *file_name, int line_number, const YR_RULE *, const char *message,
                        void *user_data) {
    compile_messages &messages = *static_cast<compile_messages *>(user_data);
    std::string text = std::string(file_name ? file_name : "(rules)") + ":" + std::to_string(line_number) + ": " +
                       (message ? message : "error");
    if (level == YARA_ERROR_LEVEL_WARNING) {
        if (messages.warnings) messages.warnings->push_back(text);
        return;
    }
    if (!messages.errors->empty()) *messages.errors += '\n';
    *messages.errors += text;
}

bool is_rules_name(const std::string &name) {
    auto ends_with = [&name](const char *suffix) {
        size_t n = strlen(suffix);
        return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
    };
    return ends_with(".yar") || ends_with(".yara");
}

// The rule files under directory, depth first, each level in name order;
// false with the reason for a directory that cannot be read.
bool find_rule_files(const std::string &directory, int depth, std::vector<std::string> &files, std::string *error) {
    DIR *dir = opendir(directory.c_str());
    if (!dir) {
        *error = directory + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = directory + "/" + name;
        struct stat status;
        if (stat(path.c_str(), &status) != 0) continue;
        // A loop of directory links ends here.
        if (S_ISDIR(status.st_mode) && depth < 16 && !find_rule_files(path, depth + 1, files, error)) return false;
        if (S_ISREG(status.st_mode) && is_rules_name(name)) files.push_back(path);
    }
    return true;
}

std::string meta_value(const YR_META *meta) {
    if (meta->type == META_TYPE_STRING) return meta->string ? meta->string : "";
    if (meta->type == META_TYPE_BOOLEAN) return meta->integer ? "true" : "false";
    char digits[32];
    snprintf(digits, sizeof digits, "%" PRId64, meta->integer);
    return digits;
}

int on_scan_message(YR_SCAN_CONTEXT *, int message, void *message_data, void *user_data) {
    object_findings &findings = *static_cast<object_findings *>(user_data);
    if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
    if (findings.yara_matches.size() >= yara_max_recorded_matches) {
        findings.yara_matches_left_out++;
        return CALLBACK_CONTINUE;
    }
    const YR_RULE *rule = static_cast<const YR_RULE *>(message_data);
    yara_match match;
    match.rule = rule->identifier;
    const char *tag = nullptr;
    yr_rule_tags_foreach(rule, tag) match.tags.push_back(tag);
    const YR_META *meta = nullptr;
    yr_rule_metas_foreach(rule, meta) match.meta.emplace_back(meta->identifier, meta_value(meta));
    findings.yara_matches.push_back(std::move(match));
    return CALLBACK_CONTINUE;
}

}  // namespace

yara_rules::yara_rules() { initialized = yr_initialize() == ERROR_SUCCESS; }

yara_rules::~yara_rules() {
    if (rules) yr_rules_destroy(rules);
    if (initialized) yr_finalize();
}

bool yara_rules::compile(const std::string &path, std::vector<std::string> *warnings, std::string *error) {
    error->clear();
    if (!initialized) {
        *error = path + ": libyara could not be initialized";
        return false;
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> files;
    if (S_ISDIR(status.st_mode) && !find_rule_files(path, 0, files, error)) return false;
    if (!S_ISDIR(status.st_mode)) files.push_back(path);
    if (files.empty()) {
        *error = path + ": no *.yar or *.yara file in the directory";
        return false;
    }
    YR_COMPILER *compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) {
        *error = path + ": libyara could not make a compiler";
        return false;
    }
    compile_messages messages{warnings, error};
    yr_compiler_set_callback(compiler, on_compile_message, &messages);
    for (const std::string &file : files) {
        FILE *stream = fopen(file.c_str(), "re");
        if (!stream) {
            *error += (error->empty() ? "" : "\n") + file + ": " + strerror(errno);
            continue;
        }
        yr_compiler_add_file(compiler, stream, nullptr, file.c_str());
        fclose(stream);
        // After an error the compiler takes no more files.
        if (!error->empty()) break;
    }
    if (error->empty() && yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS)
        *error = path + ": libyara could not make the compiled rules";
    yr_compiler_destroy(compiler);
    return error->empty();
}

size_t yara_rules::rule_count() const {
    if (!rules) return 0;
    size_t count = 0;
    const YR_RULE *rule = nullptr;
    yr_rules_foreach(rules, rule) count++;
    return count;
}

void yara_rules::scan(const uint8_t *bytes, size_t len, object_findings &findings) const {
    findings.yara_asked = true;
    if (!rules) return;
    // libyara reads no byte of an empty buffer, but wants a pointer.
    static const uint8_t nothing = 0;
    int result =
        yr_rules_scan_mem(rules, len ? bytes : &nothing, len, 0, on_scan_message, &findings, yara_scan_timeout_seconds);
    switch (result) {
    case ERROR_SUCCESS: break;
    case ERROR_SCAN_TIMEOUT: findings.yara_skipped = scan_skip::timed_out; break;
    case ERROR_INSUFFICIENT_MEMORY: findings.yara_skipped = scan_skip::out_of_memory; break;
    default: findings.yara_skipped = scan_skip::failed; break;
    }
}
