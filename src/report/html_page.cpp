// The HTML index: the summary, timeline and charts as markup, the tables'
// rows as JSON that the page's script draws; every text from the capture
// through html_escape or put_json_script_string, every link relative, the
// style and the script inline.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/capture_time.h"
#include "base/double_buffered_writer.h"
#include "report/html_bars.h"
#include "report/html_index.h"
#include "report/html_text.h"
#include "report/json_text.h"
#include "report/readable_numbers.h"
#include "report/xml.h"

namespace {

const size_t timeline_buckets = 400;
const double timeline_width = 1000, timeline_height = 200;
const size_t top_entries = 10;
const char *const outcome_colours[flow_outcome_count] = {"#3a8f3a", "#c0392b", "#e67e22", "#7f8c8d", "#8e44ad"};

const char page_style[] =
    "body{font:14px sans-serif;margin:1em 2em;color:#222}h1{font-size:1.4em;overflow-wrap:anywhere}"
    "h2{font-size:1.15em;margin-top:1.5em}table{border-collapse:collapse;font-size:12px}"
    "td,th{border:1px solid #ccc;padding:2px 5px;text-align:left;white-space:nowrap}"
    "td{height:16px;max-width:32em;overflow:hidden;text-overflow:ellipsis}td.n{text-align:right}"
    "th{background:#eee;cursor:pointer;position:sticky;top:0}th.up:after{content:' \\25b2'}"
    "th.down:after{content:' \\25bc'}tr.damaged td{background:#f9dcdc}tr.pad td{padding:0;border:0}"
    ".rows{max-height:75vh;overflow:auto;display:inline-block;max-width:100%}"
    ".key span{display:inline-block;width:1em;height:1em;margin:0 .3em 0 1em;vertical-align:middle}"
    ".bars{display:inline-block;margin-right:2em;vertical-align:top}.chart text{font:12px monospace}"
    ".controls input{margin-left:1em}.note{color:#a04000}.damaged-key{background:#f9dcdc;padding:0 .3em}"
    "code{font-size:12px}";

// The tables' rows are data (a JSON array a row, in a script element of
// their own) and only the rows in view are made into markup: 50,000 rows
// of markup took chromium 25 s to lay out. Sorting and filtering work on
// the data. The URL's fragment sorts and filters as the controls do
// ("#flows.sort=-bytes&flows.filter=GET&objects.damaged=1"), so that a view
// can be linked to and tested. Sizes read in binary units as
// readable_numbers makes them, their exact bytes in the tooltip; sorting
// takes the numbers.
const char page_script[] = R"js(
function zoom(){var s=document.getElementById('timeline'),a=Number(document.getElementById('from').value),
z=Number(document.getElementById('to').value);if(z<=a)z=a+1;s.setAttribute('viewBox',a+' 0 '+(z-a)+' 200');
var t0=Number(s.dataset.t0),t1=Number(s.dataset.t1);
function at(x){return new Date((t0+(t1-t0)*x/1000)/1000).toISOString();}
document.getElementById('range').textContent=at(a)+' \u2013 '+at(z);}
(function(){
'use strict';
var units=['KiB','MiB','GiB','TiB','PiB','EiB'];
function grouped(n){var s=String(n),o='';for(var i=0;i<s.length;i++){if(i&&(s.length-i)%3===0)o+=',';o+=s[i];}
return o;}
function sized(n){if(n<1024)return n+' B';var u=0,d=1024;while(u+1<units.length&&n>=d*1024){d*=1024;u++;}
var w=Math.floor(n/d);return w+'.'+Math.floor((n-w*d)*10/d)+' '+units[u];}
function pad(t,n){while(t.length<n)t='0'+t;return t;}
// An IPv4 address before any IPv6 one, each by its number.
function addressKey(t){var m=/^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(t);
if(m)return '4'+m.slice(1).map(function(p){return pad(p,3);}).join('');
if(!/^[0-9a-f:]+$/i.test(t))return '9'+t;
var h=t.split('::'),a=h[0]?h[0].split(':'):[],b=h.length>1&&h[1]?h[1].split(':'):[];
while(h.length>1&&a.length+b.length<8)a.push('0');
return '6'+a.concat(b).map(function(g){return pad(g.toLowerCase(),4);}).join('');}
var numeric={n:1,p:1,s:1,b:1};
// A cell's text as the table shows it.
function shown(c,v){switch(c.kind){case 'n':return grouped(v);case 'b':return sized(v);
case 's':return v?String(v):'';case 'f':return v?'file':'';default:return String(v);}}
function Table(id){
var t=this;t.id=id;t.table=document.getElementById(id);t.box=t.table.parentNode;t.body=t.table.tBodies[0];
t.rows=JSON.parse(document.getElementById(id+'-data').textContent);
t.columns=[].map.call(t.table.tHead.rows[0].cells,function(th){var d=th.dataset;
return {th:th,at:Number(d.c),kind:d.t||'t',link:d.l===undefined?-1:Number(d.l),key:d.k,hidden:false};});
t.damagedAt=Number(t.table.dataset.damaged);
t.columns.forEach(function(c){if(c.th.dataset.e===undefined)return;
c.hidden=!t.rows.some(function(r){return r[c.at]!=='';});c.th.hidden=c.hidden;});
t.order=t.rows.map(function(r,i){return i;});t.view=t.order;t.filter='';t.damagedOnly=false;t.texts=null;
t.sorted=-1;t.direction=1;t.rowPx=0;t.drawn=-1;
t.filterInput=document.getElementById(id+'-filter');t.damagedInput=document.getElementById(id+'-damaged');
t.count=document.getElementById(id+'-count');
t.columns.forEach(function(c,i){c.th.addEventListener('click',function(){
t.sortBy(i,t.sorted===i?-t.direction:1);});});
var timer=0;t.filterInput.addEventListener('input',function(){clearTimeout(timer);
timer=setTimeout(function(){t.setFilter(t.filterInput.value,t.damagedOnly);},120);});
t.damagedInput.addEventListener('change',function(){t.setFilter(t.filter,t.damagedInput.checked);});
t.box.addEventListener('scroll',function(){t.draw(false);});
window.addEventListener('resize',function(){t.draw(true);});}
Table.prototype.text=function(r){var row=this.rows[r],s=[];
this.columns.forEach(function(c){if(!c.hidden)s.push(shown(c,row[c.at]),numeric[c.kind]?String(row[c.at]):'');});
return s.join('\n').toLowerCase();};
Table.prototype.apply=function(){var t=this,f=t.filter.toLowerCase();
if(f&&!t.texts)t.texts=t.rows.map(function(r,i){return t.text(i);});
t.view=!f&&!t.damagedOnly?t.order:t.order.filter(function(r){
return (!t.damagedOnly||t.rows[r][t.damagedAt])&&(!f||t.texts[r].indexOf(f)>=0);});
t.box.scrollTop=0;t.draw(true);};
Table.prototype.setFilter=function(f,damagedOnly){this.filter=f;this.damagedOnly=damagedOnly;
this.filterInput.value=f;this.damagedInput.checked=damagedOnly;this.apply();};
Table.prototype.sortBy=function(i,direction){var t=this,c=t.columns[i],rows=t.rows,at=c.at;
var keys=rows.map(function(r){return c.kind==='a'?addressKey(r[at]):r[at];});
var n=numeric[c.kind];t.order=t.rows.map(function(r,j){return j;});
t.order.sort(function(x,y){var a=keys[x],b=keys[y],d=n?a-b:(a<b?-1:a>b?1:0);return d*direction||x-y;});
t.columns.forEach(function(o){o.th.className='';});c.th.className=direction>0?'up':'down';
t.sorted=i;t.direction=direction;t.apply();};
Table.prototype.cell=function(c,row){var td=document.createElement('td'),v=row[c.at],text=shown(c,v);
if(numeric[c.kind])td.className='n';if(c.kind==='b')td.title=grouped(v)+' bytes';
var link=c.kind==='f'?v:c.link>=0?row[c.link]:'';
// Links are the page's own, relative; one that is not is never followed.
if(link&&/^\.\.?\//.test(link)&&text){var a=document.createElement('a');a.href=link;a.textContent=text;
td.appendChild(a);}else if(c.kind==='c'){var code=document.createElement('code');code.textContent=text;
td.appendChild(code);}else td.textContent=text;
if(c.kind==='t'&&text.length>40)td.title=text;return td;};
Table.prototype.pad=function(px){var tr=document.createElement('tr'),td=document.createElement('td');
tr.className='pad';td.colSpan=this.columns.length;td.style.height=px+'px';tr.appendChild(td);return tr;};
Table.prototype.draw=function(again){var t=this,total=t.view.length,shownColumns=t.columns.filter(function(c){
return !c.hidden;});
if(!t.rowPx&&total){t.body.textContent='';t.body.appendChild(t.row(t.view[0],shownColumns));
t.rowPx=Math.max(1,t.body.rows[0].getBoundingClientRect().height);}
var px=t.rowPx||20,top=t.box.scrollTop-t.table.tHead.getBoundingClientRect().height;
var first=Math.max(0,Math.floor(top/px)-20);if(!again&&first===t.drawn)return;t.drawn=first;
var last=Math.min(total,first+Math.ceil((t.box.clientHeight||800)/px)+40),f=document.createDocumentFragment();
if(first)f.appendChild(t.pad(first*px));
for(var i=first;i<last;i++)f.appendChild(t.row(t.view[i],shownColumns));
if(last<total)f.appendChild(t.pad((total-last)*px));
t.body.textContent='';t.body.appendChild(f);t.holdWidths(shownColumns);
t.count.textContent=total===t.rows.length?grouped(total)+' rows':grouped(total)+' of '+grouped(t.rows.length)+' rows';};
// The rows in view change as the box scrolls: a column keeps the widest
// it has been, so that the columns do not shift back and forth.
Table.prototype.holdWidths=function(columns){columns.forEach(function(c){var w=c.th.offsetWidth;
if(w>(c.width||0)){c.width=w;c.th.style.minWidth=w+'px';}});};
Table.prototype.row=function(r,columns){var t=this,row=t.rows[r],tr=document.createElement('tr');
if(row[t.damagedAt])tr.className='damaged';columns.forEach(function(c){tr.appendChild(t.cell(c,row));});return tr;};
var tables=['flows','objects'].map(function(id){return new Table(id);});
// A fragment typed or cut by hand may hold a stray "%": it reads as it is.
function decoded(t){try{return decodeURIComponent(t);}catch(e){return t;}}
function fromFragment(){var p={};location.hash.slice(1).split('&').forEach(function(part){var i=part.indexOf('=');
if(i>0)p[decoded(part.slice(0,i))]=decoded(part.slice(i+1).replace(/\+/g,' '));});
tables.forEach(function(t){var s=p[t.id+'.sort']||'',name=s.replace(/^[-+]/,'');
t.columns.forEach(function(c,i){if(name&&c.key===name)t.sortBy(i,s[0]==='-'?-1:1);});
t.setFilter(p[t.id+'.filter']||'',p[t.id+'.damaged']==='1');});}
window.addEventListener('hashchange',fromFragment);fromFragment();
document.documentElement.setAttribute('data-rendered-ms',String(Math.round(performance.now())));
})();
)js";

