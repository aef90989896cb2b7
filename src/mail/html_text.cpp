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
    auto const input = text::to_valid_utf8(html);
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
