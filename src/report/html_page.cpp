// The markup of the HTML index: every text from the capture through
// html_escape, every link relative, the style and the script inline.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/capture_time.h"
#include "base/double_buffered_writer.h"
#include "report/html_index.h"
#include "report/html_text.h"
#include "report/json_text.h"
#include "report/xml.h"

namespace {

const size_t timeline_buckets = 400;
const double timeline_width = 1000, timeline_height = 200;
const size_t top_entries = 10;
const char *const outcome_colours[flow_outcome_count] = {"#3a8f3a", "#c0392b", "#e67e22", "#7f8c8d", "#8e44ad"};

const char page_style[] =
    "body{font:14px sans-serif;margin:1em 2em;color:#222}h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.5em}"
    "table{border-collapse:collapse;font-size:12px}td,th{border:1px solid #ccc;padding:2px 5px;text-align:left}"
    "th{background:#eee;cursor:pointer}td.n{text-align:right}.key span{display:inline-block;width:1em;height:1em;"
    "margin:0 .3em 0 1em;vertical-align:middle}.bars{display:inline-block;margin-right:2em;vertical-align:top}"
    ".note{color:#a04000}code{font-size:12px}";

// Sorts a table by the clicked column (numbers by data-v), and filters the
// rows of a table by the text of its filter field.
const char page_script[] =
    "function sortBy(th){var t=th.closest('table'),b=t.tBodies[0],i=th.cellIndex,"
    "d=th.dataset.d=th.dataset.d==='1'?'-1':'1',r=Array.from(b.rows);"
    "r.sort(function(x,y){var a=x.cells[i],c=y.cells[i],p=a.dataset.v,q=c.dataset.v;"
    "var v=(p!==undefined&&q!==undefined)?(Number(p)-Number(q)):a.textContent.localeCompare(c.textContent);"
    "return v*Number(d);});r.forEach(function(x){b.appendChild(x);});}"
    "function filterRows(input,id){var f=input.value.toLowerCase();"
    "Array.from(document.getElementById(id).tBodies[0].rows).forEach(function(r){"
    "r.style.display=r.textContent.toLowerCase().indexOf(f)>=0?'':'none';});}"
    "function zoom(){var s=document.getElementById('timeline'),a=Number(document.getElementById('from').value),"
    "z=Number(document.getElementById('to').value);if(z<=a)z=a+1;"
    "s.setAttribute('viewBox',a+' 0 '+(z-a)+' "
    "200');var t0=Number(s.dataset.t0),t1=Number(s.dataset.t1);"
    "function at(x){return new Date((t0+(t1-t0)*x/1000)/1000).toISOString();}"
    "document.getElementById('range').textContent=at(a)+' \\u2013 '+at(z);}"
    "document.querySelectorAll('th').forEach(function(th){th.addEventListener('click',function(){sortBy(th);});});";

std::string number_text(uint64_t value) { return std::to_string(value); }

// The page shows its times at microseconds, whatever the capture gave.
std::string time_text(int64_t microseconds) { return rfc3339_time(capture_time_of(0, microseconds, 1000000)); }

// Writes a row into the room its page made for it: fixed markup by its
// length known when compiled, every text from the capture through
// put_html_escaped.
struct row_text {
    char *at;
    template <size_t n>
    void markup(const char (&text)[n]) {
        memcpy(at, text, n - 1);
        at += n - 1;
    }
    // Text of the program's own that holds no markup: links, times.
    void plain(std::string_view text) { at = std::copy(text.begin(), text.end(), at); }
    void escaped(std::string_view text) { at = put_html_escaped(at, text.data(), text.size()); }
    // An address as address_text makes it; an IPv4 one without a string.
    void address(const ipaddr &address, uint16_t family) {
        if (family == family_ipv6) return escaped(address_text(address, family));
        for (int i = 0; i < 4; i++) {
            if (i) *at++ = '.';
            at = std::to_chars(at, at + 3, unsigned(address.addr[i])).ptr;
        }
    }
    void link(const html_index::file_link &link) {
        plain(link.directory);
        at = put_percent_encoded(at, link.name.data(), link.name.size());
        plain(link.whole);
    }
};

// The room a link takes at the most.
size_t link_bytes(const html_index::file_link &link) {
    return link.directory.size() + percent_encoded_bytes_per_byte * link.name.size() + link.whole.size();
}

size_t escaped_bytes(size_t text_bytes) { return html_escaped_bytes_per_byte * text_bytes; }

// The table's times: flows share their seconds, so the date and time of
// the latest second are kept, and only the microseconds are made anew.
class time_cells {
public:
    static constexpr size_t most_bytes = 64 + 24;  // a date as strftime makes it into 64 bytes, and the rest
    void append(row_text &out, const capture_time &time) {
        if (time.seconds != second || prefix.empty()) {
            second = time.seconds;
            prefix = rfc3339_time(capture_time{time.seconds, 0});
            prefix.resize(prefix.size() - 8);  // without ".000000Z"
        }
        char fraction[] = ".000000Z";
        long usec = long(time.microseconds());
        for (int i = 6; i >= 1; i--, usec /= 10) fraction[i] = char('0' + usec % 10);
        out.markup("<td>");
        out.plain(prefix);
        out.markup(fraction);
        out.markup("</td>");
    }

private:
    int64_t second = 0;
    std::string prefix;
};

// The table cells are written where they go: a table of 50,000 rows is
// tens of MB, and text made per cell would be copied again and again.
void cell(row_text &out, std::string_view text) {
    out.markup("<td>");
    out.escaped(text);
    out.markup("</td>");
}

void code_cell(row_text &out, std::string_view text) {
    out.markup("<td><code>");
    out.escaped(text);
    out.markup("</code></td>");
}

void address_cell(row_text &out, const ipaddr &address, uint16_t family) {
    out.markup("<td>");
    out.address(address, family);
    out.markup("</td>");
}

constexpr size_t number_cell_bytes = 80;

void number_cell(row_text &out, uint64_t value) {
    out.markup("<td class=\"n\" data-v=\"");
    char *digits = out.at;
    out.at = std::to_chars(out.at, out.at + 20, value).ptr;
    const std::string_view written(digits, size_t(out.at - digits));
    out.markup("\">");
    out.plain(written);
    out.markup("</td>");
}

void link_cell(row_text &out, const html_index::file_link &link, std::string_view text) {
    if (link.empty()) return cell(out, text);
    out.markup("<td><a href=\"");
    out.link(link);
    out.markup("\">");
    out.escaped(text);
    out.markup("</a></td>");
}

std::string list_item(const std::string &name, const std::string &value) {
    return "<li>" + html_escape(name) + ": " + html_escape(value) + "</li>";
}

std::string summary_section(const html_index &index, const html_run_summary &summary) {
    std::string out = "<h2>Summary</h2><ul>";
    std::string inputs;
    for (const std::string &input : summary.inputs) inputs += (inputs.empty() ? "" : ", ") + input;
    out += list_item("inputs", inputs);
    if (!summary.shard.empty()) out += list_item("shard", summary.shard + " (this page holds its flows only)");
    int64_t first = INT64_MAX, last = INT64_MIN;
    for (const html_index::span &s : index.spans) first = std::min(first, s.start_us), last = std::max(last, s.end_us);
    if (!index.spans.empty()) out += list_item("time span", time_text(first) + " \xe2\x80\x93 " + time_text(last));
    out += list_item("packets", number_text(summary.packets)) + list_item("flows", number_text(index.flows)) +
           list_item("bytes in flow files", number_text(index.bytes));
    if (index.flows_with_holes_or_cuts)
        out += list_item("flows with holes or cut segments", number_text(index.flows_with_holes_or_cuts) + ", " +
                                                                 number_text(index.hole_bytes) + " bytes in holes");
    std::string drops;
    for (size_t i = 0; i < drop_reason_count; i++)
        if (summary.drops.counts[i])
            drops += (drops.empty() ? "" : ", ") + std::string(drop_reason_name(drop_reason(i))) + " " +
                     number_text(summary.drops.counts[i]);
    out += list_item("dropped", drops.empty() ? "nothing" : drops);
    std::vector<name_counts::entry> by_name = index.objects_by_role.entries();
    std::sort(by_name.begin(), by_name.end(), [](const auto &a, const auto &b) { return strcmp(a.name, b.name) < 0; });
    std::string roles;
    for (const auto &role : by_name)
        roles += (roles.empty() ? "" : ", ") + std::string(role.name) + " " + number_text(role.count);
    out += list_item("carved objects", roles.empty() ? "none" : roles);
    const html_index::tls_tally &tls = index.tls_counts;
    if (tls.flows)
        out += list_item("TLS flows", number_text(tls.flows) + ": decrypted " + number_text(tls.decrypted) +
                                          ", keys missing " + number_text(tls.keys_missing) + ", no key log " +
                                          number_text(tls.no_key_log));
    for (const std::string &warning : summary.warnings) out += "<li class=\"note\">" + html_escape(warning) + "</li>";
    out += list_item("exit status", std::to_string(summary.status));
    return out + "</ul>";
}

// Connections active in each slice of capture time, stacked by outcome.
std::string timeline_section(const html_index &index) {
    std::string out = "<h2>Timeline</h2>";
    if (index.spans.empty()) return out + "<p>No flows.</p>";
    int64_t first = INT64_MAX, last = INT64_MIN;
    for (const html_index::span &s : index.spans) first = std::min(first, s.start_us), last = std::max(last, s.end_us);
    const double range = double(last - first) + 1;
    std::vector<std::vector<int64_t>> active(flow_outcome_count, std::vector<int64_t>(timeline_buckets + 1, 0));
    for (const html_index::span &s : index.spans) {
        size_t from = size_t(double(s.start_us - first) * timeline_buckets / range);
        size_t to = size_t(double(s.end_us - first) * timeline_buckets / range);
        active[size_t(s.outcome)][std::min(from, timeline_buckets - 1)]++;
        active[size_t(s.outcome)][std::min(to, timeline_buckets - 1) + 1]--;
    }
    std::vector<std::vector<int64_t>> counts(flow_outcome_count, std::vector<int64_t>(timeline_buckets, 0));
    int64_t highest = 1;
    for (size_t b = 0; b < timeline_buckets; b++) {
        int64_t total = 0;
        for (size_t o = 0; o < flow_outcome_count; o++) {
            counts[o][b] = (b ? counts[o][b - 1] : 0) + active[o][b];
            total += counts[o][b];
        }
        highest = std::max(highest, total);
    }
    out += "<p class=\"key\">";
    // Damage is named when there is some; the other outcomes always.
    for (size_t o = 0; o < flow_outcome_count; o++) {
        if (flow_outcome(o) == flow_outcome::damaged && !index.flows_with_holes_or_cuts) continue;
        out += std::string("<span style=\"background:") + outcome_colours[o] + "\"></span>" +
               flow_outcome_name(flow_outcome(o));
    }
    out += " (connections open at once; highest " + number_text(uint64_t(highest)) + ")</p>";
    out += "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"200\" "
           "viewBox=\"0 0 1000 200\" preserveAspectRatio=\"none\" data-t0=\"" +
           std::to_string(first) + "\" data-t1=\"" + std::to_string(last) + "\">";
    const double bar_width = timeline_width / timeline_buckets;
    char rect[160];
    for (size_t b = 0; b < timeline_buckets; b++) {
        double y = timeline_height;
        for (size_t o = 0; o < flow_outcome_count; o++) {
            if (counts[o][b] <= 0) continue;
            double h = timeline_height * double(counts[o][b]) / double(highest);
            y -= h;
            snprintf(rect, sizeof rect, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>",
                     b * bar_width, y, bar_width, h, outcome_colours[o]);
            out += rect;
        }
    }
    out += "</svg><p>From <input type=\"range\" id=\"from\" min=\"0\" max=\"999\" value=\"0\" oninput=\"zoom()\"> "
           "to <input type=\"range\" id=\"to\" min=\"1\" max=\"1000\" value=\"1000\" oninput=\"zoom()\"> "
           "<span id=\"range\">" +
           time_text(first) + " \xe2\x80\x93 " + time_text(last) + "</span></p>";
    return out;
}

// The top_entries tallies with the most bytes or flows, most first, equal
// ones in the order of their keys (addresses and ports by number): one
// pass, each tally against the least of those kept so far.
template <typename key_type, typename tallies_type>
std::vector<std::pair<key_type, html_tally>> top_of(const tallies_type &tallies, bool by_bytes) {
    using entry = std::pair<key_type, html_tally>;
    auto measure = [by_bytes](const entry &e) { return by_bytes ? e.second.bytes : e.second.flows; };
    auto before = [&](const entry &a, const entry &b) {
        if (measure(a) != measure(b)) return measure(a) > measure(b);
        return a.first < b.first;
    };
    std::vector<entry> top;
    tallies.each([&](const key_type &key, const html_tally &counts) {
        if (!counts.flows) return;  // a port of a block made for another
        const entry e(key, counts);
        if (top.size() == top_entries && !before(e, top.back())) return;
        top.insert(std::upper_bound(top.begin(), top.end(), e, before), e);
        if (top.size() > top_entries) top.pop_back();
    });
    return top;
}

template <typename key_type, typename tallies_type>
std::string bars(const char *title, const tallies_type &tallies, bool by_bytes,
                 std::string (*label)(const key_type &)) {
    const auto top = top_of<key_type>(tallies, by_bytes);
    auto measure = [by_bytes](const html_tally &t) { return by_bytes ? t.bytes : t.flows; };
    uint64_t highest = top.empty() ? 1 : std::max<uint64_t>(1, measure(top.front().second));
    std::string out = "<div class=\"bars\"><h3>" + std::string(title) +
                      "</h3><svg xmlns=\"http://www.w3.org/2000/svg\" "
                      "width=\"460\" height=\"" +
                      std::to_string(20 * top.size() + 4) + "\">";
    char rect[200];
    for (size_t i = 0; i < top.size(); i++) {
        double width = 200.0 * double(measure(top[i].second)) / double(highest);
        snprintf(rect, sizeof rect, "<rect x=\"200\" y=\"%zu\" width=\"%.1f\" height=\"16\" fill=\"#4a78b5\"/>",
                 i * 20 + 2, width);
        out += rect;
        out += "<text x=\"196\" y=\"" + std::to_string(i * 20 + 15) + "\" text-anchor=\"end\">" +
               html_escape(label(top[i].first)) + "</text><text x=\"" + std::to_string(int(204 + width)) + "\" y=\"" +
               std::to_string(i * 20 + 15) + "\">" + number_text(measure(top[i].second)) + "</text>";
    }
    return out + "</svg></div>";
}

std::string address_label(const html_index::address_key &key) { return address_text(key.address, key.family); }
std::string port_label(const size_t &port) { return std::to_string(port); }

std::string top_section(const html_index &index) {
    return "<h2>Top talkers and ports</h2>" + bars("Sources by bytes", index.talkers, true, address_label) +
           bars("Sources by flows", index.talkers, false, address_label) +
           bars("Ports by bytes", index.ports, true, port_label) +
           bars("Ports by flows", index.ports, false, port_label);
}

// A flow's start and end are often in different seconds: each column keeps
// its own.
struct flow_time_cells {
    time_cells start, end;
};

// What a row's cells take at the most besides their texts and links: the
// markup, the numbers and the times; the addresses and the digest are
// escaped as any text is.
constexpr size_t row_markup_bytes = 1024;
constexpr size_t address_text_bytes = 64;

// "damaged: 2 holes, 2920 bytes; 1 cut segment": what a responder needs
// to know before trusting the file.
std::string outcome_text(const html_index::flow_row &row) {
    std::string text = flow_outcome_name(row.outcome);
    if (row.outcome != flow_outcome::damaged) return text;
    text += ":";
    if (row.holes)
        text += " " + number_text(row.holes) + (row.holes == 1 ? " hole, " : " holes, ") + number_text(row.hole_bytes) +
                " bytes";
    if (row.holes && row.truncated_segments) text += ";";
    if (row.truncated_segments)
        text += " " + number_text(row.truncated_segments) +
                (row.truncated_segments == 1 ? " cut segment" : " cut segments");
    return text;
}

void append_flow_row(double_buffered_writer &page, const html_index::flow_row &row, const html_index &index,
                     flow_time_cells &times) {
    const html_index::file_link tls_link = index.link_parts(row.tls_directory, row.tls_file_name());
    const html_index::file_link file_link = index.link_parts(row.directory, row.file_name());
    const size_t most = row_markup_bytes + 4 * number_cell_bytes + 2 * time_cells::most_bytes +
                        escaped_bytes(2 * address_text_bytes + sizeof row.md5 + row.http().size() + row.tls().size() +
                                      row.findings().size()) +
                        link_bytes(tls_link) + link_bytes(file_link);
    row_text out{page.room(most)};
    out.markup("<tr>");
    address_cell(out, row.src, row.family);
    number_cell(out, row.sport);
    address_cell(out, row.dst, row.family);
    number_cell(out, row.dport);
    number_cell(out, row.size);
    number_cell(out, row.packets);
    times.start.append(out, row.start);
    times.end.append(out, row.end);
    cell(out, outcome_text(row));
    code_cell(out, row.md5);
    cell(out, row.http());
    link_cell(out, tls_link, row.tls());
    link_cell(out, file_link, row.file_name().empty() ? "" : "file");
    cell(out, row.findings());
    out.markup("</tr>");
    page.wrote_to(out.at);
}

void append_object_row(double_buffered_writer &page, const html_index::object_row &row, const html_index &index) {
    const html_index::file_link link =
        row.linked ? index.link_parts(row.directory, row.file_name()) : html_index::file_link();
    const size_t names = strlen(row.role) + strlen(row.decoding) + strlen(row.outcome);
    const size_t most = row_markup_bytes + 2 * number_cell_bytes + link_bytes(link) +
                        escaped_bytes(names + sizeof row.md5 + row.file_name().size() + row.request().size() +
                                      row.findings().size());
    row_text out{page.room(most)};
    out.markup("<tr>");
    link_cell(out, link, row.file_name());
    cell(out, row.role);
    number_cell(out, row.size);
    code_cell(out, row.md5);
    cell(out, row.request());
    if (row.status) number_cell(out, row.status);
    else cell(out, "");
    cell(out, row.decoding);
    cell(out, row.outcome);
    cell(out, row.findings());
    out.markup("</tr>");
    page.wrote_to(out.at);
}

std::string filter_field(const char *table_id) {
    return std::string("<p><input placeholder=\"filter\" oninput=\"filterRows(this,'") + table_id + "')\"></p>";
}

void append_flow_section(double_buffered_writer &page, const html_index &index) {
    page.append("<h2>Flows</h2>");
    std::vector<html_index::flow_row> shown;  // past the full table: the largest first, then the damaged
    if (index.bounded) {
        shown = index.rows;
        std::sort(shown.begin(), shown.end(), [](const auto &a, const auto &b) { return a.size > b.size; });
        shown.insert(shown.end(), index.damaged.begin(), index.damaged.end());
        page.append("<p class=\"note\">" + number_text(index.flows) + " flows, more than " +
                    number_text(html_index::full_table_rows) + ": the table shows the " +
                    number_text(index.rows.size()) + " largest and the first " + number_text(index.damaged.size()) +
                    " damaged ones; " + number_text(index.flows - index.rows.size()) + " more are in the reports.</p>");
    }
    page.append(filter_field("flows") +
                "<table id=\"flows\"><thead><tr><th>source</th><th>port</th>"
                "<th>destination</th><th>port</th><th>bytes</th><th>packets</th><th>start</th><th>end</th>"
                "<th>outcome</th><th>MD5</th><th>HTTP</th><th>TLS</th><th>file</th><th>findings</th></tr></thead>"
                "<tbody>");
    flow_time_cells times;
    for (const html_index::flow_row &row : index.bounded ? shown : index.rows) append_flow_row(page, row, index, times);
    page.append("</tbody></table>");
}

void append_object_section(double_buffered_writer &page, const html_index &index) {
    page.append("<h2>Carved objects</h2>");
    if (index.object_count > index.objects.size())
        page.append("<p class=\"note\">" + number_text(index.object_count) + " objects: the table shows the first " +
                    number_text(index.objects.size()) + "; all are in the reports.</p>");
    page.append(filter_field("objects") +
                "<table id=\"objects\"><thead><tr><th>name</th><th>type</th><th>size</th>"
                "<th>MD5</th><th>request</th><th>status</th><th>decoding</th><th>outcome</th><th>findings</th></tr></thead>"
                "<tbody>");
    for (const html_index::object_row &row : index.objects) append_object_row(page, row, index);
    page.append("</tbody></table>");
}

}  // namespace