std::string number_text(uint64_t value) { return thousands_text(value); }

// The page shows its times at microseconds, whatever the capture gave.
std::string time_text(int64_t microseconds) { return rfc3339_time(capture_time_of(0, microseconds, 1000000)); }

// Writes a row of a table's data into the room its page made for it:
// fixed text by its length known when compiled, every text from the capture
// through put_json_script_string.
struct row_text {
    char *at;
    template <size_t n>
    void markup(const char (&text)[n]) {
        memcpy(at, text, n - 1);
        at += n - 1;
    }
    // Text of the program's own that needs no escape in a JSON string:
    // links (percent-encoded), times.
    void plain(std::string_view text) { at = std::copy(text.begin(), text.end(), at); }
    void text(std::string_view text) {
        at = put_json_script_string(at, text.data(), text.size());
        *at++ = ',';
    }
    void number(uint64_t value) {
        at = std::to_chars(at, at + 20, value).ptr;
        *at++ = ',';
    }
    // An address as address_text makes it; an IPv4 one without a string.
    void address(const ipaddr &address, uint16_t family) {
        if (family == family_ipv6) return text(address_text(address, family));
        *at++ = '"';
        for (int i = 0; i < 4; i++) {
            if (i) *at++ = '.';
            at = std::to_chars(at, at + 3, unsigned(address.addr[i])).ptr;
        }
        markup("\",");
    }
    // The link, or "" when there is none.
    void link(const html_index::file_link &link) {
        *at++ = '"';
        plain(link.directory);
        at = put_percent_encoded(at, link.name.data(), link.name.size());
        plain(link.whole);
        markup("\",");
    }
    // Rows are apart by a line each.
    void begin(bool first) {
        if (!first) markup(",\n");
        markup("[");
    }
    // The last value of a row: its damage, 1 or 0.
    void end(bool damaged) { markup(damaged ? "1]" : "0]"); }
};

