// The facts of an FTP session and of each of its transfers as named
// values: the XML attributes, the JSON fields and the page's rows take them
// from here, so they cannot disagree. The password is among them only when
// the run was asked to keep it (--credentials).
#pragma once

#include <vector>

#include "ftp/ftp_transfers.h"
#include "report/http_message_facts.h"

// A transfer's command and path, its direction, mode and type, the REST
// offset, the size announced, the data connection and what became of it.
std::vector<message_fact> ftp_transfer_facts(const ftp_transfer_record &transfer);
// The session's user, the commands read, what the walk could not take.
std::vector<message_fact> ftp_session_facts(const ftp_session &session);
