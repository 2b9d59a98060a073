// --merge with --zeek-logs DIR: the shards' logs in DIR
// ("conn.shard-K-of-N.log" ...) into the logs a single run writes there,
// each line placed by the end stamp its shard gave it (the last field,
// left out of the merged log), the lines of all shards streamed through a
// heap so memory does not grow with the logs. TSV and JSON forms alike.
#pragma once

#include <string>

// False after a message naming the file and the reason; a merged log is
// renamed into place only when whole.
bool merge_zeek_logs(const std::string &directory, unsigned shards);
