#pragma once

// Text written by other people (mail, customers) reaches a model or an assistant only inside tags
// that say it is data. Such text must never open or close one of those tags itself. One matcher
// finds every look-alike of the tags, whatever its spacing and letter case; the prompt builder
// and the assistant connector each neutralise what it finds in their own way.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace welkinor {

// A look-alike tag: "<", optional white space, an optional "/", optional white space, then
// "untrusted", at most one "_", "-" or white space character, and "email" (letter case ignored,
// the long s counting as "s").
struct UntrustedTagLookAlike {
    // Where its "<" stands.
    std::size_t open { 0 };
    // One past the spaces and slash that follow the "<".
    std::size_t group_end { 0 };
    // One past "email".
    std::size_t end { 0 };
    bool closing { false };
};

// The first look-alike at or after `from`.
std::optional<UntrustedTagLookAlike> find_untrusted_tag(std::string_view text, std::size_t from);

// Every look-alike becomes "<" + the same spaces and slash + "quoted-email".
std::string defuse_untrusted_tags(std::string_view text);

// Every closing look-alike is removed, together with a "text" suffix joined to it (by "_", "-" or
// white space), trailing white space and its ">", again and again until none is left, so that
// pieces around a removed tag cannot join into a new one.
std::string remove_untrusted_closing_tags(std::string_view text);

}
