// The flow file names: a template of codes (%A, %a, %T, ...) checked once,
// when it is given, and expanded for every flow.
#pragma once

#include <cstdio>
#include <string>

class flow;

// Whether every code of the template is known and no flow's name made from
// it could leave the output directory; false, with the reason in *error.
bool check_filename_template(const std::string &name_template, std::string *error);

// The flow's file name. The template has passed check_filename_template;
// a code it would refuse is copied as it stands.
std::string expand_filename_template(const std::string &name_template, const flow &f);

// Whether `name` may be the name the template gives some flow, or such a
// name followed by '-' and anything (what the run derives from a flow
// file: its objects, its decrypted stream). It may take a name no flow is
// given, never miss one that a flow may be given.
bool template_may_name(const std::string &name_template, const std::string &name);
// Whether a file name starts as the default template's names do
// ("010.000.000.001.44000-010.000.000.002.00080", "::1.08080-::1.43506",
// and the derived files' names after them): how a later run tells an
// earlier one's files in its directory.
bool has_flow_file_name_shape(const char *name);

// The codes, for the usage text, with the template in force.
void print_filename_template_usage(const std::string &name_template, FILE *out);
