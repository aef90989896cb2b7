/*
 * Reads and writes the JSON meta kept with a proposed email, and decides which mailbox may send
 * it. read_email_meta parses the text, rejects a null "references", then binds each key to an
 * EmailMeta field through one json::Record chain, with two helpers for the list and the nested
 * answered mail; any fault gives a default EmailMeta. email_meta_json writes the same keys back,
 * so a written meta reads back equal. names_mail matches a kept mark against a mail, and
 * sends_from checks a mailbox against the recorded connection.
 */
#include "mail/email_meta.h"

#include "core/text.h"

namespace welkinor {

namespace {

Result<void> read_references(json::Record const& member, std::vector<std::string>& out)
{
    // The first element that is not a string ends the read with its error; the caller then
    // discards the whole meta.
    auto const elements = TRY(member.elements());
    for (auto const& element : elements)
        out.push_back(TRY(element.as<std::string>()));
    return ok();
}

Result<void> read_answered_mail(json::Record const& member, std::optional<AnsweredMail>& out)
{
    // Filled locally and moved into `out` only after the read succeeds, so a failed nested record
    // leaves `out` empty.
    AnsweredMail mail;
    json::Record record = member;
    record.field("from", mail.from)
        .optional("date", mail.date)
        .field("subject", mail.subject)
        .optional("textDigest", mail.text_digest);
    TRY(record.read("struct AnsweredMail"));
    out = std::move(mail);
    return ok();
}

}

EmailMeta read_email_meta(std::string_view meta_json)
{
    auto document = json::parse_record(meta_json);
    if (document.is_error())
        return {};
    // Absent and null mean the same for the id and the reply-to; a null list is a fault.
    auto const& root = document.value().root();
    // A non-object root is left for the record read below to reject.
    if (root.is_object()) {
        auto const references = root.find("references");
        if (references != root.end() && references->is_null())
            return {};
    }
    EmailMeta meta;
    auto record = document.value().record();
    record.optional("connectionId", meta.connection_id)
        .optional("connectionCreatedAt", meta.connection_created_at)
        .optional("inReplyTo", meta.in_reply_to)
        .custom(
            "references", [&meta](json::Record const& member) { return read_references(member, meta.references); },
            json::Presence::Optional)
        .custom(
            "answeredMail",
            [&meta](json::Record const& member) { return read_answered_mail(member, meta.answered_mail); },
            json::Presence::Optional)
        .optional("answeredMailBeginning", meta.answered_mail_beginning);
    if (record.read("struct EmailMeta").is_error())
        return {};
    return meta;
}

json::Json email_meta_json(EmailMeta const& meta)
{
    json::Json out = json::Json::object();
    // Absent values go out as explicit nulls, which the reader treats as absent, so they
    // round-trip.
    out["connectionId"] = meta.connection_id ? json::Json(*meta.connection_id) : json::Json(nullptr);
    out["connectionCreatedAt"] = meta.connection_created_at ? json::Json(*meta.connection_created_at) : json::Json(nullptr);
    out["inReplyTo"] = meta.in_reply_to ? json::Json(*meta.in_reply_to) : json::Json(nullptr);
    // Always written, as an empty array when there is none.
    out["references"] = meta.references;
    if (meta.answered_mail)
        out["answeredMail"] = answered_mail_json(*meta.answered_mail);
    if (meta.answered_mail_beginning)
        out["answeredMailBeginning"] = *meta.answered_mail_beginning;
    return out;
}

std::optional<std::string> answered_mail_beginning(std::string_view mail_text)
{
    auto words = text::first_words(mail_text, answered_mail_beginning_limit);
    // No word gives no value, so email_meta_json then omits the key altogether.
    if (words.empty())
        return std::nullopt;
    return words;
}

bool names_mail(AnsweredMail const& kept, AnsweredMail const& mail)
{
    if (kept.from != mail.from || kept.date != mail.date || kept.subject != mail.subject)
        return false;
    // A kept digest must equal the mail's: a kept "x" against a mail with no digest fails, while a
    // kept mark without one accepts any digest.
    return !kept.text_digest || kept.text_digest == mail.text_digest;
}

json::Json answered_mail_json(AnsweredMail const& mail)
{
    return json::Json { { "from", mail.from }, { "date", json::Json(json::or_null(mail.date)) },
        { "subject", mail.subject }, { "textDigest", json::Json(json::or_null(mail.text_digest)) } };
}

bool sends_from(EmailMeta const& meta, std::string_view written_at, ConnectionIdentity const& mailbox)
{
    // Meta with no connection id accepts every mailbox.
    if (!meta.connection_id)
        return true;
    return is_connection_of(ConnectionReference { *meta.connection_id, meta.connection_created_at }, written_at, mailbox);
}

}
