#include "http/mime_parts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "output/output_directory.h"
#include "test_util.h"

TEST(mime_parts, the_names_of_parts_and_only_those) {
    const struct {
        const char *rest;
        bool part;
    } cases[] = {
        {"-PART-1", true},   {"-PART-12-3", true}, {"-PART-1-2-3-4", true},  {"-PART-1-2-3-4-5", false},
        {"-PART", false},    {"-PART-", false},    {"-PART-x", false},       {"-PART-1-", false},
        {"-PARTS-1", false}, {"", false},          {"-PART-1-JOINED", true}, {"-PART-JOINED", false},
    };
    for (const auto &c : cases) EXPECT_EQ(is_mime_part_suffix(c.rest), c.part) << c.rest;
}

TEST(mime_parts, an_earlier_runs_parts_go_nested_ones_too_and_nothing_else) {
    scratch_dir dir;
    output_directory directory;
    std::string error;
    ASSERT_TRUE(directory.open(dir.path(), false, &error)) << error;
    const std::string body = "f-HTTP-1-BODY";
    for (const char *name : {"-PART-1", "-PART-2-1", "-PART-2-2", "-PART-3", "-PART-5", "-PARTS", ""})
        std::ofstream(dir.file(body + name)) << "x";
    std::ofstream(dir.file("f-HTTP-2-BODY-PART-1")) << "another message's";
    remove_stale_mime_parts(directory, body);
    // Numbered in turn: a gap ends the names tried, as the run made none past it.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f-HTTP-1-BODY", "f-HTTP-1-BODY-PART-5",
                                                              "f-HTTP-1-BODY-PARTS", "f-HTTP-2-BODY-PART-1"}));
}