// The room a link takes at the most.
size_t link_bytes(const html_index::file_link &link) {
    return link.directory.size() + percent_encoded_bytes_per_byte * link.name.size() + link.whole.size();
}

size_t escaped_bytes(size_t text_bytes) { return json_script_escaped_bytes_per_byte * text_bytes; }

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
        char fraction[] = ".000000Z\",";
        long usec = long(time.microseconds());
        for (int i = 6; i >= 1; i--, usec /= 10) fraction[i] = char('0' + usec % 10);
        out.markup("\"");
        out.plain(prefix);
        out.markup(fraction);
    }

private:
    int64_t second = 0;
    std::string prefix;
};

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
           list_item("damaged flows", number_text(index.damaged_flows)) +
           list_item("bytes in flow files", bytes_with_size_text(index.bytes));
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
    out += list_item("carved objects", roles.empty() ? "none" : number_text(index.object_count) + ": " + roles);
    out += list_item("damaged objects", number_text(index.damaged_objects));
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
    std::vector<html_bar> chart;
    for (const auto &entry : top_of<key_type>(tallies, by_bytes))
        chart.push_back(html_bar{label(entry.first), by_bytes ? entry.second.bytes : entry.second.flows});
    return "<div class=\"bars\"><h3>" + std::string(title) + "</h3>" + bar_chart(chart, by_bytes) + "</div>";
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

