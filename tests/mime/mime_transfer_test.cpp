#include "mime/mime_transfer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct decoded {
    transfer_decoding outcome;
    std::string bytes;
};

decoded decode(const std::string &encoding, const std::string &text) {
    decoded out;
    out.outcome = decode_transfer(encoding, byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()},
                                  [&out](const uint8_t *data, size_t len) {
                                      out.bytes.append(reinterpret_cast<const char *>(data), len);
                                      return true;
                                  });
    return out;
}

}  // namespace

TEST(transfer_decoding, base64_and_quoted_printable_as_rfc_2045_gives_them) {
    const struct {
        std::string encoding, text, bytes;
        transfer_decoding outcome;
    } cases[] = {
        {"base64", "TWFu", "Man", transfer_decoding::complete},
        {"base64", "TWE=", "Ma", transfer_decoding::complete},
        {"base64", "TQ==", "M", transfer_decoding::complete},
        {"base64", "TW\r\nFu IA\t==", "Man ", transfer_decoding::complete},  // breaks and spaces between
        {"base64", "TWFuTQ", "Man", transfer_decoding::corrupt},             // a cut quadruple
        {"base64", "TWFu!TWFu", "Man", transfer_decoding::corrupt},          // what came before is kept
        {"base64", "T===", "", transfer_decoding::corrupt},
        {"base64", "", "", transfer_decoding::complete},
        {"quoted-printable", "caf=C3=A9 =3D na=c3=afve", "caf\xc3\xa9 = na\xc3\xafve", transfer_decoding::complete},
        {"quoted-printable", "soft=\r\nbreak= \t\r\nhere=\nend", "softbreakhereend", transfer_decoding::complete},
        {"quoted-printable", "trailing  \r\nspaces\t\nkept  inside", "trailing\r\nspaces\nkept  inside",
         transfer_decoding::complete},
        {"quoted-printable", "bad =ZZ and =", "bad =ZZ and =", transfer_decoding::corrupt},
        {"7bit", "as =41 is", "as =41 is", transfer_decoding::complete},
        {"", "none", "none", transfer_decoding::complete},
        {"x-uuencode", "begin 644 x", "begin 644 x", transfer_decoding::unsupported},
    };
    for (const auto &c : cases) {
        const decoded out = decode(c.encoding, c.text);
        EXPECT_EQ(out.bytes, c.bytes) << c.encoding << ": " << c.text;
        EXPECT_EQ(out.outcome, c.outcome) << c.encoding << ": " << c.text;
    }
}

TEST(transfer_decoding, a_large_part_goes_out_in_pieces_and_a_refusing_sink_stops_it) {
    std::string text;
    for (int i = 0; i < 100000; i++) text += "QUJD";  // "ABC" each
    size_t pieces = 0, bytes = 0;
    auto in = byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
    EXPECT_EQ(decode_base64(in,
                            [&](const uint8_t *, size_t len) {
                                pieces++;
                                bytes += len;
                                return true;
                            }),
              transfer_decoding::complete);
    EXPECT_EQ(bytes, 300000u);
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(decode_base64(in, [](const uint8_t *, size_t) { return false; }), transfer_decoding::sink_failed);
    EXPECT_EQ(decode_quoted_printable(in, [](const uint8_t *, size_t) { return false; }),
              transfer_decoding::sink_failed);
}
