#include "mail/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "core/text.h"
#include "mail/mime_library.h"

namespace welkinor {

namespace {

constexpr std::array<std::string_view, 4> hidden_elements { "head", "script", "style", "template" };

// Elements that stand apart from the text around them by a blank line.
constexpr std::array<std::string_view, 10> paragraph_elements { "p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "table" };

// Elements that start and end a line.
constexpr std::array<std::string_view, 29> line_elements { "address", "article", "aside", "caption", "center", "dd",
    "details", "dialog", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "header", "hr",
    "li", "main", "nav", "ol", "section", "summary", "tbody", "tfoot", "thead", "tr", "ul" };

template<std::size_t N>
bool is_one_of(std::string_view name, std::array<std::string_view, N> const& names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view element_name(xmlNode const* node)
{
    return node->name != nullptr ? std::string_view(reinterpret_cast<char const*>(node->name)) : std::string_view {};
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

class TextWriter {
public:
    // Whether the walk goes into the node's children (and later calls `leave` for it).
    bool enter(xmlNode const* node)
    {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content != nullptr)
                text(reinterpret_cast<char const*>(node->content));
            return false;
        }
        if (node->type != XML_ELEMENT_NODE)
            return false;
        auto const name = element_name(node);
        if (is_one_of(name, hidden_elements))
            return false;
        if (name == "br") {
            m_out += '\n';
            m_pending_space = false;
            return false;
        }
        if (name == "pre")
            ++m_preformatted;
        block_break(name);
        return true;
    }

    void leave(xmlNode const* node)
    {
        auto const name = element_name(node);
        if (name == "pre" && m_preformatted > 0)
            --m_preformatted;
        if (name == "td" || name == "th")
            m_pending_space = true;
        block_break(name);
    }

    // Trailing spaces of each line removed, blank runs collapsed to one blank line, trimmed.
    std::string finish() const
    {
        std::string result;
        bool previous_blank = true;
        std::size_t start = 0;
        while (start <= m_out.size()) {
            auto end = m_out.find('\n', start);
            if (end == std::string::npos)
                end = m_out.size();
            auto const line = text::trim_end(std::string_view(m_out).substr(start, end - start));
            bool const blank = line.empty();
            if (!(blank && previous_blank)) {
                result.append(line);
                result += '\n';
            }
            previous_blank = blank;
            start = end + 1;
        }
        return std::string(text::trim(result));
    }

private:
    void text(std::string_view content)
    {
        if (m_preformatted > 0) {
            m_out.append(content);
            m_pending_space = false;
            return;
        }
        for (char const c : content) {
            if (is_html_space(c)) {
                m_pending_space = true;
                continue;
            }
            if (m_pending_space && !at_line_start())
                m_out += ' ';
            m_pending_space = false;
            m_out += c;
        }
    }

    void block_break(std::string_view name)
    {
        if (is_one_of(name, paragraph_elements)) {
            line_break();
            if (!m_out.empty() && !m_out.ends_with("\n\n"))
                m_out += '\n';
        } else if (is_one_of(name, line_elements)) {
            line_break();
        }
    }

    void line_break()
    {
        if (!at_line_start())
            m_out += '\n';
        m_pending_space = false;
    }

    bool at_line_start() const { return m_out.empty() || m_out.back() == '\n'; }

    std::string m_out;
    bool m_pending_space { false };
    int m_preformatted { 0 };
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_tag_name_char(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == ':'; }

// Elements whose content is raw text up to their end tag: a "<" inside is not a tag.
bool is_raw_text_element(std::string_view lower_name) { return lower_name == "script" || lower_name == "style"; }

// The position of `needle` (lower case) in `haystack` from `from` on, ASCII case ignored.
std::size_t find_ascii_case_insensitive(std::string_view haystack, std::string_view needle, std::size_t from)
{
    for (auto position = haystack.find('<', from); position != std::string_view::npos; position = haystack.find('<', position + 1)) {
        if (text::ascii_lower(haystack.substr(position, needle.size())) == needle)
            return position;
    }
    return std::string_view::npos;
}

// The index just past the ">" that ends a tag whose attributes start at `position`, skipping
// quoted attribute values the way the HTML tokenizer does (a quote opens a value only after "=").
std::size_t end_of_tag(std::string_view html, std::size_t position)
{
    bool after_equals = false;
    while (position < html.size()) {
        char const c = html[position];
        if (c == '>')
            return position + 1;
        if (after_equals && (c == '"' || c == '\'')) {
            auto const close = html.find(c, position + 1);
            if (close == std::string_view::npos)
                return html.size();
            position = close + 1;
            after_equals = false;
            continue;
        }
        if (c == '=')
            after_equals = true;
        else if (!is_html_space(c))
            after_equals = false;
        ++position;
    }
    return html.size();
}

// The document with every tag's attributes removed. The text needs none of them, and the
// parser checks each attribute of a tag against all earlier ones: a tag with a few hundred
// thousand attributes would take it minutes. This pass is linear.
std::string without_attributes(std::string_view html)
{
    std::string out;
    out.reserve(html.size());
    std::size_t position = 0;
    while (position < html.size()) {
        auto const open = html.find('<', position);
        out.append(html.substr(position, open == std::string_view::npos ? std::string_view::npos : open - position));
        if (open == std::string_view::npos)
            break;
        if (html.substr(open, 4) == "<!--") {
            auto const close = html.find("-->", open + 4);
            auto const end = close == std::string_view::npos ? html.size() : close + 3;
            out.append(html.substr(open, end - open));
            position = end;
            continue;
        }
        auto name_start = open + 1;
        if (name_start < html.size() && html[name_start] == '/')
            ++name_start;
        if (name_start >= html.size() || !is_ascii_alpha(html[name_start])) {
            out += '<';
            position = open + 1;
            continue;
        }
        auto name_end = name_start;
        while (name_end < html.size() && is_tag_name_char(html[name_end]))
            ++name_end;
        out.append(html.substr(open, name_end - open));
        out += '>';
        position = end_of_tag(html, name_end);
        auto const name = text::ascii_lower(html.substr(name_start, name_end - name_start));
        if (html[open + 1] != '/' && is_raw_text_element(name)) {
            auto const close = find_ascii_case_insensitive(html, "</" + name, position);
            auto const end = close == std::string_view::npos ? html.size() : close;
            out.append(html.substr(position, end - position));
            position = end;
        }
    }
    return out;
}

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool is_document(xmlNode const* node)
{
    return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

// Depth-first over the tree through its parent and sibling links: no recursion and no stack of
// our own, whatever the depth.
void walk(xmlDoc* doc, TextWriter& writer)
{
    xmlNode* node = doc->children;
    while (node != nullptr) {
        bool const entered = writer.enter(node);
        if (entered && node->children != nullptr) {
            node = node->children;
            continue;
        }
        if (entered)
            writer.leave(node);
        while (node->next == nullptr) {
            node = node->parent;
            if (node == nullptr || is_document(node))
                return;
            writer.leave(node);
        }
        node = node->next;
    }
}

}

std::string html_to_text(std::string_view html)
{
    ensure_mime_library();
    // The parser would fall back to Latin-1 on a broken byte; valid input keeps it on UTF-8.
    auto const input = without_attributes(text::to_valid_utf8(html));
    if (input.empty())
        return {};
    auto const size = static_cast<int>(std::min<std::size_t>(input.size(), INT_MAX));
    // NONET: no fetching; IGNORE_ENC: a <meta charset> cannot reinterpret text that is already
    // decoded; NOERROR/NOWARNING: mail HTML is routinely broken and nothing should be printed.
    int const options = HTML_PARSE_NONET | HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC;
    std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(input.data(), size, nullptr, "UTF-8", options));
    if (!doc)
        return {};
    TextWriter writer;
    walk(doc.get(), writer);
    return text::to_valid_utf8(writer.finish());
}

}