// What a row takes at the most besides its texts and links: the brackets,
// commas and quotes, the numbers and the times; the addresses and the
// digests are escaped as any text is.
constexpr size_t row_markup_bytes = 1024;
constexpr size_t address_text_bytes = 64;

// "damaged: 2 holes, 2,920 bytes; 1 cut segment": what a responder needs
// to know before trusting the file.
std::string damage_text(uint64_t holes, uint64_t hole_bytes, uint64_t truncated_segments) {
    std::string text = "damaged:";
    if (holes)
        text += " " + number_text(holes) + (holes == 1 ? " hole, " : " holes, ") + number_text(hole_bytes) + " bytes";
    if (holes && truncated_segments) text += ";";
    if (truncated_segments)
        text += " " + number_text(truncated_segments) + (truncated_segments == 1 ? " cut segment" : " cut segments");
    return text;
}

std::string outcome_text(const html_index::flow_row &row) {
    if (row.outcome != flow_outcome::damaged) return flow_outcome_name(row.outcome);
    return damage_text(row.holes, row.hole_bytes, row.truncated_segments);
}

// [source, port, destination, port, bytes, packets, start, end, outcome,
// MD5, HTTP, TLS, the -TLS file's link, the flow file's link, findings,
// damaged]:
// the columns' data-c are these places.
void append_flow_row(double_buffered_writer &page, const html_index::flow_row &row, const html_index &index,
                     flow_time_cells &times, bool first) {
    const html_index::file_link tls_link = index.link_parts(row.tls_directory, row.tls_file_name());
    const html_index::file_link file_link = index.link_parts(row.directory, row.file_name());
    const std::string outcome = outcome_text(row);
    const size_t most = row_markup_bytes + 2 * time_cells::most_bytes +
                        escaped_bytes(2 * address_text_bytes + outcome.size() + sizeof row.md5 + row.http().size() +
                                      row.tls().size() + row.findings().size()) +
                        link_bytes(tls_link) + link_bytes(file_link);
    row_text out{page.room(most)};
    out.begin(first);
    out.address(row.src, row.family);
    out.number(row.sport);
    out.address(row.dst, row.family);
    out.number(row.dport);
    out.number(row.size);
    out.number(row.packets);
    times.start.append(out, row.start);
    times.end.append(out, row.end);
    out.text(outcome);
    out.text(row.md5);
    out.text(row.http());
    out.text(row.tls());
    out.link(tls_link);
    out.link(file_link);
    out.text(row.findings());
    out.end(row.damaged);
    page.wrote_to(out.at);
}