html_index::~html_index() {
    if (fd >= 0) ::close(fd);
}

bool html_index::open(std::string *error) {
    fd = xml::open_report_file(page_path, "the HTML index", error);
    return fd >= 0;
}

bool html_index::write(const html_run_summary &summary, std::string *error) {
    if (fd < 0 && !open(error)) return false;
    count_table_rows();
    make_directory_links();
    std::string title = "brisand";
    if (!summary.inputs.empty()) title += ": " + summary.inputs.front();
    // The page goes out a MiB at a time: the tables of a large run are tens
    // of MB, and a buffer of the whole page would be touched page by page
    // only to be copied once more. A row is written in place, into room made
    // for the most it can take, and the page's own thread writes one buffer
    // while this one fills the other.
    double_buffered_writer page(fd);
    page.append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                "</title><style>" + page_style + "</style></head><body><h1>" + html_escape(title) + "</h1>");
    page.append(summary_section(*this, summary));
    page.append(timeline_section(*this));
    page.append(top_section(*this));
    append_flow_section(page, *this);
    append_object_section(page, *this);
    page.append(std::string("<script>") + page_script + "</script></body></html>\n");
    bool written = page.finish();
    int write_errno = page.failure;
    if (::close(fd) != 0 && written) written = false, write_errno = errno;
    fd = -1;
    if (!written) *error = page_path + ": write failed: " + strerror(write_errno);
    return written;
}
