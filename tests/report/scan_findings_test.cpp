#include "report/scan_findings.h"

#include <gtest/gtest.h>

namespace {

// Hostile text in every field a rule writer or a list gives.
object_findings hostile_findings() {
    object_findings findings;
    findings.listed.push_back({"lists/bad'<1>.txt", "sha256", "ab01", "dropper \"v2\" & <co>"});
    findings.listed.push_back({"good.txt", "md5", "cd02", ""});
    findings.yara_asked = true;
    findings.yara_matches.push_back({"evil_pe", {"exe", "win"}, {{"author", "<x>&'y'"}, {"author", "z\n"}}});
    findings.yara_matches.push_back({"bare", {}, {}});
    return findings;
}

std::string markup_of(const object_findings &findings) {
    std::vector<xml_element> elements;
    add_findings_elements(elements, findings);
    std::string out;
    for (const xml_element &element : elements) element.append_markup(out);
    return out;
}

}  // namespace

TEST(scan_findings, both_reports_give_every_finding_escaped) {
    const object_findings findings = hostile_findings();
    EXPECT_EQ(markup_of(findings),
              "<hash_list_match list='lists/bad&apos;&lt;1&gt;.txt' kind='sha256' "
              "label='dropper &quot;v2&quot; &amp; &lt;co&gt;'>ab01</hash_list_match>"
              "<hash_list_match list='good.txt' kind='md5'>cd02</hash_list_match>"
              "<yara_match rule='evil_pe' tags='exe,win'><meta name='author'>&lt;x&gt;&amp;&apos;y&apos;</meta>"
              "<meta name='author'>z\n</meta></yara_match>"
              "<yara_match rule='bare'/>");
    json_object fields;
    add_findings_fields(fields, findings);
    EXPECT_EQ(fields.str(),
              "{\"hash_list\":[{\"list\":\"lists/bad'<1>.txt\",\"kind\":\"sha256\",\"digest\":\"ab01\","
              "\"label\":\"dropper \\\"v2\\\" & <co>\"},"
              "{\"list\":\"good.txt\",\"kind\":\"md5\",\"digest\":\"cd02\",\"label\":\"\"}],"
              "\"yara\":{\"matches\":[{\"rule\":\"evil_pe\",\"tags\":[\"exe\",\"win\"],"
              "\"meta\":[{\"name\":\"author\",\"value\":\"<x>&'y'\"},{\"name\":\"author\",\"value\":\"z\\n\"}]},"
              "{\"rule\":\"bare\",\"tags\":[],\"meta\":[]}]}}");
    EXPECT_EQ(findings_words(findings),
              "yara: evil_pe, bare; hash list: dropper \"v2\" & <co> (lists/bad'<1>.txt), md5 (good.txt)");
}

TEST(scan_findings, a_clean_scan_is_silent_in_the_xml_and_a_skip_is_said) {
    object_findings findings;
    EXPECT_EQ(markup_of(findings), "");
    json_object none;
    add_findings_fields(none, findings);
    EXPECT_EQ(none.str(), "{}");  // no rules given: nothing to say
    findings.yara_asked = true;
    EXPECT_EQ(markup_of(findings), "");
    json_object clean;
    add_findings_fields(clean, findings);
    EXPECT_EQ(clean.str(), "{\"yara\":{\"matches\":[]}}");
    EXPECT_EQ(findings_words(findings), "");
    findings.yara_skipped = scan_skip::too_large;
    findings.yara_matches_left_out = 3;
    EXPECT_EQ(markup_of(findings), "<yara_scan skipped='too_large' matches_left_out='3'/>");
    json_object skipped;
    add_findings_fields(skipped, findings);
    EXPECT_EQ(skipped.str(), "{\"yara\":{\"matches\":[],\"skipped\":\"too_large\",\"matches_left_out\":3}}");
    EXPECT_EQ(findings_words(findings), "yara: and 3 more (too_large)");
}
