/*
 * Reads the stored CSV invoices from the database into Invoice records. load_csv_invoices holds
 * the database lock for the whole read.
 */
#include "invoices/stored_invoices.h"

namespace welkinor {

namespace {

Result<std::vector<Invoice>> read_csv_invoices(Database& db)
{
    auto statement = TRY(db.prepare("SELECT number, customer_name, email, amount_minor, currency, due_date, paid "
                                    "FROM invoices WHERE source = 'csv' ORDER BY due_date, number"));
    std::vector<Invoice> invoices;
    while (TRY(statement.step()) == StepResult::Row) {
        Invoice invoice;
        invoice.source = std::string(invoice_source_csv);
        invoice.number = TRY(statement.text(0));
        // A CSV invoice has no identifier of its own, so its number also serves as its id.
        invoice.id = invoice.number;
        invoice.customer_name = TRY(statement.nullable_text(1));
        invoice.email = TRY(statement.nullable_text(2));
        invoice.amount_minor = TRY(statement.i64(3));
        invoice.currency = TRY(statement.text(4));
        if (auto const due = TRY(statement.nullable_text(5)))
            invoice.due = parse_calendar_date(*due);
        // The paid column is read as an integer: 0 means open, and any other value means paid.
        invoice.open = TRY(statement.i64(6)) == 0;
        invoices.push_back(std::move(invoice));
    }
    return invoices;
}

}

Result<std::vector<Invoice>> load_csv_invoices(DataState& data)
{
    return data.db.with([](Database& db) { return read_csv_invoices(db); });
}

}
