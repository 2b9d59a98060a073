#include "report/scan_findings.h"

namespace {

std::string joined_tags(const std::vector<std::string> &tags) {
    std::string text;
    for (const std::string &tag : tags) text += (text.empty() ? "" : ",") + tag;
    return text;
}

xml_element yara_match_element(const yara_match &match) {
    xml_element element("yara_match");
    element.attribute("rule", match.rule);
    if (!match.tags.empty()) element.attribute("tags", joined_tags(match.tags));
    for (const auto &meta : match.meta)
        element.child(xml_element("meta").attribute("name", meta.first).text(meta.second));
    return element;
}

json_object yara_match_object(const yara_match &match) {
    json_array tags, metas;
    for (const std::string &tag : match.tags) tags.add_text(tag);
    // An array, not an object: a rule may give one meta name twice, and
    // the names are the rule writer's, not the program's.
    for (const auto &meta : match.meta) metas.add(json_object().text("name", meta.first).text("value", meta.second));
    return json_object().text("rule", match.rule).whole_array("tags", tags).whole_array("meta", metas);
}

}  // namespace

std::string yara_words(const object_findings &findings) {
    if (findings.yara_matches.empty() && findings.yara_skipped == scan_skip::none) return "";
    std::string words;
    for (size_t i = 0; i < findings.yara_matches.size(); i++) words += (i ? ", " : "") + findings.yara_matches[i].rule;
    if (findings.yara_matches_left_out)
        words += (words.empty() ? "and " : " and ") + std::to_string(findings.yara_matches_left_out) + " more";
    if (findings.yara_skipped != scan_skip::none)
        words += std::string(words.empty() ? "(" : " (") + scan_skip_name(findings.yara_skipped) + ")";
    return words;
}

std::string hash_list_words(const object_findings &findings) {
    std::string words;
    for (size_t i = 0; i < findings.listed.size(); i++) {
        const listed_digest &hit = findings.listed[i];
        words += (i ? ", " : "") + (hit.label.empty() ? hit.kind : hit.label) + " (" + hit.list + ")";
    }
    return words;
}

std::string findings_words(const object_findings &findings) {
    const std::string yara = yara_words(findings), hash_lists = hash_list_words(findings);
    std::string words;
    if (!yara.empty()) words = "yara: " + yara;
    if (!hash_lists.empty()) words += (words.empty() ? "hash list: " : "; hash list: ") + hash_lists;
    return words;
}

void add_findings_elements(std::vector<xml_element> &elements, const object_findings &findings) {
    for (const listed_digest &listed : findings.listed) {
        xml_element element("hash_list_match");
        element.attribute("list", listed.list).attribute("kind", listed.kind);
        if (!listed.label.empty()) element.attribute("label", listed.label);
        elements.push_back(element.text(listed.digest));
    }
    for (const yara_match &match : findings.yara_matches) elements.push_back(yara_match_element(match));
    if (findings.yara_skipped == scan_skip::none && findings.yara_matches_left_out == 0) return;
    xml_element scan("yara_scan");
    if (findings.yara_skipped != scan_skip::none) scan.attribute("skipped", scan_skip_name(findings.yara_skipped));
    if (findings.yara_matches_left_out)
        scan.attribute("matches_left_out", (unsigned long long)findings.yara_matches_left_out);
    elements.push_back(scan);
}

void add_findings_fields(json_object &fields, const object_findings &findings) {
    json_array listed;
    for (const listed_digest &hit : findings.listed)
        listed.add(json_object()
                       .text("list", hit.list)
                       .text("kind", hit.kind)
                       .text("digest", hit.digest)
                       .text("label", hit.label));
    fields.array("hash_list", listed);
    if (!findings.yara_asked) return;
    json_array matches;
    for (const yara_match &match : findings.yara_matches) matches.add(yara_match_object(match));
    json_object yara;
    yara.whole_array("matches", matches);
    if (findings.yara_skipped != scan_skip::none) yara.text("skipped", scan_skip_name(findings.yara_skipped));
    if (findings.yara_matches_left_out) yara.number("matches_left_out", findings.yara_matches_left_out);
    fields.object("yara", yara);
}