// "split: the first response's header": -AH's files say what they hold.
std::string object_type_text(const html_index::object_row &row) {
    std::string text = row.role;
    if (*row.holds) text.append(": ").append(row.holds);
    return text;
}

// [name, its link, type, content type, served as, host, request, status,
// size, MD5, SHA-1, SHA-256, YARA, hash lists, decoding, outcome, damaged].
void append_object_row(double_buffered_writer &page, const html_index::object_row &row, const html_index &index,
                       bool first) {
    const html_index::file_link link =
        row.linked ? index.link_parts(row.directory, row.file_name()) : html_index::file_link();
    const std::string type = object_type_text(row);
    // A damaged object's outcome says what its own bytes lost.
    const bool coverage_lost = row.holes || row.truncated_segments;
    const std::string outcome =
        coverage_lost ? damage_text(row.holes, row.hole_bytes, row.truncated_segments) : std::string(row.outcome);
    size_t texts = type.size() + strlen(row.decoding) + outcome.size() + sizeof row.md5;
    for (size_t i = 0; i < html_index::object_text_count; i++) texts += row.text_lengths[i];
    row_text out{page.room(row_markup_bytes + link_bytes(link) + escaped_bytes(texts))};
    out.begin(first);
    out.text(row.file_name());
    out.link(link);
    out.text(type);
    out.text(row.text(html_index::object_mime_type_text));
    out.text(row.text(html_index::object_served_name_text));
    out.text(row.text(html_index::object_host_text));
    out.text(row.request());
    out.number(row.status);
    out.number(row.size);
    out.text(row.md5);
    out.text(row.text(html_index::object_sha1_text));
    out.text(row.text(html_index::object_sha256_text));
    out.text(row.text(html_index::object_yara_text));
    out.text(row.text(html_index::object_hash_lists_text));
    out.text(row.decoding);
    out.text(outcome);
    out.end(row.damaged);
    page.wrote_to(out.at);
}

// A table's header cell: data-c is the place of its value in a row,
// data-t how it reads (a: address, p: port, n: count, b: bytes, s: status,
// c: digest, f: a link named "file", t: text), data-l the place of the link
// it makes of its text, data-k its name in the URL's fragment; data-e a
// column shown only when some row has a value in it.
struct column {
    const char *title, *key, kind;
    int value, link;
    bool hidden_when_empty;
};

std::string table_head(const char *id, size_t damaged_at, const column *columns, size_t count) {
    std::string out = std::string("<div class=\"rows\"><table id=\"") + id + "\" data-damaged=\"" +
                      std::to_string(damaged_at) + "\"><thead><tr>";
    for (size_t i = 0; i < count; i++) {
        const column &c = columns[i];
        out += std::string("<th data-c=\"") + std::to_string(c.value) + "\" data-t=\"" + c.kind + "\" data-k=\"" +
               c.key + "\"";
        if (c.link >= 0) out += " data-l=\"" + std::to_string(c.link) + "\"";
        if (c.hidden_when_empty) out += " data-e";
        out += std::string(">") + c.title + "</th>";
    }
    return out + "</tr></thead><tbody></tbody></table></div>";
}

