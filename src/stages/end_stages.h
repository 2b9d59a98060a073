// The stages a run registers, in the order their parts stand in a record.
// Each is made over the stage's own extraction, which the end steps own; a
// stage whose extraction is null (not asked for) still hands on its empty
// part, so that every report keeps the record's shape.
#pragma once

#include <memory>

#include "stages/flow_end_stage.h"

class file_ring;
class open_flows;
struct http_settings;
class http_extraction;
class http2_extraction;
class ftp_extraction;
class smb_extraction;
class tls_extraction;

// HTTP/1: -AH's split and -AO's messages (stages/http1_end_stage.cpp).
std::unique_ptr<flow_end_stage> make_http1_end_stage(http_extraction *http);
// HTTP/2 streams of the flow's direction (stages/http2_end_stage.cpp).
std::unique_ptr<flow_end_stage> make_http2_end_stage(http2_extraction *http2);
// SMTP messages and POP3 RETR answers, with their MIME parts
// (stages/mail_end_stage.cpp); a POP3 server's other direction is looked up
// among the open flows. Null options when mail is not carved.
std::unique_ptr<flow_end_stage> make_mail_end_stage(file_ring &ring, const open_flows &open,
                                                    const http_settings *options);
// The run's hash lists and YARA rules on the flow's own file
// (stages/flow_scan_end_stage.cpp); nothing when the ring has no inspector.
std::unique_ptr<flow_end_stage> make_flow_scan_end_stage(file_ring &ring);
// FTP: a control connection's session and its transfers' objects
// (stages/ftp_end_stage.cpp).
std::unique_ptr<flow_end_stage> make_ftp_end_stage(ftp_extraction *ftp);
// The files of the flow's direction of an SMB2/3 connection
// (stages/smb_end_stage.cpp).
std::unique_ptr<flow_end_stage> make_smb_end_stage(smb_extraction *smb);
// The TLS handshake and decryption into <flow>-TLS (stages/tls_end_stage.cpp).
std::unique_ptr<flow_end_stage> make_tls_end_stage(tls_extraction *tls);
// The decrypted stream carved as HTTP/2 or HTTP/1
// (stages/decrypted_end_stage.cpp).
std::unique_ptr<flow_end_stage> make_decrypted_end_stage(http_extraction *http, http2_extraction *http2);
