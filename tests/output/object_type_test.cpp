// What an object is, from its first bytes (libmagic's database), and when
// that contradicts what its sender declared.
#include "output/object_type.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A 1x1 PNG, as a server sends one.
const uint8_t png_image[] = {0x89, 'P',  'N',  'G',  0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 'I',  'H',
                             'D',  'R',  0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                             0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 'I',  'D',  'A',  'T',  0x08,
                             0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d,
                             0xb0, 0x00, 0x00, 0x00, 0x00, 'I',  'E',  'N',  'D',  0xae, 0x42, 0x60, 0x82};

object_type of_text(const std::string &bytes) {
    return identify_object(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

TEST(object_type, common_formats_by_their_first_bytes) {
    const object_type png = identify_object(png_image, sizeof png_image);
    EXPECT_EQ(png.mime_type, "image/png");
    EXPECT_NE(png.description.find("PNG image data, 1 x 1"), std::string::npos) << png.description;
    EXPECT_EQ(png.extension, "png");

    std::string elf("\x7f"
                    "ELF\x02\x01\x01",
                    7);
    elf.resize(64, '\0');
    elf[16] = 2;     // ET_EXEC
    elf[18] = 0x3e;  // x86-64
    EXPECT_EQ(of_text(elf).mime_type.substr(0, 14), "application/x-");

    EXPECT_EQ(of_text("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n").mime_type, "application/pdf");
    EXPECT_EQ(of_text("<!DOCTYPE html><html><head><title>t</title></head></html>\n").mime_type, "text/html");
    EXPECT_EQ(of_text("").mime_type, "application/x-empty");
}

// Read back from a descriptor, libmagic also reads what the format points
// to (an ELF file's program headers), and the descriptor's offset stays.
TEST(object_type, a_file_read_back_from_its_start) {
    const int fd = open("/bin/true", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
    const object_type type = identify_object_file(fd);
    EXPECT_EQ(type.mime_type, "application/x-pie-executable");
    EXPECT_NE(type.description.find("ELF"), std::string::npos) << type.description;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 100);
    close(fd);
}

TEST(object_type, only_another_kind_of_content_contradicts_the_declared_type) {
    struct declared_found {
        const char *declared, *found;
        bool contradicted;
    };
    const declared_found cases[] = {
        {"image/png", "application/x-dosexec", true},  // an executable served as an image
        {"image/png", "application/vnd.microsoft.portable-executable", true},
        {"text/html; charset=utf-8", "application/x-executable", true},
        {"image/png", "application/pdf", true},
        {"image/png", "image/jpeg", true},   // another image format
        {"image/jpg", "image/jpeg", false},  // a naming variant
        {"Image/PNG ", "image/png", false},
        {"application/json", "text/plain", false},                     // too generic to tell
        {"text/html", "application/xml", false},                       // text by another name
        {"application/octet-stream", "application/x-dosexec", false},  // the sender did not say
        {"", "image/png", false},
        {"text/css", "application/x-empty", false},
        {"application/zip", "application/x-zip-compressed", false},
    };
    for (const declared_found &c : cases)
        EXPECT_EQ(declared_type_contradicted(c.declared, c.found), c.contradicted) << c.declared << " / " << c.found;
}

}  // namespace