std::string table_controls(const char *id) {
    return std::string("<p class=\"controls\"><span id=\"") + id + "-count\"></span> <input id=\"" + id +
           "-filter\" placeholder=\"filter\"> <label><input type=\"checkbox\" id=\"" + id +
           "-damaged\"> only <span class=\"damaged-key\">damaged</span> rows</label></p>";
}

const column flow_columns[] = {
    {"source", "source", 'a', 0, -1, false},
    {"port", "sport", 'p', 1, -1, false},
    {"destination", "destination", 'a', 2, -1, false},
    {"port", "dport", 'p', 3, -1, false},
    {"bytes", "bytes", 'b', 4, -1, false},
    {"packets", "packets", 'n', 5, -1, false},
    {"start", "start", 't', 6, -1, false},
    {"end", "end", 't', 7, -1, false},
    {"outcome", "outcome", 't', 8, -1, false},
    {"MD5", "md5", 'c', 9, -1, false},
    {"HTTP", "http", 't', 10, -1, false},
    {"TLS", "tls", 't', 11, 12, false},
    {"file", "file", 'f', 13, -1, false},
    {"findings", "findings", 't', 14, -1, true},
};
constexpr size_t flow_damaged_at = 15;

const column object_columns[] = {
    {"name", "name", 't', 0, 1, false},
    {"type", "type", 't', 2, -1, false},
    {"content type", "mime", 't', 3, -1, true},
    {"served as", "served", 't', 4, -1, true},
    {"host", "host", 't', 5, -1, true},
    {"request", "request", 't', 6, -1, false},
    {"status", "status", 's', 7, -1, false},
    {"size", "size", 'b', 8, -1, false},
    {"MD5", "md5", 'c', 9, -1, false},
    {"SHA-1", "sha1", 'c', 10, -1, true},
    {"SHA-256", "sha256", 'c', 11, -1, true},
    {"YARA", "yara", 't', 12, -1, true},
    {"hash lists", "hashlists", 't', 13, -1, true},
    {"decoding", "decoding", 't', 14, -1, false},
    {"outcome", "outcome", 't', 15, -1, false},
};
constexpr size_t object_damaged_at = 16;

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
    page.append(table_controls("flows") + table_head("flows", flow_damaged_at, flow_columns, std::size(flow_columns)) +
                "<script type=\"application/json\" id=\"flows-data\">[\n");
    flow_time_cells times;
    bool first = true;
    for (const html_index::flow_row &row : index.bounded ? shown : index.rows) {
        append_flow_row(page, row, index, times, first);
        first = false;
    }
    page.append("\n]</script>");
}

void append_object_section(double_buffered_writer &page, const html_index &index) {
    page.append("<h2>Carved objects</h2>");
    if (index.object_count > index.objects.size())
        page.append("<p class=\"note\">" + number_text(index.object_count) + " objects: the table shows the first " +
                    number_text(index.objects.size()) + "; all are in the reports.</p>");
    page.append(table_controls("objects") +
                table_head("objects", object_damaged_at, object_columns, std::size(object_columns)) +
                "<script type=\"application/json\" id=\"objects-data\">[\n");
    for (size_t i = 0; i < index.objects.size(); i++) append_object_row(page, index.objects[i], index, i == 0);
    page.append("\n]</script>");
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
    for (size_t i = 0; i < summary.inputs.size(); i++) title += (i ? ", " : ": ") + summary.inputs[i];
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
    page.append(std::string("<noscript><p class=\"note\">The tables are drawn by the page's script; the reports "
                            "hold every row.</p></noscript><script>") +
                page_script + "</script></body></html>\n");
    bool written = page.finish();
    int write_errno = page.failure;
    if (::close(fd) != 0 && written) written = false, write_errno = errno;
    fd = -1;
    if (!written) *error = page_path + ": write failed: " + strerror(write_errno);
    return written;
}
