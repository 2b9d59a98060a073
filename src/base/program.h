// The program's name and version, as the usage text, the report and the
// messages give them.
#pragma once

#define PROGRAM_NAME "brisand"
#define PROGRAM_VERSION "1.3.0"
