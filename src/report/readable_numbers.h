// Numbers as a person reads them on the page: digits grouped by thousands
// ("80,850,000"), and sizes in binary units ("77.1 MiB"). Where a value is
// sorted or compared, the page keeps the exact number beside its text.
#pragma once

#include <cstdint>
#include <string>

// "80,850,000"; "0".
std::string thousands_text(uint64_t value);
// Below 1 KiB the bytes ("512 B"); above, one decimal of the largest binary
// unit that is at most the value, cut rather than rounded so that 1,048,575
// bytes reads "1023.9 KiB" and never "1024.0 KiB" ("77.1 MiB"). The page's
// script makes the same text of a table's sizes.
std::string byte_size_text(uint64_t bytes);
// "80,850,000 bytes (77.1 MiB)"; below 1 KiB "512 bytes".
std::string bytes_with_size_text(uint64_t bytes);
