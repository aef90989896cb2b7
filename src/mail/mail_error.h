#pragma once

// How every mail operation fails. The variant decides the sentence the person sees; the text
// it holds is the detail inside that sentence (or, for OtherError, the whole sentence).

#include <string>
#include <variant>

#include "core/result.h"

namespace welkinor {

struct MailError {
    enum class Kind : unsigned char {
        Unreachable,
        SignInRefused,
        ServerSaid,
        Timeout,
        OtherError,
    };

    Kind kind { Kind::OtherError };
    std::string text;

    static MailError unreachable(std::string detail) { return { Kind::Unreachable, std::move(detail) }; }
    static MailError sign_in_refused(std::string detail) { return { Kind::SignInRefused, std::move(detail) }; }
    static MailError server_said(std::string text) { return { Kind::ServerSaid, std::move(text) }; }
    // `phase` is a fixed label such as "connecting to IMAP".
    static MailError timeout(std::string phase) { return { Kind::Timeout, std::move(phase) }; }
    static MailError other(std::string text) { return { Kind::OtherError, std::move(text) }; }

    bool operator==(MailError const&) const = default;
};

// The sentence the person sees for this failure.
std::string mail_error_display(MailError const& error);
// The failure as a command's error text.
Error mail_error_to_error(MailError const& error);

// A value or a MailError. Kept as a plain variant so mail code can return either at once.
template<typename T>
class [[nodiscard]] MailResult {
public:
    // Asio's awaitable frames need a default; it is never handed to a caller.
    MailResult()
        : m_storage(std::in_place_index<1>, MailError::other("no result"))
    {
    }
    MailResult(T value)
        : m_storage(std::in_place_index<0>, std::move(value))
    {
    }
    MailResult(MailError error)
        : m_storage(std::in_place_index<1>, std::move(error))
    {
    }

    bool is_error() const { return m_storage.index() == 1; }
    T& value() & { return std::get<0>(m_storage); }
    T const& value() const& { return std::get<0>(m_storage); }
    T release_value() { return std::move(std::get<0>(m_storage)); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }
    MailError const& error() const& { return std::get<1>(m_storage); }
    MailError release_error() { return std::move(std::get<1>(m_storage)); }

    Result<T> to_result() &&
    {
        if (is_error())
            return mail_error_to_error(error());
        return release_value();
    }

private:
    std::variant<T, MailError> m_storage;
};

struct MailNothing { };
using MailVoid = MailResult<MailNothing>;

}
